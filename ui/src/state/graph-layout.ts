// A force layout for the notes graph: links pulling, every pair of
// notes within a few links' lengths pushing apart (approximated over a
// quadtree, so a step costs n log n rather than n²), a pull towards the
// middle so parts without links stay in sight. It runs in steps the page interleaves with drawing.

/** The length a link settles at, in layout units. */
export const LINK_LENGTH = 30;

export interface GraphShape {
  /** Number of nodes. */
  count: number;
  /** Links as pairs of node indices: [a0, b0, a1, b1, …]. */
  links: Uint32Array;
}

export interface Layout {
  x: Float64Array;
  y: Float64Array;
  /** Steps still to run; 0 when the layout is at rest. */
  remaining: number;
}

// Cells farther than their size over this ratio count as one body.
const THETA = 1.2;
const GRAVITY = 0.02;
const REPULSION = LINK_LENGTH * LINK_LENGTH;
// How far a note pushes others. A push without end let a crowd of hundreds
// of notes around one target push everything else far out (the push of the
// crowd grows with its size, the pull to the middle only with distance), and
// the view fitted to that drew the crowd as one disc.
const REACH = LINK_LENGTH * 6;

/** How many steps a graph of `count` nodes gets from scratch: large ones start from a good spiral. */
export function stepsFor(count: number): number {
  if (count <= 300) return 300;
  if (count <= 3000) return 200;
  if (count <= 6000) return 120;
  return 80;
}

/**
 * Start positions: the saved ones where there are (`saved[i]` null where
 * not), a node without one beside its first placed neighbour, else on a
 * sunflower spiral, which spreads any number of nodes evenly. With every
 * position saved there is nothing to run.
 */
export function startLayout(shape: GraphShape, saved: ReadonlyArray<readonly [number, number] | null>): Layout {
  const n = shape.count;
  const x = new Float64Array(n);
  const y = new Float64Array(n);
  const placed = new Uint8Array(n);
  let missing = 0;
  for (let i = 0; i < n; i++) {
    const p = saved[i];
    if (p && Number.isFinite(p[0]) && Number.isFinite(p[1])) {
      x[i] = p[0];
      y[i] = p[1];
      placed[i] = 1;
    } else missing++;
  }
  if (missing === 0) return { x, y, remaining: 0 };
  const golden = Math.PI * (3 - Math.sqrt(5));
  const spread = LINK_LENGTH * 0.9;
  let spiral = 0;
  const neighbourOf = new Int32Array(n).fill(-1);
  for (let k = 0; k < shape.links.length; k += 2) {
    const a = shape.links[k]!;
    const b = shape.links[k + 1]!;
    if (placed[a] && !placed[b] && neighbourOf[b]! < 0) neighbourOf[b] = a;
    if (placed[b] && !placed[a] && neighbourOf[a]! < 0) neighbourOf[a] = b;
  }
  for (let i = 0; i < n; i++) {
    if (placed[i]) continue;
    const near = neighbourOf[i]!;
    if (near >= 0) {
      // A fixed turn per node keeps two newcomers beside one note apart.
      const angle = i * golden;
      x[i] = x[near]! + Math.cos(angle) * LINK_LENGTH;
      y[i] = y[near]! + Math.sin(angle) * LINK_LENGTH;
    } else {
      const r = spread * Math.sqrt(spiral + 0.5);
      const angle = spiral * golden;
      x[i] = Math.cos(angle) * r;
      y[i] = Math.sin(angle) * r;
      spiral++;
    }
  }
  // Only newcomers among saved nodes: a short settle, not a new layout.
  const steps = missing === n ? stepsFor(n) : Math.min(60, stepsFor(n));
  return { x, y, remaining: steps };
}

/** A quadtree over the current positions, in flat arrays. */
class Tree {
  // Per cell: centre of mass, mass, square bounds, first child (-1 leaf), the body of a leaf (-1 none).
  cx: Float64Array;
  cy: Float64Array;
  mass: Float64Array;
  left: Float64Array;
  top: Float64Array;
  size: Float64Array;
  child: Int32Array;
  body: Int32Array;
  used = 0;

  constructor(capacity: number) {
    this.cx = new Float64Array(capacity);
    this.cy = new Float64Array(capacity);
    this.mass = new Float64Array(capacity);
    this.left = new Float64Array(capacity);
    this.top = new Float64Array(capacity);
    this.size = new Float64Array(capacity);
    this.child = new Int32Array(capacity);
    this.body = new Int32Array(capacity);
  }

