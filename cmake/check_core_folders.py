#!/usr/bin/env python3
"""Reports the include arrows between the core's folders.

  check_core_folders.py [--root TREE] [--layers FILE [--section TITLE]]
                        [--brief] [--reach BUILD_DIR SOURCE...]

Reads every quoted include of core/src and core/include, resolves it as the
compiler does (beside the including file, then core/include, then core/src)
and gives each core file a folder: the folder under core/src/plugins/ or
core/src/ it sits in (sync by its six rooms, "sync/net" ... "sync/commands";
the files right under core/src are the folder "src"), a public header the
folder it belongs to (kelo_core/<folder>.hpp is that folder's door). Prints:

  - the folders that reach each other (the strongly connected parts of the
    folder graph, each with the arrows inside it), through any include and
    through private ones, and the floors and arrows back up of the graph
    drawn in layers;
  - every include of another folder's private header (one not under
    core/include/kelo_core/), as file:line;
  - every include of another folder's public header, doors and the other
    public headers apart;
  - with --layers, every include against the layer list: a private header of
    another folder (the rooms of one feature may use the private headers of
    the rooms below them), or a public header of a folder on the same layer
    or above; the first layer is the ground, whose private headers every
    folder may include. The list is the markdown list under the heading
    TITLE, up to the next heading (default: the whole file): each item that
    starts with backticked folder names is one layer, lowest first
    ("- `notes`, `prefs` — what they are for").

Report only: the exit status is 0 unless the arguments or the layer list are
wrong (2).

With --reach, compiles each SOURCE alone (preprocessing only) with the
command its target has in BUILD_DIR/compile_commands.json and prints the
lines of the headers it reaches: all, the tree's own (and of those the
core's) and the system's.
"""
import argparse
import json
import os
import re
import shlex
import subprocess
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"')
SUFFIXES = (".cpp", ".hpp", ".h", ".inc", ".in")
# The folder of the files right under core/src.
GROUND = "src"
# The sync rooms, lowest first, and the room of each public header of the
# feature that is not a room's door (as cmake/check_layers.cmake has them).
SYNC_ROOMS = ["net", "account", "cycle", "people", "groups", "commands"]
SYNC_PUBLIC = {"device_error": "net", "proxy_gate": "net", "tor": "net",
               "streams": "account", "dictionary_payload": "cycle"}
# Public headers named after no folder, and the folder whose sources define
# what they declare.
PUBLIC_OWNER = {"command_env": "src", "io_error": "src",
                "local_inference": "inference", "model_download": "inference",
                "remote_provider": "inference", "seed_memory": "inference",
                "tag_suggestions": "inference"}


