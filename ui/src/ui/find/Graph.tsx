// The notes graph: every note not put away and the links between them, laid
// out by forces and drawn on a canvas; narrowed to a folder or a tag, coloured
// by the colour groups; a click (or the keyboard) opens a note. The layout is
// kept in the vault for the next time.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { ColorGroup } from "../../api/settings";
import { describeError } from "../../api/errors";
import { gatherFacts, matches, subjectOf, type FilterFacts } from "../../state/filters";
import { loadGraph, readSavedLayout, savedFor, saveLayout, type GraphData } from "../../state/graph";
import { LINK_LENGTH, nodeAt, startLayout, Stepper, type Layout } from "../../state/graph-layout";
import { openNote } from "../../state/open-note";
import { activePrefs } from "../../state/prefs";
import { useApp } from "../context";
import { Heading } from "../common";
import { noteLabel } from "./common";
import { ColorGroups, groupColor } from "./ColorGroups";

export interface View {
  scale: number;
  ox: number;
  oy: number;
}

/** Draws at most this many titles, nearest the middle first. */
const MAX_LABELS = 300;
/** Looks at most at this many notes in view for room for a title. */
const MAX_LABEL_TRIES = 3000;
const NODE_RADIUS = 4;
const LABEL_HEIGHT = 14;

/** The radius a note is drawn with at a scale. */
export function nodeRadius(scale: number): number {
  return Math.max(1.5, Math.min(NODE_RADIUS * 2, NODE_RADIUS * Math.sqrt(scale)));
}

/** A title to draw: its note, its left end and its middle, in pixels. */
export interface GraphLabel {
  note: number;
  x: number;
  y: number;
}

/**
 * The titles drawn: of the notes in view, nearest the middle first, each
 * where it overlaps no title drawn before it. A title stands right of its
 * note, or left of it where the pane ends first, and never past the pane's
 * edges. A small graph has every title whatever the zoom; a crowded one
 * only where there is room.
 */
export function graphLabels(
  layout: Pick<Layout, "x" | "y">,
  shown: Uint8Array,
  view: View,
  width: number,
  height: number,
  titleWidth: (i: number) => number,
): GraphLabel[] {
  const { scale, ox, oy } = view;
  const r = nodeRadius(scale);
  const inView: [number, number][] = [];
  for (let i = 0; i < shown.length; i++) {
    if (!shown[i]) continue;
    const x = layout.x[i]! * scale + ox;
    const y = layout.y[i]! * scale + oy;
    if (x < 0 || y < 0 || x > width || y > height) continue;
    inView.push([i, (x - width / 2) ** 2 + (y - height / 2) ** 2]);
  }
  inView.sort((a, b) => a[1] - b[1]);
  // The titles drawn so far, by the row of the screen they fall in.
  const rows = new Map<number, [number, number, number][]>();
  const out: GraphLabel[] = [];
  for (const [i] of inView.slice(0, MAX_LABEL_TRIES)) {
    if (out.length >= MAX_LABELS) break;
    const dot = layout.x[i]! * scale + ox;
    const tw = titleWidth(i);
    let x0 = dot + r + 3;
    if (x0 + tw > width) x0 = dot - r - 3 - tw >= 0 ? dot - r - 3 - tw : Math.max(0, width - tw);
    const x1 = x0 + tw;
    const y = Math.min(Math.max(layout.y[i]! * scale + oy, LABEL_HEIGHT / 2), height - LABEL_HEIGHT / 2);
    const row = Math.floor(y / LABEL_HEIGHT);
    let free = true;
    for (let k = row - 1; k <= row + 1 && free; k++)
      for (const [a, b, ay] of rows.get(k) ?? [])
        if (a < x1 && b > x0 && Math.abs(ay - y) < LABEL_HEIGHT) {
          free = false;
          break;
        }
    if (!free) continue;
    let list = rows.get(row);
    if (!list) rows.set(row, (list = []));
    list.push([x0, x1, y]);
    out.push({ note: i, x: x0, y });
  }
  return out;
}

