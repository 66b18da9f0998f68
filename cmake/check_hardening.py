#!/usr/bin/env python3
"""Checks that built ELF files carry the hardening of a Debian package.

  check_hardening.py [--fortify FILE]... FILE...
      Every FILE (a program, a shared library or a static archive) must have:
      programs and shared libraries: position-independent code, a GNU_RELRO
      segment and BIND_NOW (full RELRO); all: every compile unit built with
      -fstack-protector-strong and, on x86-64, -fcf-protection, as its debug
      info records the command line (without debug info: a call of
      __stack_chk_fail somewhere); archives: the IBT and SHSTK properties in
      every member that holds code (a linked program keeps them only when
      every object in it has them, and Debian 12's C start files have none,
      so they are checked on the objects the build compiles). A file named with --fortify must also call glibc's
      fortified functions (the programs that ship, whose code is known to
      call some). Prints each missing measure as "<file>: <measure>" and
      exits 1 when any is missing.

  check_hardening.py --plant CXX [FLAGS...]
      Compiles a small program and an archive of it twice with CXX, once with
      FLAGS (the build's hardening) and once without any, and checks that the
      first pair passes and that the second is named with every measure it
      lacks.
"""
import os
import subprocess
import sys
import tempfile

FORTIFIED = "__memcpy_chk __memmove_chk __memset_chk __strcpy_chk __strncpy_chk __snprintf_chk " \
            "__vsnprintf_chk __sprintf_chk __read_chk __fprintf_chk __printf_chk __fread_chk " \
            "__realpath_chk __readlink_chk __getcwd_chk __fdelt_chk __poll_chk __strcat_chk".split()


def readelf(*args):
    out = subprocess.run(["readelf", "-W", *args], capture_output=True, text=True)
    return out.stdout


def is_archive(path):
    with open(path, "rb") as f:
        return f.read(8) == b"!<arch>\n"


def x86_64(path):
    return "X86-64" in readelf("-h", path) or "x86-64" in readelf("-h", path)


def undefined_symbols(text):
    names = set()
    for line in text.splitlines():
        parts = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(parts) >= 8 and parts[6] == "UND":
            names.add(parts[7].split("@")[0])
    return names


def producers(path):
    """The compiler command lines the debug info records, one per distinct
    compile unit kind (GCC's DW_AT_producer, -grecord-gcc-switches)."""
    return {line.split("]", 1)[1].strip() for line in readelf("-p", ".debug_str", path).splitlines()
            if "]" in line and "GNU C" in line.split("]", 1)[1][:8]}


def missing_when_compiled(path, calls_stack_chk):
    """The compiler's measures: from the recorded command line of every
    compile unit where there is debug info (a unit with nothing to guard calls
    no __stack_chk_fail, so the symbol alone says little), else the symbol."""
    cmds = producers(path)
    if not cmds:
        return [] if calls_stack_chk else ["stack protector (__stack_chk_fail)"]
    missing = []
    if any("-fstack-protector-strong" not in c and "-fstack-protector-all" not in c for c in cmds):
        missing.append("stack protector (-fstack-protector-strong) in every compile unit")
    if x86_64(path) and any("-fcf-protection" not in c or "-fcf-protection=none" in c for c in cmds):
        missing.append("CET (-fcf-protection) in every compile unit")
    return missing


def missing_in_linked(path, fortify):
    missing = []
    header = readelf("-h", path)
    if "DYN" not in header:
        missing.append("position-independent executable")
    if "GNU_RELRO" not in readelf("-l", path):
        missing.append("GNU_RELRO segment")
    dynamic = readelf("-d", path)
    bind_now = any(("(BIND_NOW)" in l) or ("(FLAGS_1)" in l and " NOW" in l) or ("(FLAGS)" in l and "BIND_NOW" in l)
                   for l in dynamic.splitlines())
    if not bind_now:
        missing.append("BIND_NOW (full RELRO)")
    imported = undefined_symbols(readelf("--dyn-syms", path))
    missing += missing_when_compiled(path, "__stack_chk_fail" in imported)
    if fortify and not imported.intersection(FORTIFIED):
        missing.append("fortified libc calls (_FORTIFY_SOURCE)")
    return missing