class Core:
    """The core's files, their folders and their includes."""

    def __init__(self, root):
        self.root = root
        self.core = os.path.join(root, "core")
        self.src = os.path.join(self.core, "src")
        self.include = os.path.join(self.core, "include")
        self.files = []          # paths relative to the tree
        self.folder = {}         # file -> folder
        self.public = set()      # files under core/include
        self.door = set()        # public files that are their folder's door
        self.unowned = []        # public headers no folder claims
        self.includes = []       # (file, line number, text, resolved file)
        self._scan()

    def folders(self):
        return sorted(set(self.folder.values()))

    def _scan(self):
        for base in (self.src, self.include):
            for dirpath, dirnames, filenames in os.walk(base):
                dirnames.sort()
                for name in sorted(filenames):
                    path = os.path.join(dirpath, name)
                    # os.walk enters no linked directory; no linked file is read either.
                    if not name.endswith(SUFFIXES) or os.path.islink(path):
                        continue
                    rel = os.path.relpath(path, self.root)
                    self.files.append(rel)
        for rel in self.files:
            if rel.startswith("core/include/"):
                self.public.add(rel)
                owner, is_door = self._public_owner(rel[len("core/include/"):])
                if owner is None:
                    self.unowned.append(rel)
                    continue
                self.folder[rel] = owner
                if is_door:
                    self.door.add(rel)
            else:
                self.folder[rel] = self._source_folder(rel[len("core/src/"):])
        for rel in self.files:
            if rel not in self.folder:
                continue
            path = os.path.join(self.root, rel)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = self._resolve(os.path.dirname(path), m.group(1))
                    if target is not None and target in self.folder:
                        self.includes.append((rel, number, m.group(1), target))

    @staticmethod
    def _source_folder(under_src):
        parts = under_src.split("/")
        if parts[0] == "plugins" and len(parts) > 2:
            if parts[1] == "sync" and len(parts) > 3 and parts[2] in SYNC_ROOMS:
                return "sync/" + parts[2]
            return parts[1]
        if len(parts) > 1:
            return parts[0]
        return GROUND

    def _public_owner(self, under_include):
        """(folder, is the folder's door) of a header under core/include."""
        parts = under_include.split("/")
        if parts[0] != "kelo_core":
            return None, False
        stem = os.path.splitext(parts[-1])[0]
        if len(parts) == 2:
            m = re.fullmatch(r"sync_([a-z]+)", stem)
            if m and m.group(1) in SYNC_ROOMS:
                return "sync/" + m.group(1), True
            if os.path.isdir(os.path.join(self.src, "plugins", stem)) or \
                    os.path.isdir(os.path.join(self.src, stem)):
                return stem, True
            if stem in PUBLIC_OWNER:
                return PUBLIC_OWNER[stem], False
            if os.path.exists(os.path.join(self.src, stem + ".cpp")):
                return GROUND, False
            return None, False
        if parts[1] == "plugins" and len(parts) == 4:
            if parts[2] == "sync":
                room = SYNC_PUBLIC.get(stem)
                return ("sync/" + room, False) if room else (None, False)
            return parts[2], False
        if len(parts) == 3 and os.path.isdir(os.path.join(self.src, parts[1])):
            return parts[1], False
        return None, False

    def _resolve(self, here, name):
        for base in (here, self.include, self.src):
            path = os.path.normpath(os.path.join(base, name))
            if os.path.isfile(path):
                rel = os.path.relpath(path, self.root)
                return rel if rel.startswith("core/") else None
        return None

    def arrows(self):
        """(from folder, to folder) -> the includes that make that arrow."""
        out = defaultdict(list)
        for inc in self.includes:
            a, b = self.folder[inc[0]], self.folder[inc[3]]
            if a != b:
                out[(a, b)].append(inc)
        return out


