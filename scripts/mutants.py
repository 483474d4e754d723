#!/usr/bin/env python3
"""Mutation testing: puts each fault of scripts/mutants.txt into a scratch
copy of the tree, one at a time, builds what it touches and runs the tests
that cover it. A fault that no test notices (a survivor) is a missing test.

Usage: scripts/mutants.py [--list FILE] [--only ID[,ID...]] [--keep] [--jobs N]

One scratch copy serves every mutation: its build is made once, then each
mutation edits one file, Ninja rebuilds only what depends on it, the listed
tests run, and the file is put back before the next. Each selection of
tests also runs once on the clean copy first: a test that fails without the
fault proves nothing and is reported as such.

The list: one mutation per line, fields separated by " | ":
    ID | FILE | BEFORE | AFTER | TESTS
BEFORE must occur exactly once in FILE. A change in several places (a
residual and its Jacobian entry) gives BEFORE and AFTER as parts separated
by " ;; ", each part changed in turn; "\\n" stands for a line break. TESTS
is one of
    plugin:GTEST_FILTER   the plug-in's suite (build/tests/quorvel_tests)
    sim:GTEST_FILTER      quorvel-sim's suite (build/tests/host/quorvel_sim_tests)
    check:ARGS            quorvel-check's failure table (ctest -R ARGS)
    py:PYTEST_K           the Python package's tests (scripts/python-tests.sh -k)
Lines starting with # and blank lines are skipped. Exit status: 0 when every
mutation was killed, 1 otherwise.
"""
from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

# What each kind of test needs built, and how it runs (in the scratch tree).
TARGETS = {
    "plugin": ["quorvel_tests", "quorvel"],
    "sim": ["quorvel_sim_tests", "quorvel-sim", "quorvel"],
    "check": ["all"],
    "py": ["quorvel-sim", "quorvel"],
}


@dataclass
class Mutation:
    ident: str
    file: str
    before: str
    after: str
    tests: str

    def parts(self) -> list[tuple[str, str]]:
        before = [p.replace("\\n", "\n") for p in self.before.split(" ;; ")]
        after = [p.replace("\\n", "\n") for p in self.after.split(" ;; ")]
        if len(before) != len(after):
            sys.exit(f"{self.ident}: {len(before)} parts to change but {len(after)} replacements")
        return list(zip(before, after))

    def apply(self, text: str) -> str:
        for before, after in self.parts():
            text = text.replace(before, after)
        return text

    @property
    def kind(self) -> str:
        return self.tests.split(":", 1)[0]

    @property
    def selector(self) -> str:
        return self.tests.split(":", 1)[1]


def read_list(path: Path) -> list[Mutation]:
    mutations = []
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        fields = [f.strip() for f in line.split(" | ")]
        if len(fields) != 5:
            sys.exit(f"{path.name}:{number}: five fields expected, found {len(fields)}")
        mutation = Mutation(*fields)
        if mutation.kind not in TARGETS:
            sys.exit(f"{path.name}:{number}: unknown test kind {mutation.kind!r}")
        mutations.append(mutation)
    idents = [m.ident for m in mutations]
    duplicates = {i for i in idents if idents.count(i) > 1}
    if duplicates:
        sys.exit(f"{path.name}: duplicate ids {sorted(duplicates)}")
    return mutations


def copy_tree(destination: Path) -> None:
    """The tracked files as they are in the working tree (edits included)."""
    files = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, check=True, capture_output=True).stdout
    for name in files.decode().split("\0"):
        if not name:
            continue
        source = ROOT / name
        if not source.exists():
            continue
        target = destination / name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source, target)


def build(tree: Path, targets: list[str], jobs: int) -> bool:
    command = ["cmake", "--build", "build", "--parallel", str(jobs)]
    if targets != ["all"]:
        command += ["--target", *targets]
    return subprocess.run(command, cwd=tree, capture_output=True).returncode == 0


