// Replays edit scripts with @automerge/automerge and reports every byte a
// C++ test compares: change chunks, uncompressed and compressed saves,
// heads, text now and at every change. Also loads documents handed in.
//
// stdin: {"cases": [{"name", "ops": [...], "load": {"name": hex}}]}
// ops:
//   {"op":"new","doc","actor"}
//   {"op":"create","doc","time","text"[,"message"]}      put "text", splice it
//   {"op":"edit","doc","time","splices":[[pos,del,ins]...][,"message"]}
//   {"op":"update","doc","time","text"}     the library's own full-text update
//   {"op":"fork","doc","from","actor"}
//   {"op":"merge","doc","from"}
//   {"op":"apply","doc","from"}   apply all changes of "from", newest first
//   {"op":"applyChange","doc","from","index"}   apply one change of "from"
//   {"op":"put","doc","time","path":[...],"value"}   objects become maps,
//        strings text, arrays lists, {"$counter": n} a counter
//   {"op":"inc","doc","time","path","by"}             increment a counter
//   {"op":"mark","doc","time","path","start","end","name","value"}
// stdout: one JSON object {"cases": [{"docs": {...}, "loaded": {...}}]}
import "./prelude.mjs";
import * as A from "@automerge/automerge";

const hex = (u8) => Buffer.from(u8).toString("hex");
const unhex = (s) => new Uint8Array(Buffer.from(s, "hex"));

function report(d) {
  const changes = A.getAllChanges(d).map((c) => {
    const dc = A.decodeChange(c);
    return { hash: dc.hash, actor: dc.actor, seq: dc.seq, time: dc.time, size: c.length, hex: hex(c) };
  });
  const textAt = changes.map((c) => {
    const v = A.view(d, [c.hash]);
    return typeof v.text === "string" ? v.text : null;
  });
  return {
    heads: A.getHeads(d),
    text: typeof d.text === "string" ? d.text : null,
    changes,
    textAt,
    nocompress: hex(A.getBackend(d).saveNoCompress()),
    save: hex(A.save(d)),
  };
}

function toValue(v) {
  if (v && typeof v === "object" && !Array.isArray(v)) {
    if ("$counter" in v) return new A.Counter(v.$counter);
    const o = {};
    for (const [k, x] of Object.entries(v)) o[k] = toValue(x);
    return o;
  }
  if (Array.isArray(v)) return v.map(toValue);
  return v;
}

function at(x, path) {
  for (const k of path) x = x[k];
  return x;
}

function run(c) {
  const docs = {};
  const steps = [];
  for (const op of c.ops || []) {
    switch (op.op) {
      case "new":
        docs[op.doc] = A.init({ actor: op.actor });
        break;
      case "create": {
        const opts = { time: op.time };
        if (op.message !== undefined) opts.message = op.message;
        docs[op.doc] = A.change(docs[op.doc], opts, (x) => {
          x.text = "";
          A.splice(x, ["text"], 0, 0, op.text);
        });
        break;
      }
      case "edit": {
        const opts = { time: op.time };
        if (op.message !== undefined) opts.message = op.message;
        docs[op.doc] = A.change(docs[op.doc], opts, (x) => {
          for (const [pos, del, ins] of op.splices) A.splice(x, ["text"], pos, del, ins);
        });
        break;
      }
      case "update":
        docs[op.doc] = A.change(docs[op.doc], { time: op.time }, (x) => A.updateText(x, ["text"], op.text));
        break;
      case "fork":
        docs[op.doc] = A.clone(docs[op.from], { actor: op.actor });
        break;
      case "merge":
        docs[op.doc] = A.merge(docs[op.doc], A.clone(docs[op.from]));
        break;
      case "apply": {
        const all = A.getAllChanges(docs[op.from]).slice().reverse();
        [docs[op.doc]] = A.applyChanges(docs[op.doc], all);
        break;
      }
      case "applyChange": {
        const one = A.getAllChanges(docs[op.from])[op.index];
        [docs[op.doc]] = A.applyChanges(docs[op.doc], [one]);
        break;
      }
      case "put":
        docs[op.doc] = A.change(docs[op.doc], { time: op.time }, (x) => {
          at(x, op.path.slice(0, -1))[op.path[op.path.length - 1]] = toValue(op.value);
        });
        break;
      case "inc":
        docs[op.doc] = A.change(docs[op.doc], { time: op.time }, (x) => at(x, op.path).increment(op.by));
        break;
      case "mark":
        docs[op.doc] = A.change(docs[op.doc], { time: op.time }, (x) =>
          A.mark(x, op.path, { start: op.start, end: op.end, expand: "none" }, op.name, op.value));
        break;
      default:
        throw new Error("unknown op " + op.op);
    }
    const last = A.getLastLocalChange(docs[op.doc]);
    steps.push({ heads: A.getHeads(docs[op.doc]), last: last ? hex(last) : null });
  }
  const out = { docs: {}, steps, loaded: {} };
  for (const [name, d] of Object.entries(docs)) out.docs[name] = report(d);
  for (const [name, h] of Object.entries(c.load || {})) {
    try {
      out.loaded[name] = report(A.load(unhex(h)));
    } catch (e) {
      out.loaded[name] = { error: String(e) };
    }
  }
  return out;
}

let input = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (s) => (input += s));
process.stdin.on("end", () => {
  const req = JSON.parse(input);
  process.stdout.write(JSON.stringify({ cases: req.cases.map(run) }));
});
