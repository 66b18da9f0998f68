"""What the UI benchmarks print: the machine they ran on and a figure's
min, median and 95th percentile; several builds of kelo-desktop side by
side (each run in turn on a vault of its own)."""

import os
import platform
import statistics


def machine():
    """The CPU, its count and the load now: a figure means little without them."""
    model = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    one, five, fifteen = os.getloadavg()
    return f"{model}, {os.cpu_count()} CPUs, load {one:.1f} {five:.1f} {fifteen:.1f}"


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