def run_tests(tree: Path, mutation: Mutation, timeout: float) -> bool:
    """True when the tests pass."""
    env = dict(os.environ, QUORVEL_SIM=str(tree / "build" / "host" / "quorvel-sim"))
    kind, selector = mutation.kind, mutation.selector
    if kind == "plugin":
        command = [str(tree / "build/tests/quorvel_tests"), f"--gtest_filter={selector}", "--gtest_brief=1"]
    elif kind == "sim":
        command = [str(tree / "build/tests/host/quorvel_sim_tests"), f"--gtest_filter={selector}", "--gtest_brief=1"]
    elif kind == "check":
        command = ["ctest", "--test-dir", "build", "-R", selector]
    else:
        # As the test command runs them: the package installed afresh into the
        # build's virtual environment, the tests against that copy.
        command = ["bash", "scripts/python-tests.sh", "-x", "-k", selector]
    try:
        result = subprocess.run(command, cwd=tree, env=env, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return False  # a test that hangs on the fault has noticed it
    if kind in ("plugin", "sim") and result.returncode == 0:
        # A filter that matches nothing passes: that would hide a stale list.
        if re.search(rb"\[  PASSED  \] 0 tests", result.stdout):
            raise RuntimeError(f"{mutation.ident}: the filter {selector!r} selects no test")
    return result.returncode == 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--list", type=Path, default=ROOT / "scripts" / "mutants.txt")
    parser.add_argument("--only", help="comma-separated ids to run")
    parser.add_argument("--keep", action="store_true", help="keep the scratch tree")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--timeout", type=float, default=600.0, help="seconds per test run")
    args = parser.parse_args()

    mutations = read_list(args.list)
    if args.only:
        wanted = set(args.only.split(","))
        mutations = [m for m in mutations if m.ident in wanted]
    scratch = Path(tempfile.mkdtemp(prefix="quorvel-mutants-"))
    tree = scratch / "tree"
    try:
        copy_tree(tree)
        for mutation in mutations:
            text = (tree / mutation.file).read_text()
            for before, _ in mutation.parts():
                if text.count(before) != 1:
                    sys.exit(f"{mutation.ident}: {before!r} occurs {text.count(before)} times in {mutation.file}")
        configure = ["cmake", "-S", ".", "-B", "build", "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"]
        if shutil.which("ccache"):
            configure += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
        subprocess.run(configure, cwd=tree, check=True, capture_output=True)
        print(f"building the clean copy in {scratch} ...", flush=True)
        if not build(tree, ["all"], args.jobs):
            sys.exit("the clean copy does not build")

        survivors, unsound = [], []
        clean_passes: set[str] = set()  # test selections seen to pass on the clean copy
        print(f"{'mutation':34} {'result':9} {'seconds':>8}")
        for mutation in mutations:
            started = time.monotonic()
            path = tree / mutation.file
            original = path.read_text()
            if mutation.tests not in clean_passes and (
                    not build(tree, TARGETS[mutation.kind], args.jobs) or not run_tests(tree, mutation, args.timeout)):
                verdict = "unsound"  # the tests fail without the fault
                unsound.append(mutation.ident)
            else:
                clean_passes.add(mutation.tests)
                path.write_text(mutation.apply(original))
                try:
                    killed = not build(tree, TARGETS[mutation.kind], args.jobs) or not run_tests(
                        tree, mutation, args.timeout)
                finally:
                    path.write_text(original)
                verdict = "killed" if killed else "SURVIVED"
                if not killed:
                    survivors.append(mutation.ident)
            print(f"{mutation.ident:34} {verdict:9} {time.monotonic() - started:8.1f}", flush=True)
        killed_count = len(mutations) - len(survivors) - len(unsound)
        print(f"\n{killed_count} of {len(mutations)} killed", end="")
        if survivors:
            print(f"; survived: {', '.join(survivors)}", end="")
        if unsound:
            print(f"; tests failing without the fault: {', '.join(unsound)}", end="")
        print()
        return 0 if not survivors and not unsound else 1
    finally:
        if args.keep:
            print(f"scratch tree kept: {tree}")
        else:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
