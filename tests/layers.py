#!/usr/bin/env python3
"""Fails when a source file includes a header of a folder above its own.

Folders are listed bottom to top; a file may include headers of its own
folder and of folders listed before it. The controllers' C header
(include/) comes first, then the plug-in's folders, then the host side:
the test host and the checker, then quorvel-sim's layers. Tests and benchmarks stand above everything and are not checked.
"""
import re
import sys
from pathlib import Path

LAYERS = [
    "include",
    "platform",
    "abi",
    "component",
    "electrical",
    "mechanics",
    "plugin",
    "hostside",
    "testhost",
    "check",
    "host/process",
    "host/expressions",
    "host/netlist",
    "host/plugins",
    "host/devices",
    "host/kinds",
    "host/checks",
    "host/reader",
    "host/circuit",
    "host/solver",
    "host/output",
    "host/studies",
    "host/cli",
]
# Side by side, neither includes the other.
PEERS = [{"electrical", "mechanics"}]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def folder_of(header, including, root):
    for base in (including.parent, root, root / "host"):
        path = (base / header).resolve()
        if path.is_file():
            return path.parent.relative_to(root).as_posix()
    return None


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent).resolve()
    rank = {folder: k for k, folder in enumerate(LAYERS)}
    faults = []
    for folder in LAYERS:
        for path in sorted((root / folder).glob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            for header in INCLUDE.findall(path.read_text(errors="replace")):
                target = folder_of(header, path, root)
                if target is None or target == folder or target not in rank:
                    continue
                upward = rank[target] > rank[folder]
                sideways = any({folder, target} <= peers for peers in PEERS)
                if upward or sideways:
                    faults.append(f"{path.relative_to(root)}: includes {header} from {target}, "
                                  f"which is not beneath {folder}")
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"every include of {len(LAYERS)} folders points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
