#!/usr/bin/env python3
"""The include arrows of the tree's layers and between the core's folders.

  check_core_folders.py --check [--root TREE] [--core CORE]
  check_core_folders.py [--root TREE] [--core CORE]
                        [--layers FILE [--section TITLE]] [--brief | --figures]
  check_core_folders.py --reach BUILD_DIR SOURCE...

Reads every quoted include of the tree, resolves an include of the core as
the compiler does (beside the including file, then core/include, then
core/src) and gives each core file a folder: the folder under
core/src/plugins/ or core/src/ it sits in (sync by its six rooms, "sync/net"
... "sync/commands"; the files right under core/src are the folder "src"), a
public header the folder it belongs to (kelo_core/<folder>.hpp is that
folder's door).

--check fails (exit 1) naming every include against the layering, one line
each, and passes (exit 0) when there is none:
  - the tree's layers: each layer's list of include prefixes it must not use
    (TREE_LAYERS), and no layer above the core including a private header of
    the core (one outside core/include, or a kelo_core/ name core/include
    does not have);
  - the sync rooms, lowest first (net, account, cycle, people, groups,
    commands): a room includes its own headers and those of the rooms below
    it, private ones or their doors, never a room above;
  - the core's folders, on the layers that the list under the heading
    "Layers" of core/README.md names, ground up: a folder includes its own
    headers, any header of the ground (the first layer) and the public
    headers of folders on the layers below it; never a private header of
    another folder, never a folder on its own layer or above. Every folder
    is on a layer, every name on a layer is a folder, every public header
    has a folder;
  - the seams under the heading "Seams" of that file ("declared in
    `kelo_core/x.hpp`, defined in `folder`: `name`, `name`"): functions one
    folder's header declares and another folder defines; each must still be
    declared there and defined there only.
With --core, an include that the tree does not have is resolved against
that core directory (whose README.md then holds the lists): a tree of
planted files names real headers. An include that neither has, but that
names a path of the core's layout, counts as the header it names.

Without --check, a report: the folders that reach each other (the strongly
connected parts of the folder graph), the floors and arrows back up of the
graph drawn in layers, every include of another folder's private or public
header (file:line), and the includes against the layer list (core/README.md
unless --layers names another markdown list: the items that start with
backticked folder names, lowest first, under the heading TITLE up to the
next heading). --figures prints the counts alone. The exit status is 0
unless the arguments or the layer list are wrong (2).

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
# feature that is not a room's door.
SYNC_ROOMS = ["net", "account", "cycle", "people", "groups", "commands"]
SYNC_PUBLIC = {"device_error": "net", "endpoint_url": "net", "proxy_gate": "net", "socks5": "net",
               "tls_client": "net", "tor": "net", "streams": "account"}
# Public headers named after no folder, and the folder whose sources define
# what they declare.
PUBLIC_OWNER = {"command_env": "src", "io_error": "src",
                "local_inference": "inference", "model_download": "inference",
                "remote_provider": "inference", "seed_memory": "inference",
                "tag_suggestions": "inference"}
# The tree's layers, lowest first, each with the include prefixes it must
# not use: protocol <- format <- core <- desktop, automerge beside them on
# base alone, infer beside them on base and the protocol, the small programs
# never reaching the core.
TREE_LAYERS = [
    ("base", ("protocol/", "automerge/", "kelo_format/", "kelo_core/", "desktop/")),
    ("protocol", ("automerge/", "kelo_format/", "kelo_core/", "desktop/")),
    ("automerge", ("protocol/", "kelo_format/", "kelo_core/", "desktop/")),
    ("infer", ("automerge/", "kelo_format/", "kelo_core/", "desktop/")),
    ("format", ("kelo_core/", "desktop/")),
    ("theme-validator", ("kelo_format/", "kelo_core/", "desktop/")),
    ("core", ("desktop/",)),
    ("desktop", ()),
    ("mcp", ("kelo_core/", "kelo_format/")),
    ("clipper-host", ("kelo_core/", "kelo_format/")),
    ("cli", ("kelo_core/", "kelo_format/", "desktop/", "mcp/")),
]
# The layers that see the core only through core/include: its private
# headers sit beside its sources and change with them.
ABOVE_CORE = ("desktop", "mcp", "clipper-host", "cli")
LAYERS_SECTION = "Layers"
SEAMS_SECTION = "Seams"


def walk(top, suffixes):
    """The files under top with one of the suffixes, sorted. Neither a
    linked directory (os.walk enters none) nor a linked file is read."""
    out = []
    for dirpath, dirnames, filenames in os.walk(top):
        for name in filenames:
            path = os.path.join(dirpath, name)
            if name.endswith(suffixes) and not os.path.islink(path):
                out.append(path)
    return sorted(out)


def quoted_includes(path):
    """(line number, name) of each quoted include of a file, in order."""
    out = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                out.append((number, m.group(1)))
    return out


class Core:
    """The core's files, their folders and their includes; with a fallback
    core directory, the headers the tree lacks are that core's."""

    def __init__(self, root, fallback=None):
        self.root = root
        self.core = os.path.join(root, "core")
        self.src = os.path.join(self.core, "src")
        self.include = os.path.join(self.core, "include")
        self.fallback = fallback
        self.src_dirs = [self.src] + ([os.path.join(fallback, "src")] if fallback else [])
        self.files = []          # the tree's core files, relative to the tree
        self.folder = {}         # file (the tree's or a header it includes) -> folder
        self.public = set()      # those under core/include
        self.door = set()        # public files that are their folder's door
        self.unowned = []        # the tree's public headers no folder claims
        self.includes = []       # (file, line number, text, resolved file)
        self._scan()

    def folders(self):
        return sorted(set(self.folder[f] for f in self.files if f in self.folder))

    def known_folders(self):
        """The folders the core's directories make, files or not."""
        out = {GROUND}
        for src in self.src_dirs:
            if not os.path.isdir(src):
                continue
            for name in os.listdir(src):
                path = os.path.join(src, name)
                if name == "plugins" or os.path.islink(path) or not os.path.isdir(path):
                    continue
                out.add(name)
            plugins = os.path.join(src, "plugins")
            if not os.path.isdir(plugins):
                continue
            for name in os.listdir(plugins):
                path = os.path.join(plugins, name)
                if os.path.islink(path) or not os.path.isdir(path):
                    continue
                if name != "sync":
                    out.add(name)
                    continue
                out.update("sync/" + room for room in os.listdir(path)
                           if room in SYNC_ROOMS and os.path.isdir(os.path.join(path, room)))
        return out

    def _scan(self):
        for base in (self.src, self.include):
            self.files += [os.path.relpath(p, self.root) for p in walk(base, SUFFIXES)]
        for rel in self.files:
            if not self._classify(rel):
                self.unowned.append(rel)
        for rel in self.files:
            if rel not in self.folder:
                continue
            path = os.path.join(self.root, rel)
            for number, text in quoted_includes(path):
                target = self._resolve(os.path.dirname(path), text)
                if target is not None and self._classify(target):
                    self.includes.append((rel, number, text, target))

    def _classify(self, rel):
        """Records the folder of a core file; False for a public header no
        folder owns."""
        if rel in self.folder:
            return True
        if rel.startswith("core/include/"):
            owner, is_door = self._public_owner(rel[len("core/include/"):])
            if owner is None:
                return False
            self.public.add(rel)
            if is_door:
                self.door.add(rel)
        else:
            owner = self._source_folder(rel[len("core/src/"):])
        self.folder[rel] = owner
        return True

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

    def _in_src(self, *parts):
        return any(os.path.exists(os.path.join(src, *parts)) for src in self.src_dirs)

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
            if self._in_src("plugins", stem) or self._in_src(stem):
                return stem, True
            if stem in PUBLIC_OWNER:
                return PUBLIC_OWNER[stem], False
            if self._in_src(stem + ".cpp"):
                return GROUND, False
            return None, False
        if parts[1] == "plugins" and len(parts) == 4:
            if parts[2] == "sync":
                room = SYNC_PUBLIC.get(stem)
                return ("sync/" + room, False) if room else (None, False)
            return parts[2], False
        if len(parts) == 3 and self._in_src(parts[1]):
            return parts[1], False
        return None, False

    def _resolve(self, here, name):
        """The core file an include names, relative to the tree ("core/..."),
        or None for a file outside the core."""
        bases = [(here, self.core), (self.include, self.core), (self.src, self.core)]
        if self.fallback:
            beside = os.path.join(self.fallback, os.path.relpath(here, self.core))
            bases += [(beside, self.fallback), (os.path.join(self.fallback, "include"), self.fallback),
                      (os.path.join(self.fallback, "src"), self.fallback)]
        for base, core in bases:
            path = os.path.normpath(os.path.join(base, name))
            if os.path.isfile(path):
                rel = os.path.relpath(path, core)
                return None if rel.startswith("..") else "core/" + rel
        # A path of the core's layout that neither core has (a planted
        # include of a header moved since) counts as the header it names.
        first = name.split("/")[0]
        if name.startswith("kelo_core/"):
            return "core/include/" + name
        if "/" in name and (first == "plugins" or self._in_src(first)) and ".." not in name.split("/"):
            return "core/src/" + name
        return None

    def sources(self):
        """(file, path) of every core file: the tree's, then those of the
        fallback core that the tree does not have."""
        out = [(rel, os.path.join(self.root, rel)) for rel in self.files]
        if self.fallback:
            have = set(self.files)
            for base in ("src", "include"):
                for path in walk(os.path.join(self.fallback, base), SUFFIXES):
                    rel = "core/" + os.path.relpath(path, self.fallback)
                    if rel not in have:
                        self._classify(rel)
                        out.append((rel, path))
        return out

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