  private cell(left: number, top: number, size: number): number {
    if (this.used === this.child.length) this.grow();
    const c = this.used++;
    this.cx[c] = 0;
    this.cy[c] = 0;
    this.mass[c] = 0;
    this.left[c] = left;
    this.top[c] = top;
    this.size[c] = size;
    this.child[c] = -1;
    this.body[c] = -1;
    return c;
  }

  private grow(): void {
    const cap = this.child.length * 2;
    const f = (a: Float64Array) => {
      const b = new Float64Array(cap);
      b.set(a);
      return b;
    };
    const g = (a: Int32Array) => {
      const b = new Int32Array(cap);
      b.set(a);
      return b;
    };
    this.cx = f(this.cx);
    this.cy = f(this.cy);
    this.mass = f(this.mass);
    this.left = f(this.left);
    this.top = f(this.top);
    this.size = f(this.size);
    this.child = g(this.child);
    this.body = g(this.body);
  }

  build(x: Float64Array, y: Float64Array): void {
    this.used = 0;
    let minX = Infinity;
    let minY = Infinity;
    let maxX = -Infinity;
    let maxY = -Infinity;
    for (let i = 0; i < x.length; i++) {
      if (x[i]! < minX) minX = x[i]!;
      if (x[i]! > maxX) maxX = x[i]!;
      if (y[i]! < minY) minY = y[i]!;
      if (y[i]! > maxY) maxY = y[i]!;
    }
    const size = Math.max(maxX - minX, maxY - minY, 1) * 1.0001;
    this.cell(minX, minY, size);
    for (let i = 0; i < x.length; i++) this.insert(i, x[i]!, y[i]!);
    this.summarise();
  }

  private insert(i: number, px: number, py: number): void {
    let c = 0;
    // Coincident points would split for ever: past this depth they share a leaf's mass.
    for (let depth = 0; ; depth++) {
      if (this.child[c]! < 0) {
        if (this.body[c]! < 0 && this.mass[c] === 0) {
          this.body[c] = i;
          this.mass[c] = 1;
          this.cx[c] = px;
          this.cy[c] = py;
          return;
        }
        if (depth > 40) {
          this.mass[c]! += 1;
          return;
        }
        // Split the leaf and push its body one level down.
        const half = this.size[c]! / 2;
        const first = this.used;
        this.cell(this.left[c]!, this.top[c]!, half);
        this.cell(this.left[c]! + half, this.top[c]!, half);
        this.cell(this.left[c]!, this.top[c]! + half, half);
        this.cell(this.left[c]! + half, this.top[c]! + half, half);
        this.child[c] = first;
        const old = this.body[c]!;
        const oldMass = this.mass[c]!;
        const ox = this.cx[c]!;
        const oy = this.cy[c]!;
        this.body[c] = -1;
        this.mass[c] = 0;
        const q = first + this.quadrant(c, ox, oy);
        this.body[q] = old;
        this.mass[q] = oldMass;
        this.cx[q] = ox;
        this.cy[q] = oy;
      }
      c = this.child[c]! + this.quadrant(c, px, py);
    }
  }

  private quadrant(c: number, px: number, py: number): number {
    const half = this.size[c]! / 2;
    return (px >= this.left[c]! + half ? 1 : 0) + (py >= this.top[c]! + half ? 2 : 0);
  }

  // Mass and centre of mass of inner cells, from their children up: a
  // cell's children are made after it, so one backward pass sees them first.
  private summarise(): void {
    for (let c = this.used - 1; c >= 0; c--) {
      const first = this.child[c]!;
      if (first < 0) continue;
      let m = 0;
      let sx = 0;
      let sy = 0;
      for (let q = first; q < first + 4; q++) {
        const mq = this.mass[q]!;
        if (mq > 0) {
          m += mq;
          sx += this.cx[q]! * mq;
          sy += this.cy[q]! * mq;
        }
      }
      this.mass[c] = m;
      if (m > 0) {
        this.cx[c] = sx / m;
        this.cy[c] = sy / m;
      }
    }
  }
}

export class Stepper {
  private readonly tree: Tree;
  private readonly fx: Float64Array;
  private readonly fy: Float64Array;
  private readonly stack: Int32Array;
  private step = 0;
  private readonly total: number;

