#!/usr/bin/env python3
"""Paired rounds of the benchmark drivers (used through bench/lib/rounds.sh).

  paired.py gbench <benchmark json> <round>
      prints one "series round value" line per figure of every run in a Google Benchmark
      JSON report: <name>:real_ns and <name>:cpu_ns (times of one iteration in ns),
      <name>:items_per_s, <name>:bytes_per_s and <name>:<counter> for user counters. <name>
      is the benchmark's name without its min_time/iterations/real_time/manual_time parts.
  paired.py report <values file> <pairs file> <rounds> <load at start>
      prints, per pair, the medians of both sides, the ratio of every round and the median
      and spread of those paired ratios. A ratio is always project speed / reference speed
      (above 1: the project is faster), whether the figures are rates or times. A series
      "load" (the load average as each round starts) is printed as it is.
"""
import json
import os
import statistics
import sys

TIME_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
SKIPPED_PARTS = ("min_time:", "iterations:", "repeats:")
SKIPPED_NAMES = ("real_time", "manual_time", "process_time")


def gbench(path, round_):
    with open(path) as f:
        report = json.load(f)
    for b in report.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
            continue
        parts = [p for p in b["name"].split("/")
                 if not p.startswith(SKIPPED_PARTS) and p not in SKIPPED_NAMES]
        name = "/".join(parts)
        scale = TIME_NS.get(b.get("time_unit", "ns"), 1.0)
        figures = {"real_ns": b["real_time"] * scale, "cpu_ns": b["cpu_time"] * scale}
        if "items_per_second" in b:
            figures["items_per_s"] = b["items_per_second"]
        if "bytes_per_second" in b:
            figures["bytes_per_s"] = b["bytes_per_second"]
        known = {"name", "family_index", "per_family_instance_index", "run_name", "run_type",
                 "repetitions", "repetition_index", "threads", "iterations", "real_time",
                 "cpu_time", "time_unit", "items_per_second", "bytes_per_second", "label",
                 "aggregate_name", "aggregate_unit", "error_occurred", "error_message",
                 "big_o", "rms"}
        for key, value in b.items():
            if key not in known and isinstance(value, (int, float)):
                figures[key] = value
        for key, value in figures.items():
            print(f"{name}:{key} {round_} {value!r}")


def number(text):
    return f"{text:.3g}" if abs(text) < 100 else f"{text:,.0f}"


def report(values_path, pairs_path, rounds, load_start):
    values = {}
    with open(values_path) as f:
        for line in f:
            fields = line.split()
            if len(fields) != 3:
                continue
            try:
                values.setdefault(fields[0], {})[int(fields[1])] = float(fields[2])
            except ValueError:
                continue
    with open(pairs_path) as f:
        pairs = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    load_end = open("/proc/loadavg").read().split()[0]
    print(f"{rounds} rounds, project and reference alternating (each goes first in every other round); "
          f"ratio = project speed / reference speed, above 1: project faster")
    print(f"machine: {os.cpu_count()} cores, load average {load_start} at the start, {load_end} at the end "
          f"(a shared, loaded machine moves single figures; the paired ratios move less)")
    if values.get("load"):
        print("load average as each round starts: " + " ".join(f"{values['load'][r]:g}" for r in sorted(values["load"])))
    status = 0
    for kind, project, reference, label, unit, scale in pairs:
        scale = float(scale)
        mine, theirs = values.get(project, {}), values.get(reference, {})
        if kind == "show":
            print(label)
            if not mine:
                print("  no values")
                status = 1
                continue
            print(f"  {number(statistics.median(mine.values()) * scale)} {unit} (median of {len(mine)} rounds, "
                  f"spread {number(min(mine.values()) * scale)}-{number(max(mine.values()) * scale)}; no reference)")
            continue
        ratios = []
        for r in sorted(mine):
            if r in theirs and mine[r] > 0 and theirs[r] > 0:
                ratios.append(mine[r] / theirs[r] if kind == "rate" else theirs[r] / mine[r])
        print(label)
        if not ratios:
            print(f"  no paired rounds (project {len(mine)} values, reference {len(theirs)})")
            status = 1
            continue
        med = statistics.median(ratios)
        print(f"  project {number(statistics.median(mine.values()) * scale)} {unit}, "
              f"reference {number(statistics.median(theirs.values()) * scale)} {unit} (medians)")
        print(f"  paired ratios {' '.join(f'{x:.3g}' for x in ratios)}: median {med:.3g}x, "
              f"spread {min(ratios):.3g}-{max(ratios):.3g} ({(max(ratios) - min(ratios)) / med * 100:.0f} % of the median)")
    return status


def main(argv):
    if len(argv) == 4 and argv[1] == "gbench":
        gbench(argv[2], int(argv[3]))
        return 0
    if len(argv) == 6 and argv[1] == "report":
        return report(argv[2], argv[3], int(argv[4]), argv[5])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
