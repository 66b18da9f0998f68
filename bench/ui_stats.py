"""What the UI benchmarks print: the machine they ran on and a figure's
min, median and 95th percentile; several builds of kelo-desktop side by
side (each run in turn on a vault of its own)."""

import os
import platform
import statistics
import subprocess
import time


def _flags():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def cpu_path(flags):
    """The vector path the program takes: KELO_CPU_PATH when set (a path the
    CPU lacks is held to its best), else the best the CPU runs, chosen as
    the program chooses it."""
    best = "scalar"
    if {"avx2", "bmi2", "popcnt"} <= flags:
        best = "avx2"
        if {"avx512f", "avx512vl"} <= flags:
            best = "avx512"
    order = ["scalar", "avx2", "avx512"]
    asked = os.environ.get("KELO_CPU_PATH", "")
    if asked in order and order.index(asked) <= order.index(best):
        return f"{asked} (KELO_CPU_PATH)"
    return best + (f" (KELO_CPU_PATH={asked} not run here)" if asked else "")


def machine():
    """The CPU, its features, the path taken, its count and the load now: a
    figure means little without them."""
    model = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    flags = _flags()
    features = " ".join(f for f in ("sse4_2", "avx2", "bmi2", "sha_ni", "avx512f", "avx512bw", "avx512vl") if f in flags)
    one, five, fifteen = os.getloadavg()
    return (f"{model} ({features}), path {cpu_path(flags)}, {os.cpu_count()} CPUs, "
            f"load {one:.1f} {five:.1f} {fifteen:.1f}")


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def summary(values, unit="ms"):
    if not values:
        return "no values"
    return (f"min {min(values):.1f} {unit}, median {statistics.median(values):.1f} {unit}, "
            f"p95 {pct(values, 95):.1f} {unit} (n={len(values)})")


def side_by_side(results):
    """results: {label: {figure: [values]}} in run order; one line per figure."""
    labels = list(results)
    figures = []
    for r in results.values():
        figures += [f for f in r if f not in figures]
    lines = []
    for f in figures:
        lines.append(f)
        for label in labels:
            values = results[label].get(f)
            lines.append(f"  {label}: {summary(values) if values else 'not measured'}")
    return "\n".join(lines)


def builds(args):
    """The binaries named on the command line (labelled by their path) and
    the first number given, if any."""
    binaries, number = [], None
    for a in args:
        if a.isdigit() and number is None:
            number = int(a)
        else:
            binaries.append(os.path.abspath(a))
    return binaries, number


def _children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        if parent == pid:
            found.append(int(entry))
    return found


def program_window(pid, binary):
    """The X window of the program `binary` below `pid` (the driver): its
    largest one, found with xdotool. None without one. Found by its
    executable, not its name: a build under another name is still found."""
    want = os.path.realpath(binary)
    todo, program = _children(pid), None
    while todo and program is None:
        p = todo.pop()
        try:
            if os.path.realpath(f"/proc/{p}/exe") == want:
                program = p
        except OSError:
            pass
        todo += _children(p)
    if program is None:
        return None
    found = subprocess.run(["xdotool", "search", "--pid", str(program)], capture_output=True, text=True).stdout.split()

    def area(window):
        geometry = subprocess.run(["xdotool", "getwindowgeometry", window], capture_output=True, text=True).stdout
        width, height = geometry.split("Geometry: ")[1].split()[0].split("x")
        return int(width) * int(height)

    return max(found, key=area) if found else None


def cpu_seconds(pid):
    """The CPU time (user and system) the processes below `pid` have used so
    far: the program, its web process and what they started. Unlike frame
    times, it hardly moves with what else the machine runs."""
    ticks = os.sysconf("SC_CLK_TCK")
    total, todo = 0, _children(pid)
    while todo:
        p = todo.pop()
        try:
            with open(f"/proc/{p}/stat", encoding="utf-8") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, ValueError, IndexError):
            continue
        todo += _children(p)
    return total / ticks


def wait_at_rest(pid, busy=0.15, timeout=300):
    """Waits until the processes below `pid` use less than `busy` of a CPU
    over two seconds (work the page started in the background, such as
    bringing the indices back after an unlock, is over). Answers the seconds
    waited."""
    began = time.monotonic()
    while time.monotonic() - began < timeout:
        before = cpu_seconds(pid)
        time.sleep(2)
        if (cpu_seconds(pid) - before) / 2 < busy:
            break
    return time.monotonic() - began