def read_section(path, section):
    """(line number, text) of the lines under the heading section, up to the
    next heading of any depth; the whole file without a section."""
    with open(path, encoding="utf-8") as f:
        lines = list(enumerate(f.read().splitlines(), 1))
    if not section:
        return lines
    start = None
    for i, (_, line) in enumerate(lines):
        m = re.match(r"^(#+)\s+(.*?)\s*$", line)
        if m and m.group(2) == section:
            start = i + 1
            break
    if start is None:
        raise ValueError(f"{path}: no heading \"{section}\"")
    end = next((i for i in range(start, len(lines)) if re.match(r"^#+\s", lines[i][1])), len(lines))
    return lines[start:end]


def read_layers(path, section, known):
    """The layers of a markdown list, lowest first: a list of folder lists."""
    layers = []
    for _, line in read_section(path, section):
        m = re.match(r"^\s*(?:[-*]|\d+[.)])\s+((?:`[^`]+`(?:\s*(?:,|and)?\s*))+)", line)
        if not m:
            continue
        names = re.findall(r"`([^`]+)`", m.group(1))
        # Under a named heading every such item is a layer, and a name that
        # is no folder is reported; elsewhere an item is one only when it
        # starts with a folder's name.
        if not section and names[0] not in known:
            continue
        layers.append(names)
    seen = defaultdict(int)
    for layer in layers:
        for n in layer:
            seen[n] += 1
    twice = [n for n, k in sorted(seen.items()) if k > 1]
    if twice:
        raise ValueError(f"{path}: on more than one layer: {' '.join(twice)}")
    return layers


