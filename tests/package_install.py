#!/usr/bin/env python3
"""The Debian package of this build, unpacked into a scratch root with
dpkg -x and used from there as a user would after installing it.

CPack makes the package from the build folder; the test checks that it
carries the installed files, that its version and the programs' --version
are the file VERSION, that the installed programs resolve their libraries
inside the root (not from the build folder), and that the installed
quorvel-sim runs an installed example with the installed plug-in.

usage: package_install.py BUILD_FOLDER SOURCE_FOLDER SCRATCH_FOLDER
"""
import shutil
import subprocess
import sys
from pathlib import Path

# Relative to the prefix, /usr in the package.
FILES = [
    "bin/quorvel-sim",
    "bin/quorvel-check",
    "lib/libquorvel.so",
    "lib/libquorvel_globalmem.so",
    "lib/quorvel/foc_controller.so",
    "include/quorvel_controller.h",
    "include/quorvel/abi/host_interface.h",
    "include/quorvel/platform/global_memory.h",
    "share/doc/quorvel/README.md",
    "share/doc/quorvel/docs/windows.md",
    "share/doc/quorvel/examples/generator_load.cir",
]


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, **options)


def main():
    build, source, scratch = (Path(a).resolve() for a in sys.argv[1:4])
    version = (source / "VERSION").read_text().split()[0]
    shutil.rmtree(scratch, ignore_errors=True)
    scratch.mkdir(parents=True)
    # Without dpkg-shlibdeps, which takes most of half a minute to fill in
    # the Depends field; the test is about the files and the version.
    made = run("cpack", "--config", str(build / "CPackConfig.cmake"), "-G", "DEB", "-B", str(scratch / "out"),
               "-D", "CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF")
    packages = list((scratch / "out").glob("*.deb"))
    if made.returncode != 0 or len(packages) != 1:
        print(f"cpack made {packages}:\n{made.stdout}{made.stderr}")
        return 1
    package = packages[0]
    root = scratch / "root"
    run("dpkg", "-x", str(package), str(root), check=True)
    prefix = root / "usr"

    faults = [f"the package lacks {name}" for name in FILES if not (prefix / name).exists()]
    field = run("dpkg-deb", "-f", str(package), "Version").stdout.strip()
    if field != version:
        faults.append(f"the package's version is {field!r}, VERSION says {version!r}")
    for program in ("quorvel-sim", "quorvel-check"):
        out = run(str(prefix / "bin" / program), "--version").stdout.strip()
        if out != f"{program} {version}":
            faults.append(f"{program} --version prints {out!r}")
        for line in run("ldd", str(prefix / "bin" / program)).stdout.splitlines():
            if "quorvel" in line and "=>" in line:
                linked = Path(line.split("=>")[1].split(" (")[0].strip()).resolve()
                if not linked.is_relative_to(root):
                    faults.append(f"installed {program} links {linked}")

    # The example runs from its installed folder, its output elsewhere.
    work = scratch / "work"
    work.mkdir()
    example = prefix / "share/doc/quorvel/examples/generator_load.cir"
    ran = run(str(prefix / "bin/quorvel-sim"), "run", str(example), "--csv", "out.csv", "--quiet", cwd=work)
    rows = (work / "out.csv").read_text().count("\n") if (work / "out.csv").exists() else 0
    if ran.returncode != 0 or rows < 100:
        faults.append(f"the installed example ended with {ran.returncode} and {rows} CSV lines: {ran.stderr}")
    described = run(str(prefix / "bin/quorvel-sim"), "describe").stdout
    if str(prefix / "lib/libquorvel.so") not in described:
        faults.append(f"the installed quorvel-sim describes another plug-in:\n{described[:300]}")

    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