/**
 * A colour the canvas can draw: custom properties hold what the style sheet
 * wrote (light-dark() pairs among them), which a canvas cannot read; an
 * element's computed colour is plain.
 */
function drawable(probe: HTMLElement, css: string, fallback: string): string {
  probe.style.color = "";
  probe.style.color = css;
  return probe.style.color === "" ? fallback : getComputedStyle(probe).color;
}

export function fit(layout: Pick<Layout, "x" | "y">, shown: Uint8Array, width: number, height: number): View {
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (let i = 0; i < shown.length; i++) {
    if (!shown[i]) continue;
    minX = Math.min(minX, layout.x[i]!);
    maxX = Math.max(maxX, layout.x[i]!);
    minY = Math.min(minY, layout.y[i]!);
    maxY = Math.max(maxY, layout.y[i]!);
  }
  if (!Number.isFinite(minX)) return { scale: 1, ox: width / 2, oy: height / 2 };
  const w = Math.max(maxX - minX, LINK_LENGTH);
  const h = Math.max(maxY - minY, LINK_LENGTH);
  // Room around the notes, more to the right where their titles go.
  const scale = Math.min(4, Math.max(0.02, Math.min((width - 160) / w, (height - 60) / h)));
  return { scale, ox: (width - 100) / 2 - ((minX + maxX) / 2) * scale, oy: height / 2 - ((minY + maxY) / 2) * scale };
}

