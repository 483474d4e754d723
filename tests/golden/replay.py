#!/usr/bin/env python3
"""Runs quorvel-sim on every recorded case and compares what it prints and
writes with the digests recorded from an earlier build.

A case is a folder of cases/ holding the input files and args.json: the
arguments after the program, with @DIR for the folder the case runs in and
@REPO for the repository; "plugins" lists file names that get a copy
of the built plug-in. Outputs are compared byte for byte after the scratch
folder's path is replaced by @DIR, the wall time is blanked, the one
figure that differs from run to run, and so is a sweep's count of runs at a
time, which follows the machine's cores. `--record` writes expected.txt anew.
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
WALL_TIME = re.compile(rb"(wall time\s+)[^\n]*")
# A sweep runs one run per core by default, and says how many at a time.
AT_A_TIME = re.compile(rb"\d+ at a time\)")


def normalise(data, scratch, repo):
    data = data.replace(str(scratch).encode(), b"@DIR").replace(str(repo).encode(), b"@REPO")
    return AT_A_TIME.sub(b"N at a time)", WALL_TIME.sub(rb"\1-", data))


def run_case(case, sim, plugin, repo, work):
    case_args = json.loads((case / "args.json").read_text())
    scratch = work / case.name
    shutil.rmtree(scratch, ignore_errors=True)
    shutil.copytree(case / "files", scratch) if (case / "files").is_dir() else scratch.mkdir(parents=True)
    for name in case_args.get("plugins", []):
        (scratch / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(plugin, scratch / name)
    inputs = {p: p.stat().st_mtime_ns for p in scratch.rglob("*") if p.is_file()}
    args = [a.replace("@DIR", str(scratch)).replace("@REPO", str(repo)) for a in case_args["args"]]
    env = dict(os.environ, TMPDIR=str(scratch))
    done = subprocess.run([sim] + args, cwd=scratch, capture_output=True, env=env, timeout=600)
    digests = {"exit": str(done.returncode)}
    for label, data in (("stdout", done.stdout), ("stderr", done.stderr)):
        digests[label] = hashlib.sha256(normalise(data, scratch, repo)).hexdigest()[:16]
    for path in sorted(p for p in scratch.rglob("*") if p.is_file()):
        if inputs.get(path) == path.stat().st_mtime_ns:
            continue
        name = str(path.relative_to(scratch))
        if path.suffix == ".png":  # gnuplot's bytes are its own; that it was drawn is what counts
            digests[name] = "drawn"
        else:
            digests[name] = hashlib.sha256(normalise(path.read_bytes(), scratch, repo)).hexdigest()[:16]
    return digests


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("sim")
    parser.add_argument("plugin")
    parser.add_argument("work")
    parser.add_argument("--record", action="store_true")
    parser.add_argument("--only", nargs="*")
    options = parser.parse_args()
    options.sim = str(Path(options.sim).resolve())
    options.plugin = str(Path(options.plugin).resolve())
    repo = (HERE / "../..").resolve()
    work = Path(options.work).resolve()
    cases = sorted(p for p in (HERE / "cases").iterdir() if p.is_dir())
    if options.only:
        cases = [c for c in cases if c.name in options.only]
    results = {c.name: run_case(c, options.sim, options.plugin, repo, work) for c in cases}
    lines = [f"{case} {key} {value}" for case, digests in results.items() for key, value in digests.items()]
    expected_path = HERE / "expected.txt"
    if options.record:
        expected_path.write_text("\n".join(lines) + "\n")
        print(f"recorded {len(cases)} cases")
        return 0
    expected = set(expected_path.read_text().splitlines())
    if options.only:
        expected = {line for line in expected if line.split()[0] in options.only}
    got = set(lines)
    for line in sorted(expected - got):
        print("expected:", line)
    for line in sorted(got - expected):
        print("got:     ", line)
    if expected != got:
        print("outputs differ from the recorded ones (scratch copies in", work, ")")
        return 1
    print(f"{len(cases)} cases give the recorded outputs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