  constructor(
    private readonly shape: GraphShape,
    readonly layout: Layout,
  ) {
    this.tree = new Tree(Math.max(16, shape.count * 4));
    this.fx = new Float64Array(shape.count);
    this.fy = new Float64Array(shape.count);
    this.stack = new Int32Array(4 * 64 + 8);
    this.total = Math.max(1, layout.remaining);
  }

  /** Runs steps until the layout rests or `budgetMs` has passed; true while steps remain. */
  run(budgetMs: number, now: () => number = () => performance.now()): boolean {
    const end = now() + budgetMs;
    while (this.layout.remaining > 0) {
      this.once();
      if (now() >= end) break;
    }
    return this.layout.remaining > 0;
  }

  private once(): void {
    const { x, y } = this.layout;
    const n = this.shape.count;
    const { fx, fy, tree, stack } = this;
    fx.fill(0);
    fy.fill(0);
    if (n > 1) {
      tree.build(x, y);
      for (let i = 0; i < n; i++) {
        const px = x[i]!;
        const py = y[i]!;
        let ax = 0;
        let ay = 0;
        let sp = 0;
        stack[sp++] = 0;
        while (sp > 0) {
          const c = stack[--sp]!;
          const m = tree.mass[c]!;
          if (m === 0 || tree.body[c] === i) continue;
          const left = tree.left[c]!;
          const top = tree.top[c]!;
          const ex = Math.max(left - px, 0, px - left - tree.size[c]!);
          const ey = Math.max(top - py, 0, py - top - tree.size[c]!);
          if (ex * ex + ey * ey > REACH * REACH) continue;
          let dx = px - tree.cx[c]!;
          let dy = py - tree.cy[c]!;
          let d2 = dx * dx + dy * dy;
          const first = tree.child[c]!;
          if (first >= 0 && tree.size[c]! * tree.size[c]! > THETA * THETA * d2) {
            for (let k = 0; k < 4; k++) stack[sp++] = first + k;
            continue;
          }
          if (d2 < 0.01) {
            // Two notes on one spot: a nudge that depends only on who they are.
            dx = ((i * 7919) % 13) - 6 || 1;
            dy = ((i * 104729) % 11) - 5 || 1;
            d2 = dx * dx + dy * dy;
          }
          if (d2 > REACH * REACH) continue;
          const f = (REPULSION * m) / d2;
          ax += dx * f;
          ay += dy * f;
        }
        fx[i] = ax;
        fy[i] = ay;
      }
    }
    const links = this.shape.links;
    for (let k = 0; k < links.length; k += 2) {
      const a = links[k]!;
      const b = links[k + 1]!;
      if (a === b) continue;
      const dx = x[b]! - x[a]!;
      const dy = y[b]! - y[a]!;
      // Pull growing with the square of the length (against a push falling
      // with it): a link rests at its length and a stretched one is drawn
      // back hard, whatever the crowd around it.
      const d = Math.sqrt(dx * dx + dy * dy) || 0.01;
      const f = d / LINK_LENGTH;
      fx[a]! += dx * f;
      fy[a]! += dy * f;
      fx[b]! -= dx * f;
      fy[b]! -= dy * f;
    }
    // Cooling: moves shrink from a link's length to nothing over the run.
    const heat = LINK_LENGTH * (1 - this.step / this.total) + 0.5;
    for (let i = 0; i < n; i++) {
      const gx = fx[i]! - x[i]! * GRAVITY;
      const gy = fy[i]! - y[i]! * GRAVITY;
      const len = Math.sqrt(gx * gx + gy * gy);
      if (len === 0) continue;
      const move = Math.min(len, heat) / len;
      x[i]! += gx * move;
      y[i]! += gy * move;
    }
    this.step++;
    this.layout.remaining--;
  }
}

/** The index of the node nearest (px, py) within `radius`, or -1. */
export function nodeAt(layout: Layout, px: number, py: number, radius: number): number {
  let best = -1;
  let bestD = radius * radius;
  for (let i = 0; i < layout.x.length; i++) {
    const dx = layout.x[i]! - px;
    const dy = layout.y[i]! - py;
    const d = dx * dx + dy * dy;
    if (d <= bestD) {
      bestD = d;
      best = i;
    }
  }
  return best;
}