def archive_members(text, marker):
    """Splits readelf output of an archive into member name -> text."""
    members, name, lines = {}, None, []
    for line in text.splitlines():
        if line.startswith(marker):
            if name is not None:
                members[name] = "\n".join(lines)
            name, lines = line[len(marker):].strip(), []
        else:
            lines.append(line)
    if name is not None:
        members[name] = "\n".join(lines)
    return members


def missing_in_archive(path):
    symbols = archive_members(readelf("-s", path), "File:")
    calls = any("__stack_chk_fail" in undefined_symbols(t) for t in symbols.values())
    missing = missing_when_compiled(path, calls)
    if x86_64(path):
        notes = archive_members(readelf("-n", path), "File:")
        sections = archive_members(readelf("-S", path), "File:")
        for member, text in sections.items():
            if " .text" not in text:
                continue
            note = notes.get(member, "")
            if "IBT" not in note or "SHSTK" not in note:
                missing.append(f"CET properties IBT and SHSTK (-fcf-protection) in {os.path.basename(member)}")
                break
    return missing


def check(files, fortified):
    failed = False
    for path in dict.fromkeys(files):
        if not os.path.exists(path):
            print(f"{path}: not built")
            failed = True
            continue
        missing = missing_in_archive(path) if is_archive(path) else missing_in_linked(path, path in fortified)
        for m in missing:
            print(f"{path}: {m}")
        failed = failed or bool(missing)
    return not failed


PROBE = r"""
#include <unistd.h>
#include <cstdio>
int main(int argc, char** argv) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d %s", argc, argv[0]);
  if (read(0, buf, static_cast<unsigned>(argc) * 8) < 0) return 1;
  std::puts(buf);
  return 0;
}
"""


def plant(cxx, flags):
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "probe.cpp")
        with open(src, "w") as f:
            f.write(PROBE)
        bare_flags = ["-fno-stack-protector", "-fcf-protection=none", "-U_FORTIFY_SOURCE", "-no-pie",
                      "-Wl,-z,norelro", "-Wl,-z,lazy"]
        built = {}
        for name, extra in (("hardened", flags), ("bare", bare_flags)):
            exe, obj, lib = (os.path.join(d, name + s) for s in ("", ".o", ".a"))
            # The program without debug info (the symbols tell), the archive
            # with line tables (the recorded command line tells).
            subprocess.run([cxx, "-O2", *extra, src, "-o", exe], check=True)
            subprocess.run([cxx, "-O2", "-g1", *[f for f in extra if not f.startswith("-Wl,") and f != "-no-pie"],
                            "-c", src, "-o", obj], check=True)
            subprocess.run(["ar", "rc", lib, obj], check=True)
            built[name] = (exe, lib)
        ok = True
        for path in built["hardened"]:
            got = missing_in_archive(path) if path.endswith(".a") else missing_in_linked(path, True)
            if got:
                print(f"hardened probe {os.path.basename(path)} wrongly named: {got}")
                ok = False
        exe, lib = built["bare"]
        want = {"position-independent executable", "GNU_RELRO segment", "BIND_NOW (full RELRO)",
                "stack protector (__stack_chk_fail)", "fortified libc calls (_FORTIFY_SOURCE)"}
        got = set(missing_in_linked(exe, True))
        if got != want:
            print(f"bare probe: named {sorted(got)}, expected {sorted(want)}")
            ok = False
        want = {"stack protector (-fstack-protector-strong) in every compile unit"}
        if x86_64(lib):
            want |= {"CET (-fcf-protection) in every compile unit",
                     "CET properties IBT and SHSTK (-fcf-protection) in bare.a(bare.o)"}
        got = set(missing_in_archive(lib))
        if got != want:
            print(f"bare archive: named {sorted(got)}, expected {sorted(want)}")
            ok = False
        return ok


def main(argv):
    if argv and argv[0] == "--plant":
        return 0 if plant(argv[1], argv[2:]) else 1
    files, fortified, i = [], set(), 0
    while i < len(argv):
        if argv[i] == "--fortify":
            fortified.add(argv[i + 1])
            files.append(argv[i + 1])
            i += 2
        else:
            files.append(argv[i])
            i += 1
    return 0 if check(files, fortified) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