def read_seams(path, section):
    """(line number, header, folder, names) of each item
    "declared in `H`, defined in `F`: `name`, `name`" of the section."""
    out = []
    for number, line in read_section(path, section):
        m = re.match(r"^\s*[-*]\s+declared in `([^`]+)`, defined in `([^`]+)`:\s*((?:`[^`]+`\s*,?\s*)*)", line)
        if m:
            out.append((number, m.group(1), m.group(2), re.findall(r"`([^`]+)`", m.group(3))))
    return out


def tree_breaches(root, core_dir):
    """The includes against the tree's layers, in the order of the layers and
    of their files."""
    bad = []
    for layer, forbidden in TREE_LAYERS:
        top = os.path.join(root, layer)
        if not os.path.isdir(top):
            continue
        for path in walk(top, (".cpp", ".hpp", ".h")):
            rel = os.path.relpath(path, root)
            here = os.path.dirname(path)
            for _, inc in quoted_includes(path):
                bad += [f"{rel}: {inc} ({layer} must not use {p})" for p in forbidden if inc.startswith(p)]
                if layer not in ABOVE_CORE:
                    continue
                # The layer's own headers: beside the file, or under its include/ or src/.
                if any(os.path.exists(os.path.join(d, inc)) for d in (here, os.path.join(top, "include"),
                                                                      os.path.join(top, "src"))):
                    continue
                if os.path.exists(os.path.join(core_dir, "src", inc)) or (
                        inc.startswith("kelo_core/")
                        and not os.path.exists(os.path.join(core_dir, "include", inc))
                        and not os.path.exists(os.path.join(core_dir, "testing", "include", inc))):
                    bad.append(f"{rel}: {inc} (a private core header)")
    return bad