export function Graph() {
  const app = useApp();
  const prefs = activePrefs.value;
  const groups: ColorGroup[] = prefs?.record.value?.color_groups ?? [];
  const [data, setData] = useState<GraphData | null>(null);
  const [progress, setProgress] = useState<string>("Reading the notes…");
  const [error, setError] = useState<string | null>(null);
  const [folder, setFolder] = useState("");
  const [tag, setTag] = useState("");
  const [chosen, setChosen] = useState<number>(-1);
  const [find, setFind] = useState("");
  const [findMiss, setFindMiss] = useState(false);
  const [facts, setFacts] = useState<FilterFacts | null>(null);
  const [settled, setSettled] = useState(false);
  const canvas = useRef<HTMLCanvasElement>(null);
  const probe = useRef<HTMLSpanElement>(null);
  const layoutRef = useRef<Layout | null>(null);
  const view = useRef<View>({ scale: 1, ox: 0, oy: 0 });
  const fitted = useRef(false);
  const redraw = useRef<() => void>(() => {});

  // The notes and links, then the saved positions, then the layout in steps between frames.
  useEffect(() => {
    let live = true;
    let frame = 0;
    (async () => {
      // Marks for the benchmarks: reading the links, then laying them out.
      performance.mark("kelo-graph-read");
      const graph = await loadGraph(app.client, (done, total) =>
        live && setProgress(`Reading links: ${done.toLocaleString()} of ${total.toLocaleString()} notes`),
      );
      if (!live) return;
      const saved = await readSavedLayout(app.client);
      if (!live) return;
      performance.mark("kelo-graph-layout");
      const layout = startLayout(graph, savedFor(graph.notes, saved));
      layoutRef.current = layout;
      setData(graph);
      const moved = layout.remaining > 0;
      const stepper = new Stepper(graph, layout);
      // Long slices between frames, and a drawing now and then: drawing a
      // large vault costs as much as a step, and a person waits for the rest.
      let lastDraw = 0;
      const tick = () => {
        if (!live) return;
        const more = stepper.run(graph.count > 2000 ? 45 : 12);
        const now = performance.now();
        if (!more || now - lastDraw > 250) {
          redraw.current();
          lastDraw = now;
        }
        if (more) frame = requestAnimationFrame(tick);
        else {
          performance.mark("kelo-graph-settled");
          setSettled(true);
          if (moved) void saveLayout(app.client, graph.notes, layout);
        }
      };
      frame = requestAnimationFrame(tick);
    })().catch((e: unknown) => live && setError(describeError(e)));
    return () => {
      live = false;
      cancelAnimationFrame(frame);
    };
  }, []);

  // What the colour groups need beyond the notes (searches, properties).
  const enabled = groups.filter((g) => g.enabled);
  const groupsKey = JSON.stringify(enabled);
  useEffect(() => {
    let live = true;
    void gatherFacts(app.client, enabled.map((g) => g.filter)).then(
      (f) => live && setFacts(f),
      () => live && setFacts({ searches: new Map(), properties: new Map() }),
    );
    return () => {
      live = false;
    };
  }, [groupsKey]);

  const folders = useMemo(
    () => [...new Set((data?.notes ?? []).map((n) => n.folder ?? "").filter((f) => f !== ""))].sort(),
    [data],
  );
  const tags = useMemo(() => [...new Set((data?.notes ?? []).flatMap((n) => n.tags))].sort(), [data]);

  const shown = useMemo(() => {
    const out = new Uint8Array(data?.count ?? 0);
    data?.notes.forEach((n, i) => {
      const inFolder = folder === "" || n.folder === folder || (n.folder ?? "").startsWith(folder + "/");
      const tagged = tag === "" || n.tags.some((t) => t === tag || t.startsWith(tag + "/"));
      out[i] = inFolder && tagged ? 1 : 0;
    });
    return out;
  }, [data, folder, tag]);

  // The first enabled group a note falls in gives its colour.
  const colours = useMemo(() => {
    const out: (string | null)[] = new Array(data?.count ?? 0).fill(null);
    if (!data || !facts) return out;
    data.notes.forEach((n, i) => {
      const g = enabled.find((c) => matches(c.filter, subjectOf(n.summary), facts));
      if (g) out[i] = groupColor(g.color);
    });
    return out;
  }, [data, facts, groupsKey]);

  const shownCount = shown.reduce((a, b) => a + b, 0);
  const linkCount = useMemo(() => {
    if (!data) return 0;
    let n = 0;
    for (let k = 0; k < data.links.length; k += 2) if (shown[data.links[k]!] && shown[data.links[k + 1]!]) n++;
    return n;
  }, [data, shown]);

  redraw.current = () => {
    const c = canvas.current;
    const layout = layoutRef.current;
    if (!c || !layout || !data) return;
    const ratio = window.devicePixelRatio || 1;
    const width = c.clientWidth;
    const height = c.clientHeight;
    if (c.width !== Math.round(width * ratio) || c.height !== Math.round(height * ratio)) {
      c.width = Math.round(width * ratio);
      c.height = Math.round(height * ratio);
    }
    if (!fitted.current || layout.remaining > 0) {
      view.current = fit(layout, shown, width, height);
      if (layout.remaining === 0) fitted.current = true;
    }
    const ctx = c.getContext("2d");
    const p = probe.current;
    if (!ctx || !p) return;
    const style = getComputedStyle(c);
    const { scale, ox, oy } = view.current;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, width, height);
    // One path for every link and one per colour for the notes: a few
    // strokes a frame whatever the vault's size.
    ctx.beginPath();
    const links = data.links;
    for (let k = 0; k < links.length; k += 2) {
      const a = links[k]!;
      const b = links[k + 1]!;
      if (!shown[a] || !shown[b]) continue;
      ctx.moveTo(layout.x[a]! * scale + ox, layout.y[a]! * scale + oy);
      ctx.lineTo(layout.x[b]! * scale + ox, layout.y[b]! * scale + oy);
    }
    ctx.strokeStyle = drawable(p, "var(--graph-link)", "#9996");
    ctx.lineWidth = 1;
    ctx.stroke();
    const r = nodeRadius(scale);
    const byColour = new Map<string, number[]>();
    const plain = drawable(p, "var(--graph-node)", "#4f6d8a");
    const resolved = new Map<string, string>();
    for (let i = 0; i < data.count; i++) {
      if (!shown[i]) continue;
      const own = colours[i];
      let col = plain;
      if (own) {
        col = resolved.get(own) ?? drawable(p, own, plain);
        resolved.set(own, col);
      }
      let list = byColour.get(col);
      if (!list) byColour.set(col, (list = []));
      list.push(i);
    }
    for (const [col, list] of byColour) {
      ctx.beginPath();
      for (const i of list) {
        const x = layout.x[i]! * scale + ox;
        const y = layout.y[i]! * scale + oy;
        if (x < -r || y < -r || x > width + r || y > height + r) continue;
        ctx.moveTo(x + r, y);
        ctx.arc(x, y, r, 0, Math.PI * 2);
      }
      ctx.fillStyle = col;
      ctx.fill();
    }
    if (chosen >= 0 && shown[chosen]) {
      ctx.beginPath();
      ctx.arc(layout.x[chosen]! * scale + ox, layout.y[chosen]! * scale + oy, r + 4, 0, Math.PI * 2);
      ctx.strokeStyle = drawable(p, "var(--focus)", "#1a73e8");
      ctx.lineWidth = 2;
      ctx.stroke();
    }
    // Titles where there is room for them, those nearest the middle first.
    ctx.font = `12px ${style.fontFamily}`;
    ctx.fillStyle = style.color;
    ctx.textBaseline = "middle";
    const title = (i: number) => noteLabel(data.notes[i]!.title);
    for (const l of graphLabels(layout, shown, view.current, width, height, (i) => ctx.measureText(title(i)).width))
      ctx.fillText(title(l.note), l.x, l.y);
  };

  useEffect(() => redraw.current(), [data, shown, colours, chosen]);
  useEffect(() => {
    fitted.current = false;
    redraw.current();
  }, [folder, tag]);
  useEffect(() => {
    const c = canvas.current;
    if (!c) return;
    const observer = new ResizeObserver(() => redraw.current());
    observer.observe(c);
    return () => observer.disconnect();
  }, [data !== null]);

  const open = (i: number) => {
    const n = data?.notes[i];
    if (!n) return;
    openNote(n.id);
    app.go({ name: "app", page: "notes" });
  };

  const centreOn = (i: number) => {
    const layout = layoutRef.current;
    const c = canvas.current;
    if (!layout || !c) return;
    const scale = Math.max(view.current.scale, 1);
    view.current = {
      scale,
      ox: c.clientWidth / 2 - layout.x[i]! * scale,
      oy: c.clientHeight / 2 - layout.y[i]! * scale,
    };
    fitted.current = true;
    setChosen(i);
    redraw.current();
  };

  // Pointer: a drag pans, a wheel zooms about the pointer, a click opens the note under it.
  const drag = useRef<{ x: number; y: number; ox: number; oy: number; moved: boolean } | null>(null);
  const onPointerDown = (e: PointerEvent) => {
    drag.current = { x: e.clientX, y: e.clientY, ox: view.current.ox, oy: view.current.oy, moved: false };
    (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
  };
  const onPointerMove = (e: PointerEvent) => {
    const d = drag.current;
    if (!d) return;
    const dx = e.clientX - d.x;
    const dy = e.clientY - d.y;
    if (Math.abs(dx) + Math.abs(dy) > 3) d.moved = true;
    if (!d.moved) return;
    view.current = { ...view.current, ox: d.ox + dx, oy: d.oy + dy };
    fitted.current = true;
    redraw.current();
  };
  const onPointerUp = (e: PointerEvent) => {
    const d = drag.current;
    drag.current = null;
    if (!d || d.moved || !layoutRef.current) return;
    const rect = (e.currentTarget as HTMLElement).getBoundingClientRect();
    const { scale, ox, oy } = view.current;
    const wx = (e.clientX - rect.left - ox) / scale;
    const wy = (e.clientY - rect.top - oy) / scale;
    const hit = nodeAt(layoutRef.current, wx, wy, (NODE_RADIUS + 6) / scale);
    if (hit >= 0 && shown[hit]) open(hit);
  };
  const zoom = (factor: number, cx: number, cy: number) => {
    const v = view.current;
    const scale = Math.min(8, Math.max(0.02, v.scale * factor));
    const k = scale / v.scale;
    view.current = { scale, ox: cx - (cx - v.ox) * k, oy: cy - (cy - v.oy) * k };
    fitted.current = true;
    redraw.current();
  };
  const onWheel = (e: WheelEvent) => {
    e.preventDefault();
    const rect = (e.currentTarget as HTMLElement).getBoundingClientRect();
    zoom(e.deltaY < 0 ? 1.15 : 1 / 1.15, e.clientX - rect.left, e.clientY - rect.top);
  };
  const onKeyDown = (e: KeyboardEvent) => {
    const c = canvas.current;
    if (!c) return;
    const step = 40;
    const v = view.current;
    const pan = (dx: number, dy: number) => {
      view.current = { ...v, ox: v.ox + dx, oy: v.oy + dy };
      fitted.current = true;
      redraw.current();
    };
    switch (e.key) {
      case "ArrowLeft":
        pan(step, 0);
        break;
      case "ArrowRight":
        pan(-step, 0);
        break;
      case "ArrowUp":
        pan(0, step);
        break;
      case "ArrowDown":
        pan(0, -step);
        break;
      case "+":
      case "=":
        zoom(1.25, c.clientWidth / 2, c.clientHeight / 2);
        break;
      case "-":
        zoom(1 / 1.25, c.clientWidth / 2, c.clientHeight / 2);
        break;
      case "0":
        fitted.current = false;
        redraw.current();
        break;
      case "Enter":
        if (chosen >= 0) open(chosen);
        break;
      default:
        return;
    }
    e.preventDefault();
  };

  const findNote = (e: Event) => {
    e.preventDefault();
    if (!data) return;
    const want = find.trim().toLowerCase();
    const exact = data.notes.findIndex((n, i) => shown[i] && noteLabel(n.title).toLowerCase() === want);
    const i = exact >= 0 ? exact : data.notes.findIndex((n, j) => shown[j] && noteLabel(n.title).toLowerCase().includes(want));
    setFindMiss(i < 0);
    if (i >= 0) centreOn(i);
  };

  return (
    <div class="page graph">
      <Heading focus>Graph</Heading>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {!error && !data && <p class="hint">{progress}</p>}
      {data && (
        <>
          <div class="graph-bar">
            <div class="field">
              <label for="graph-folder">Folder</label>
              <select id="graph-folder" value={folder} onChange={(e) => setFolder((e.currentTarget as HTMLSelectElement).value)}>
                <option value="">All folders</option>
                {folders.map((f) => (
                  <option key={f} value={f}>
                    {f}
                  </option>
                ))}
              </select>
            </div>
            <div class="field">
              <label for="graph-tag">Tag</label>
              <select id="graph-tag" value={tag} onChange={(e) => setTag((e.currentTarget as HTMLSelectElement).value)}>
                <option value="">All tags</option>
                {tags.map((t) => (
                  <option key={t} value={t}>
                    #{t}
                  </option>
                ))}
              </select>
            </div>
            <form class="field" onSubmit={findNote}>
              <label for="graph-find">Find a note</label>
              <div class="graph-find">
                <input id="graph-find" type="search" value={find} onInput={(e) => setFind((e.currentTarget as HTMLInputElement).value)} />
                <button type="submit">Show</button>
              </div>
            </form>
          </div>
          <p class="hint" role="status">
            {shownCount.toLocaleString()} {shownCount === 1 ? "note" : "notes"}, {linkCount.toLocaleString()}{" "}
            {linkCount === 1 ? "link" : "links"}
            {!settled && " · arranging…"}
            {findMiss && " · no note shown has that title"}
            {chosen >= 0 && data.notes[chosen] && ` · chosen: ${noteLabel(data.notes[chosen]!.title)} (Enter opens it)`}
          </p>
          <div class="graph-main">
            <canvas
              ref={canvas}
              class="graph-canvas"
              tabIndex={0}
              role="img"
              aria-label="Graph of the notes and their links. Arrow keys move it, plus and minus zoom, 0 shows all, Enter opens the chosen note."
              onPointerDown={onPointerDown}
              onPointerMove={onPointerMove}
              onPointerUp={onPointerUp}
              onWheel={onWheel}
              onKeyDown={onKeyDown}
            />
            <ColorGroups groups={groups} />
            <span ref={probe} class="graph-probe" aria-hidden="true" />
          </div>
        </>
      )}
    </div>
  );
}