def strongly_connected(nodes, edges):
    """Tarjan's components, each sorted, the list sorted by size then name."""
    succ = defaultdict(list)
    for a, b in edges:
        succ[a].append(b)
    index, low, on_stack, stack, parts = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        # Iterative, so a deep graph never meets the recursion limit.
        work = [(v, iter(sorted(succ[v])))]
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        while work:
            node, it = work[-1]
            advanced = False
            for w in it:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(succ[w]))))
                    advanced = True
                    break
                if w in on_stack:
                    low[node] = min(low[node], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                part = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    part.append(w)
                    if w == node:
                        break
                parts.append(sorted(part))

    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return sorted(parts, key=lambda p: (-len(p), p))


def drawing(nodes, edges):
    """(floors, arrows back up) of a layered drawing of the graph: an order
    from the greedy feedback-arc heuristic of Eades, Lin and Smyth (sinks
    last, sources first, else the node with the most outgoing over incoming
    arrows), the arrows against it turned round, floors by the longest path."""
    out, inn = defaultdict(set), defaultdict(set)
    for a, b in edges:
        out[a].add(b)
        inn[b].add(a)
    alive, head, tail = set(nodes), [], []
    while alive:
        moved = True
        while moved:
            moved = False
            for v in sorted(alive):
                if not out[v] & alive:
                    tail.insert(0, v)
                    alive.discard(v)
                    moved = True
            for v in sorted(alive):
                if not inn[v] & alive:
                    head.append(v)
                    alive.discard(v)
                    moved = True
        if alive:
            v = max(sorted(alive), key=lambda n: len(out[n] & alive) - len(inn[n] & alive))
            head.append(v)
            alive.discard(v)
    at = {v: i for i, v in enumerate(head + tail)}
    back = sorted((a, b) for a, b in edges if at[a] > at[b])
    below = defaultdict(set)
    for a, b in edges:
        if at[a] < at[b]:
            below[a].add(b)
        else:
            below[b].add(a)
    height = {}
    for v in sorted(nodes, key=lambda n: -at[n]):
        height[v] = 1 + max((height[w] for w in below[v]), default=0)
    return max(height.values(), default=0), back


def read_layers(path, section, known):
    """The layers of a markdown list, lowest first: a list of folder lists."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    if section:
        start = None
        for i, line in enumerate(lines):
            m = re.match(r"^(#+)\s+(.*?)\s*$", line)
            if m and m.group(2) == section:
                start = i + 1
                break
        if start is None:
            raise ValueError(f"{path}: no heading \"{section}\"")
        # The list ends at the next heading of any depth.
        end = next((i for i in range(start, len(lines)) if re.match(r"^#+\s", lines[i])), len(lines))
        lines = lines[start:end]
    layers, errors = [], []
    for line in lines:
        m = re.match(r"^\s*(?:[-*]|\d+[.)])\s+((?:`[^`]+`(?:\s*(?:,|and)?\s*))+)", line)
        if not m:
            continue
        names = re.findall(r"`([^`]+)`", m.group(1))
        # Under a named heading every such item is a layer, and a name that
        # is no folder (yet) is reported; elsewhere an item is one only when
        # it starts with a folder's name.
        if not section and names[0] not in known:
            continue
        layers.append(names)
    seen = defaultdict(int)
    for layer in layers:
        for n in layer:
            seen[n] += 1
    errors += [f"on more than one layer: {n}" for n, k in sorted(seen.items()) if k > 1]
    if errors:
        raise ValueError("\n".join(errors))
    return layers


def feature_of(folder):
    return folder.split("/")[0]


def against_layers(core, layers):
    """The includes that break the layer list, each with why."""
    layer_of = {n: i for i, layer in enumerate(layers) for n in layer}
    out = []
    for inc in core.includes:
        a, b = core.folder[inc[0]], core.folder[inc[3]]
        if a == b:
            continue
        if a not in layer_of or b not in layer_of:
            out.append((inc, "a folder on no layer"))
            continue
        la, lb = layer_of[a], layer_of[b]
        private = inc[3] not in core.public
        same_feature = feature_of(a) == feature_of(b)
        if lb > la:
            out.append((inc, f"up from layer {la + 1} to {lb + 1}"))
        elif private and not same_feature and lb > 0:
            out.append((inc, "a private header of another folder"))
        elif lb == la and not same_feature:
            out.append((inc, f"beside, on layer {la + 1}"))
    return out


def print_includes(incs, indent="    "):
    for rel, number, text, target in incs:
        print(f"{indent}{rel}:{number}: {text}")


def report(core, layers, brief):
    arrows = core.arrows()
    folders = core.folders()
    print(f"core folders: {len(folders)}; files: {len(core.folder)}; "
          f"quoted includes between core files: {len(core.includes)}")
    for rel in core.unowned:
        print(f"  a public header no folder owns: {rel}")

    private_arrows = {k for k, v in arrows.items() if any(i[3] not in core.public for i in v)}
    print("\n== folders that reach each other")
    for what, edges, nodes in (
            ("through any include", set(arrows), folders),
            ("through private includes", private_arrows, folders),
            ("through private includes, core/src's own files apart",
             {k for k in private_arrows if GROUND not in k}, [f for f in folders if f != GROUND])):
        parts = [p for p in strongly_connected(nodes, edges) if len(p) > 1]
        print(f"  {what}: {sum(len(p) for p in parts)} folders")
        for p in parts:
            inside = [k for k in edges if k[0] in p and k[1] in p]
            print(f"    {len(p)} folders, {len(inside)} arrows: {' '.join(p)}")
    floors, back = drawing(folders, set(arrows))
    print(f"  drawn in floors (any include): {floors} floors, {len(back)} arrows back up")

    private = {k: [i for i in v if i[3] not in core.public] for k, v in arrows.items()}
    private = {k: v for k, v in private.items() if v}
    count = sum(len(v) for v in private.values())
    ground = sum(len(v) for (a, b), v in private.items() if b == GROUND)
    rooms = sum(len(v) for (a, b), v in private.items() if a != b and feature_of(a) == feature_of(b))
    print(f"\n== private includes across folders: {count} ({len(private)} folder arrows; "
          f"{ground} of core/src's own headers, {rooms} between rooms of one feature)")
    if not brief:
        for (a, b), incs in sorted(private.items()):
            print(f"  {a} -> {b}: {len(incs)}")
            print_includes(incs)

    public = {k: [i for i in v if i[3] in core.public] for k, v in arrows.items()}
    public = {k: v for k, v in public.items() if v}
    doors = sum(1 for v in public.values() for i in v if i[3] in core.door)
    ground = sum(len(v) for (a, b), v in public.items() if b == GROUND)
    others = sum(len(v) for v in public.values()) - doors - ground
    print(f"\n== public includes across folders: {doors + ground + others} "
          f"(doors {doors}, core/src's public headers {ground}, other public headers {others}; "
          f"{len(public)} folder arrows)")
    if not brief:
        for (a, b), incs in sorted(public.items()):
            names = sorted(set(i[3][len("core/include/"):] for i in incs))
            print(f"  {a} -> {b}: {len(incs)} ({', '.join(names)})")
            print_includes(incs)

    if layers is None:
        return
    on_layers = {n for layer in layers for n in layer}
    print("\n== layers, lowest first")
    for i, layer in enumerate(layers):
        print(f"  {i + 1}: {' '.join(layer)}")
    missing = [f for f in folders if f not in on_layers]
    if missing:
        print(f"  on no layer: {' '.join(missing)}")
    unknown = [n for n in sorted(on_layers) if n not in folders]
    if unknown:
        print(f"  on a layer but no folder of the tree: {' '.join(unknown)}")
    bad = against_layers(core, layers)
    pairs = defaultdict(list)
    for inc, why in bad:
        pairs[(core.folder[inc[0]], core.folder[inc[3]])].append((inc, why))
    up = sum(1 for (a, b) in pairs if any(why.startswith("up") for _, why in pairs[(a, b)]))
    print(f"\n== includes against the layers: {len(bad)} ({len(pairs)} folder arrows, "
          f"{up} of them up)")
    for (a, b), items in sorted(pairs.items()):
        print(f"  {a} -> {b}: {len(items)}")
        if not brief:
            for (rel, number, text, _), why in items:
                print(f"    {rel}:{number}: {text} ({why})")


def reach(build, sources):
    """Lines of the headers each source reaches, compiled alone."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        commands = json.load(f)
    # A source's command: its own, or that of the unity batch that includes it.
    by_source = {}
    for entry in commands:
        name = os.path.join(entry["directory"], entry["file"])
        by_source.setdefault(os.path.abspath(name), entry)
        if "/Unity/unity_" in name:
            with open(name, encoding="utf-8") as f:
                for line in f:
                    m = re.match(r'#include "([^"]+)"', line)
                    if m:
                        by_source.setdefault(os.path.abspath(m.group(1)), entry)
    for source in sources:
        path = os.path.abspath(source)
        rel = os.path.relpath(path, root)
        entry = by_source.get(path)
        if entry is None:
            print(f"{rel}: no compile command")
            continue
        args = shlex.split(entry["command"])
        cmd, skip = [], False
        for a in args[1:]:
            if skip:
                skip = False
                continue
            if a in ("-o", "-c", "-include", "-MF", "-MT", "-MQ"):
                skip = True
                continue
            if a.startswith("-Winvalid-pch") or a in ("-MD", "-MMD"):
                continue
            cmd.append(a)
        cmd = [args[0]] + cmd + ["-M", path]
        done = subprocess.run(cmd, cwd=entry["directory"], capture_output=True, text=True)
        if done.returncode != 0:
            print(f"{rel}: the compiler failed: {done.stderr.strip()[:500]}")
            continue
        deps = done.stdout.replace("\\\n", " ").split(":", 1)[1].split()
        own = system = core_lines = 0
        headers = set(os.path.abspath(os.path.join(entry["directory"], d)) for d in deps) - {path}
        for dep in sorted(headers):
            with open(dep, "rb") as f:
                n = f.read().count(b"\n")
            if dep.startswith(root + "/"):
                own += n
                if dep.startswith(os.path.join(root, "core") + "/"):
                    core_lines += n
            else:
                system += n
        print(f"{rel}: {len(headers)} headers, {own + system} lines "
              f"({own} of the tree, {core_lines} of them the core's; {system} of the system)")


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description="The include arrows between the core's folders.")
    parser.add_argument("--root", default=here)
    parser.add_argument("--layers")
    parser.add_argument("--section")
    parser.add_argument("--brief", action="store_true", help="counts only, no file:line lists")
    parser.add_argument("--reach", nargs="+", metavar=("BUILD_DIR", "SOURCE"))
    args = parser.parse_args()
    if args.reach:
        if len(args.reach) < 2:
            parser.error("--reach needs a build directory and a source")
        reach(args.reach[0], args.reach[1:])
        return 0
    core = Core(os.path.abspath(args.root))
    layers = None
    if args.layers:
        try:
            layers = read_layers(args.layers, args.section, set(core.folders()))
        except (OSError, ValueError) as e:
            print(f"check_core_folders: {e}", file=sys.stderr)
            return 2
    report(core, layers, args.brief)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:
        # Read through a pager or head that stopped early.
        sys.exit(0)
