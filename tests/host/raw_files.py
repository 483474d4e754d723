#!/usr/bin/env python3
"""quorvel-sim's --raw files as ngspice reads them.

For each case quorvel-sim runs a netlist with --csv and --raw; ngspice
loads the raw file in batch mode and writes every plot it found back out
as an ASCII raw file. Every plot must hold the variables of the CSV, in
its order, with the raw type of the CSV column's unit, and every vector
must equal its CSV column (the CSV's 12 digits). A sweep's plots are
matched to its runs by the parameter values in their titles.

usage: raw_files.py QUORVEL_SIM SCRATCH_FOLDER
"""
import csv
import math
import shutil
import subprocess
import sys
from pathlib import Path

GENERATOR = """Generator into a resistive load
.param W=150 RL=8
VDRIVE SHAFT 0 DC {W}
XG A B C N N N SHAFT FREE 0 QUORVEL R1=0.4 L1D=4m L1Q=6m L1ZERO=1m KE=0.25 P=3
+ J=0.02 OMEGA0=W
RA A 0 {RL}
RB B 0 {RL}
RC C 0 {RL}
.tran 50u 5m
.save V(A) V(SHAFT) XG.I1A XG.MI XG.PHI XG.OMEGA I(VDRIVE) I(RA)
"""

# name, netlist text, extra arguments, number of plots
CASES = [
    ("single", GENERATOR + ".end\n", [], 1),
    ("thinned", GENERATOR + ".end\n", ["--every", "7"], 1),
    ("sweep", GENERATOR + ".step param RL list 2 8 32\n.step param W list 100 150\n.end\n", ["-j", "2"], 6),
]

# The raw type ngspice must report for a CSV column's unit.
TYPES = {"s": "time", "V": "voltage", "A": "current"}


def read_ascii_raw(path):
    """The title, variables (name, type) and points of ngspice's ASCII raw file."""
    lines = path.read_text().splitlines()
    title = next(line.split(":", 1)[1].strip() for line in lines if line.startswith("Title:"))
    start = lines.index("Variables:") + 1
    values_at = next(i for i, line in enumerate(lines) if line.startswith("Values:"))
    variables = [tuple(line.split()[1:3]) for line in lines[start:values_at]]
    numbers = []
    for line in lines[values_at + 1:]:
        fields = line.split()
        if fields:
            numbers.append(float(fields[-1]))
    width = len(variables)
    points = [numbers[k:k + width] for k in range(0, len(numbers), width)]
    return title, variables, points


def read_csv(path, swept):
    """The CSV's columns (name, unit) and its rows per run, keyed by the
    swept values as the raw titles print them."""
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    header = rows[0][len(swept):]
    columns = []
    for field in header:
        name, _, unit = field.partition(" [")
        columns.append((name, unit.rstrip("]")))
    runs = {}
    for row in rows[1:]:
        key = " ".join(f"{name}={float(value):.12g}" for name, value in sorted(zip(swept, row)))
        runs.setdefault(key, []).append([float(v) for v in row[len(swept):]])
    return columns, runs


def close(a, b):
    return abs(a - b) <= 1e-11 * max(abs(a), abs(b)) + 1e-300


def check_case(sim, scratch, name, netlist, extra, plots):
    folder = scratch / name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    (folder / "case.cir").write_text(netlist)
    subprocess.run([sim, "run", "case.cir", "--csv", "case.csv", "--raw", "case.raw", "--quiet", *extra],
                   cwd=folder, check=True)
    control = ["* load the raw file", ".control", "load case.raw", "set filetype=ascii"]
    for k in range(1, plots + 1):
        control += [f"setplot tran{k}", f"write plot{k}.raw"]
    control += [".endc", ".end"]
    (folder / "load.cir").write_text("\n".join(control) + "\n")
    # ngspice ends batch mode with 1 when the deck runs no analysis: the
    # plots it wrote and its messages tell whether the load succeeded.
    out = subprocess.run(["ngspice", "-b", "load.cir"], cwd=folder, capture_output=True, text=True)
    if "rror" in out.stdout + out.stderr:
        return [f"{name}: ngspice: {out.stdout}{out.stderr}"]

    swept = [line.split()[2] for line in netlist.splitlines() if line.startswith(".step")]
    columns, runs = read_csv(folder / "case.csv", swept)
    faults = []
    if len(runs) != plots:
        faults.append(f"the CSV has {len(runs)} runs, not {plots}")
    for k in range(1, plots + 1):
        path = folder / f"plot{k}.raw"
        if not path.exists():
            faults.append(f"ngspice found no plot tran{k}")
            continue
        title, variables, points = read_ascii_raw(path)
        key = title[title.rfind("(") + 1:-1] if swept else ""
        rows = runs.pop(key, None)
        if rows is None:
            faults.append(f"plot {k} ({title}) matches no run of the CSV")
            continue
        # ngspice writes its scale first, the other vectors in an order of
        # its own, in lower case, and a current's name inside i().
        expected = {}
        for c, (n, u) in enumerate(columns):
            kind = TYPES.get(u, "notype")
            n = n.lower()
            expected[("i(" + n + ")" if kind == "current" and not n.startswith("i(") else n, kind)] = c
        if variables[0] != ("time", "time") or sorted(variables) != sorted(expected):
            faults.append(f"plot {k}: variables {variables}, expected {list(expected)}")
            continue
        if len(points) != len(rows):
            faults.append(f"plot {k}: {len(points)} points, the CSV has {len(rows)}")
            continue
        order = [expected[v] for v in variables]
        for row, (got, want) in enumerate(zip(points, rows)):
            bad = [variables[c][0] for c in range(len(got)) if not close(got[c], want[order[c]])]
            if bad or any(not math.isfinite(v) for v in got):
                faults.append(f"plot {k}, point {row}: {bad} differ: {got} against {want}")
                break
    return [f"{name}: {fault}" for fault in faults]


def main():
    sim, scratch = sys.argv[1], Path(sys.argv[2])
    if shutil.which("ngspice") is None:
        print("raw_files: ngspice is missing (Debian package ngspice; bash scripts/setup.sh installs it)")
        return 1
    faults = []
    for case in CASES:
        faults += check_case(sim, scratch, *case)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
