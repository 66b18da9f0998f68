#!/usr/bin/env python3
"""What the build's hardening (KELO_HARDEN) costs in speed: one benchmark
program built both ways, run in alternating turns, our side's median of each
run collected per measure, and the minimum and median of those printed for
each build with the cost (hardened over plain, from the medians).

  bench/hardening_cost.py HARDENED_BUILD PLAIN_BUILD [--runs=N] BENCH [ARGS...]

  cmake -S . -B build-plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \\
        -DKELO_HARDEN=OFF -DKELO_BUILD_TESTS=OFF -DKELO_BUILD_DESKTOP=OFF
  cmake --build build-plain --target aead_bench search_bench
  bench/hardening_cost.py build build-plain --runs=6 aead_bench --rounds=5 --no-cold

BENCH is a program of bench/ printing the side-by-side table (process CPU
time rows, side_by_side.hpp) or search_bench's "ours min .. median .." lines.
"""
import os
import re
import statistics
import subprocess
import sys

SEARCH_LINE = re.compile(r"^(\s*)(\S.*?)\s+ours min\s+([\d.]+) median\s+([\d.]+)")
TABLE_ROW = re.compile(r"^(\S+)\s+([\d.]+)\s+([\d.]+)\s")


def ours_medians(text):
    """Our side's median per measure, from one run's output."""
    out, in_cpu_table, last = {}, False, ""
    for line in text.splitlines():
        if line.startswith("\n") or not line.strip():
            in_cpu_table = False
            continue
        if "(process CPU time" in line:
            in_cpu_table = True
            continue
        m = SEARCH_LINE.match(line)
        if m:
            # An indented line ("  process CPU time") is of the measure above.
            name = f"{last} (CPU)" if m.group(1) else m.group(2)
            last = last if m.group(1) else m.group(2)
            out[name] = float(m.group(4))
            continue
        m = TABLE_ROW.match(line)
        if m and in_cpu_table:
            out[m.group(1) + " (CPU)"] = float(m.group(3))
    return out


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    hardened, plain, rest = argv[0], argv[1], argv[2:]
    runs = 6
    if rest and rest[0].startswith("--runs="):
        runs = int(rest[0].split("=", 1)[1])
        rest = rest[1:]
    bench, args = rest[0], rest[1:]
    builds = {"hardened": hardened, "plain": plain}
    samples = {name: {} for name in builds}
    for i in range(runs):
        # Alternate which build goes first, so a drift of the machine's load
        # weighs on both alike.
        order = ["hardened", "plain"] if i % 2 == 0 else ["plain", "hardened"]
        for name in order:
            exe = os.path.join(builds[name], "bench", bench)
            text = subprocess.run([exe, *args], capture_output=True, text=True, check=True).stdout
            for measure, value in ours_medians(text).items():
                samples[name].setdefault(measure, []).append(value)
    print(f"{bench} {' '.join(args)}: {runs} alternating runs per build")
    print(f"CPU: {cpu_model()}; {os.cpu_count()} logical CPUs; load average {os.getloadavg()[0]:.2f}")
    print(f"{'':56} {'hardened min':>12} {'med':>9} {'plain min':>10} {'med':>9} {'cost (med)':>10}")
    for measure, h in samples["hardened"].items():
        p = samples["plain"].get(measure)
        if not p:
            continue
        hm, pm = statistics.median(h), statistics.median(p)
        print(f"{measure[:56]:56} {min(h):12.3f} {hm:9.3f} {min(p):10.3f} {pm:9.3f} {100 * (hm / pm - 1):+9.1f}%")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