def is_room(folder):
    return folder.startswith("sync/") and folder[len("sync/"):] in SYNC_ROOMS


def breach(a, b, private, layer_of):
    """Why an include of folder a of a header of folder b breaks the layers
    (None when it does not), and whether it goes up."""
    if is_room(a) and is_room(b):
        ra, rb = SYNC_ROOMS.index(a[5:]), SYNC_ROOMS.index(b[5:])
        return (f"the sync room {a[5:]} must not use {b[5:]}", True) if rb > ra else (None, False)
    la, lb = layer_of[a], layer_of[b]
    # The ground is every folder's base, its private headers too.
    if lb == 0:
        return None, False
    where = None
    if lb > la:
        where = f"up from layer {la + 1} ({a}) to layer {lb + 1} ({b})"
    elif lb == la:
        where = f"beside, on layer {la + 1}"
    if private:
        return f"a private header of {b}" + (f", {where}" if where else ""), lb > la
    return where, lb > la


def against_layers(core, layers):
    """(include, why, goes up) of each include against the layer list, in the
    order of the files; includes of or from folders on no layer apart."""
    layer_of = {n: i for i, layer in enumerate(layers) for n in layer}
    out = []
    for inc in core.includes:
        a, b = core.folder[inc[0]], core.folder[inc[3]]
        if a == b or a not in layer_of or b not in layer_of:
            continue
        why, up = breach(a, b, inc[3] not in core.public, layer_of)
        if why:
            out.append((inc, why, up))
    return out


def core_breaches(core, layers, readme):
    """The folders, public headers and includes of the core against the
    layer list, one line each."""
    bad = []
    on_layers = {n for layer in layers for n in layer}
    known = core.known_folders()
    bad += [f"{readme}: {n} (on a layer, but no folder of the core)" for n in sorted(on_layers - known)]
    bad += [f"{rel}: (a public header no folder owns)" for rel in core.unowned]
    against = defaultdict(list)
    for inc, why, _ in against_layers(core, layers):
        against[inc[0]].append((inc, why))
    named = set()
    for rel in sorted(core.files):
        a = core.folder.get(rel)
        if a is None:
            continue
        if a == "sync":
            bad.append(f"{rel}: (a sync unit outside the six rooms)")
            continue
        if a not in on_layers:
            if a not in named:
                named.add(a)
                bad.append(f"{rel}: (its folder {a} is on no layer of {readme})")
            continue
        for (_, number, text, _), why in against[rel]:
            # The rooms' own message, as the rooms' check has always named it.
            if why.startswith("the sync room"):
                bad.append(f"{rel}: {text} ({why})")
            else:
                bad.append(f"{rel}:{number}: {text} ({why})")
    return bad


def strip_comments(text):
    """The text with its comments blanked, line numbers kept."""
    return re.sub(r"//[^\n]*|/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)


def seam_breaches(core, seams, readme):
    """Each seam that is no longer declared in its header, or is defined
    elsewhere than in its folder."""
    bad = []
    texts = []
    for rel, path in core.sources():
        if rel.startswith("core/src/") or rel in core.folder:
            with open(path, encoding="utf-8", errors="replace") as f:
                texts.append((rel, strip_comments(f.read())))
    for number, header, folder, names in seams:
        if not names:
            bad.append(f"{readme}:{number}: (a seam declared in {header}, defined in {folder}, naming no function)")
            continue
        path = os.path.join(core.include, header)
        if not os.path.isfile(path) and core.fallback:
            path = os.path.join(core.fallback, "include", header)
        decl = ""
        if os.path.isfile(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                decl = strip_comments(f.read())
        for name in names:
            *scope, last = name.split("::")
            declared = re.search(r"\b" + re.escape(last) + r"\s*\(", decl) and all(
                re.search(r"\b(?:class|struct)\s+" + re.escape(s) + r"\b", decl) for s in scope)
            if not declared:
                bad.append(f"{readme}:{number}: {name} (a seam no longer declared in {header})")
            # A definition: the name, its parameters, at most qualifiers, a body.
            body = re.compile(r"(?<![\w.>])" + re.escape(name)
                              + r"\s*\((?:[^()]|\([^()]*\))*\)\s*(?:(?:const|noexcept|override|final)\b\s*)*"
                              + r"(?:->\s*[^{;]+?)?\{")
            places = []
            for rel, text in texts:
                for m in body.finditer(text):
                    places.append((rel, text.count("\n", 0, m.start()) + 1, core.folder.get(rel)))
            if not any(f == folder for _, _, f in places):
                bad.append(f"{readme}:{number}: {name} (a seam no longer defined in {folder})")
            bad += [f"{rel}:{line}: {name} (a seam defined in {f}, not in {folder})"
                    for rel, line, f in places if f != folder]
    return bad


def check(core, layers, seams, readme, core_dir):
    bad = tree_breaches(core.root, core_dir) + core_breaches(core, layers, readme) \
        + seam_breaches(core, seams, readme)
    if bad:
        print("includes against the layering:")
        for line in bad:
            print(f"  {line}")
        print(f"{len(bad)} against the layering")
        return 1
    print("every include follows the layering")
    return 0


def print_includes(incs, indent="    "):
    for rel, number, text, target in incs:
        print(f"{indent}{rel}:{number}: {text}")


def tangles(core):
    """(what, folders, arrows) of the parts of the folder graph whose folders
    reach each other: through any include, through private ones, and through
    private ones with core/src's own files apart (as the tangle is counted)."""
    arrows = core.arrows()
    folders = core.folders()
    private_arrows = {k for k, v in arrows.items() if any(i[3] not in core.public for i in v)}
    out = []
    for what, edges, nodes in (
            ("through any include", set(arrows), folders),
            ("through private includes", private_arrows, folders),
            ("through private includes, core/src's own files apart",
             {k for k in private_arrows if GROUND not in k}, [f for f in folders if f != GROUND])):
        parts = [p for p in strongly_connected(nodes, edges) if len(p) > 1]
        out.append((what, parts, [[k for k in edges if k[0] in p and k[1] in p] for p in parts]))
    return out


def report(core, layers, brief):
    arrows = core.arrows()
    folders = core.folders()
    print(f"core folders: {len(folders)}; files: {len(core.files)}; "
          f"quoted includes between core files: {len(core.includes)}")
    for rel in core.unowned:
        print(f"  a public header no folder owns: {rel}")

    print("\n== folders that reach each other")
    for what, parts, inside in tangles(core):
        print(f"  {what}: {sum(len(p) for p in parts)} folders")
        for p, arrows_in in zip(parts, inside):
            print(f"    {len(p)} folders, {len(arrows_in)} arrows: {' '.join(p)}")
    floors, back = drawing(folders, set(arrows))
    print(f"  drawn in floors (any include): {floors} floors, {len(back)} arrows back up")

    private = {k: [i for i in v if i[3] not in core.public] for k, v in arrows.items()}
    private = {k: v for k, v in private.items() if v}
    count = sum(len(v) for v in private.values())
    ground = sum(len(v) for (a, b), v in private.items() if b == GROUND)
    rooms = sum(len(v) for (a, b), v in private.items() if is_room(a) and is_room(b))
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
    for inc, why, up in bad:
        pairs[(core.folder[inc[0]], core.folder[inc[3]])].append((inc, why, up))
    up = sum(1 for items in pairs.values() if any(u for _, _, u in items))
    print(f"\n== includes against the layers: {len(bad)} ({len(pairs)} folder arrows, "
          f"{up} of them up)")
    for (a, b), items in sorted(pairs.items()):
        print(f"  {a} -> {b}: {len(items)}")
        if not brief:
            for (rel, number, text, _), why, _ in items:
                print(f"    {rel}:{number}: {text} ({why})")


def figures(core, layers):
    """The counts the layering is measured by, before and after a change."""
    arrows = core.arrows()
    folders = core.folders()
    for what, parts, inside in tangles(core):
        print(f"folders that reach each other, {what}: {sum(len(p) for p in parts)} "
              f"({sum(len(a) for a in inside)} arrows among them)")
    private = [i for v in arrows.values() for i in v if i[3] not in core.public]
    rooms = sum(1 for i in private if is_room(core.folder[i[0]]) and is_room(core.folder[i[3]]))
    ground = sum(1 for i in private if core.folder[i[3]] == GROUND)
    print(f"private includes across folders: {len(private)} ({rooms} between the sync rooms, "
          f"{ground} of core/src's own headers)")
    if layers is not None:
        bad = against_layers(core, layers)
        pairs = defaultdict(bool)
        for inc, _, up in bad:
            pairs[(core.folder[inc[0]], core.folder[inc[3]])] |= up
        print(f"private includes against the layers: {sum(1 for i, _, _ in bad if i[3] not in core.public)}")
        print(f"includes against the layers: {len(bad)}, on {len(pairs)} folder arrows, "
              f"{sum(pairs.values())} of them up")
        missing = [f for f in folders if f not in {n for layer in layers for n in layer}]
        if missing:
            print(f"folders on no layer: {' '.join(missing)}")
    for what, edges in (("any include", set(arrows)),
                        ("private includes", {k for k, v in arrows.items()
                                              if any(i[3] not in core.public for i in v)})):
        floors, back = drawing(folders, edges)
        print(f"drawn in floors, {what}: {floors} floors, {len(back)} of {len(edges)} arrows back up")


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
    parser = argparse.ArgumentParser(description="The include arrows of the tree's layers and the core's folders.")
    parser.add_argument("--root", default=here, help="the tree (default: this script's)")
    parser.add_argument("--core", help="the core directory that resolves what the tree lacks and holds README.md")
    parser.add_argument("--check", action="store_true", help="fail naming every include against the layering")
    parser.add_argument("--layers", help="a markdown file with the layer list (default: the core's README.md)")
    parser.add_argument("--section", help="the heading the layer list is under")
    parser.add_argument("--brief", action="store_true", help="counts only, no file:line lists")
    parser.add_argument("--figures", action="store_true", help="the counts the layering is measured by")
    parser.add_argument("--reach", nargs="+", metavar=("BUILD_DIR", "SOURCE"))
    args = parser.parse_args()
    if args.reach:
        if len(args.reach) < 2:
            parser.error("--reach needs a build directory and a source")
        reach(args.reach[0], args.reach[1:])
        return 0
    root = os.path.abspath(args.root)
    core_dir = os.path.abspath(args.core) if args.core else os.path.join(root, "core")
    core = Core(root, os.path.abspath(args.core) if args.core else None)
    readme = os.path.join(core_dir, "README.md")
    shown = os.path.relpath(readme, os.path.dirname(core_dir))
    layers = seams = None
    try:
        if args.layers:
            layers = read_layers(args.layers, args.section, set(core.folders()))
        elif args.check or os.path.isfile(readme):
            layers = read_layers(readme, args.section or LAYERS_SECTION, core.known_folders())
        if args.check:
            seams = read_seams(readme, SEAMS_SECTION)
    except (OSError, ValueError) as e:
        print(f"check_core_folders: {e}", file=sys.stderr)
        return 2
    if args.check:
        return check(core, layers, seams, shown, core_dir)
    if args.figures:
        figures(core, layers)
    else:
        report(core, layers, args.brief)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:
        # Read through a pager or head that stopped early.
        sys.exit(0)
