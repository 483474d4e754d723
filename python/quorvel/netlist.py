"""Netlists as files: the changes a call asks for (.save, .options), and the
netlist with the files it reads packed so that a machine that does not share
the user's file system can run it.

The files keep their places relative to one another: the bundle's root is
the deepest folder that holds them all, and a worker writes them below a
folder of its own, so that ``.include``, ``.lib`` and ``.plugin`` paths,
which quorvel-sim resolves against the file that names them, still lead to
them. Absolute paths in a netlist are left alone: such a file must exist on
every worker.
"""
from __future__ import annotations

import hashlib
import os
import re
import shutil
import tempfile
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path

# The name a netlist given as text is written under, in the current folder.
TEXT_NETLIST = "netlist.cir"

# References to other files: .include FILE, .lib FILE SECTION (a .lib with a
# single word inside a library file opens a section and names no file) and
# .plugin MODEL FILE. The file may be in double quotes.
_FILE = r"""("[^"]+"|'[^']+'|\S+)"""
_INCLUDE = re.compile(r"^\s*\.inc(?:lude)?\s+" + _FILE, re.IGNORECASE)
_LIBRARY = re.compile(r"^\s*\.lib\s+" + _FILE + r"\s+\S+", re.IGNORECASE)
_PLUGIN = re.compile(r"^\s*\.plugin\s+\S+\s+" + _FILE, re.IGNORECASE)


@dataclass(frozen=True)
class Bundle:
    """A netlist and the files it reads, as bytes, to run on any machine."""
    files: tuple  # (path relative to the root, contents as bytes), the netlist first
    netlist: str  # the netlist's path relative to the root
    plugin: str | None  # library for model QUORVEL, relative to the root; None: quorvel-sim's own
    origin: str  # the folder the root stands for on the user's machine, for messages
    key: str  # digest of the whole bundle, the name of its folder on a worker

    def materialize(self, parent: str | os.PathLike | None = None) -> Path:
        """Writes the files once per bundle and machine.

        Parameters
        ----------
        parent : str or os.PathLike, optional
            The folder to write below (default: quorvel-bundles-UID in the
            system's temporary folder).

        Returns
        -------
        Path
            The root: the files are below it at their relative paths.
        """
        parent = Path(parent or Path(tempfile.gettempdir()) / f"quorvel-bundles-{os.getuid()}")
        root = parent / self.key
        if root.is_dir():
            return root
        parent.mkdir(parents=True, exist_ok=True)
        scratch = Path(tempfile.mkdtemp(prefix=f".{self.key}-", dir=parent))
        for relative, contents in self.files:
            target = scratch / relative
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(contents)
        # Renaming a complete folder into place: tasks that run at once on
        # one machine never see half a bundle.
        try:
            scratch.rename(root)
        except OSError:
            shutil.rmtree(scratch, ignore_errors=True)
            if not root.is_dir():
                raise
        return root

    def to_user(self, text: str, root: Path) -> str:
        """Text from quorvel-sim with the worker's paths written as the user's.

        Parameters
        ----------
        text : str
            What quorvel-sim printed.
        root : Path
            The root materialize() returned.

        Returns
        -------
        str
        """
        return text.replace(str(root) + os.sep, self.origin + os.sep)


def _unquote(text: str) -> str:
    return text[1:-1] if len(text) >= 2 and text[0] == text[-1] and text[0] in "\"'" else text


def _references(text: str, titled: bool) -> tuple[list[str], list[str]]:
    """Netlist files and binary libraries a netlist names, as written. The
    first line of the netlist itself is its title; included files have none."""
    netlists, libraries = [], []
    for number, line in enumerate(text.splitlines()):
        if number == 0 and titled:
            continue
        for pattern, found in ((_INCLUDE, netlists), (_LIBRARY, netlists), (_PLUGIN, libraries)):
            match = pattern.match(line)
            if match:
                found.append(_unquote(match.group(1)))
    return netlists, libraries


def pack(netlist: str | os.PathLike, text: str | None = None, plugin: str | os.PathLike | None = None) -> Bundle:
    """Gathers a netlist with every file it reaches through .include, .lib
    and .plugin, and the library for model QUORVEL if one is given.

    Parameters
    ----------
    netlist : str or os.PathLike
        The netlist's path; with `text`, the path the text stands for.
    text : str, optional
        The netlist's contents in place of the file's.
    plugin : str or os.PathLike, optional
        Library for model QUORVEL, packed with the netlist.

    Returns
    -------
    Bundle

    Raises
    ------
    FileNotFoundError
        The netlist (or `plugin`) cannot be read. A file the netlist names
        and that is missing is left to quorvel-sim, which reports it at its
        line.
    """
    netlist_path = Path(netlist).resolve()
    contents: dict[Path, bytes] = {}
    pending = [(netlist_path, text.encode() if text is not None else None)]
    while pending:
        path, data = pending.pop()
        if path in contents:
            continue  # included twice, or a cycle: quorvel-sim reports the cycle
        if data is None:
            try:
                data = path.read_bytes()
            except OSError:
                if path == netlist_path:
                    raise  # FileNotFoundError naming the netlist, before anything runs
                continue  # quorvel-sim reports the missing file at its place
        contents[path] = data
        netlists, libraries = _references(data.decode(errors="replace"), titled=path == netlist_path)
        for name in netlists:
            if not os.path.isabs(name):
                pending.append(((path.parent / name).resolve(), None))
        for name in libraries:
            library = (path.parent / name).resolve()
            if not os.path.isabs(name) and library.is_file():
                contents.setdefault(library, library.read_bytes())
    plugin_path = Path(plugin).resolve() if plugin is not None else None
    if plugin_path is not None:
        contents.setdefault(plugin_path, plugin_path.read_bytes())

    root = Path(os.path.commonpath([str(p.parent) for p in contents]))
    files = tuple((str(p.relative_to(root)), data) for p, data in contents.items())
    digest = hashlib.sha256()
    for relative, data in files:
        digest.update(relative.encode() + b"\0" + hashlib.sha256(data).digest())
    return Bundle(files=files, netlist=str(netlist_path.relative_to(root)),
                  plugin=str(plugin_path.relative_to(root)) if plugin_path else None,
                  origin=str(root), key=digest.hexdigest()[:24])


def edit(text: str, save: Sequence[str] | None = None, options: Mapping[str, object] | None = None) -> str:
    """The netlist with its .save lines replaced and an .options line added.

    Lines kept keep their numbers, so that quorvel-sim's messages point into
    the file the user wrote: replaced lines become comments and new lines go
    in just before .end, each with a comment naming its argument (see
    name_arguments()).

    Parameters
    ----------
    text : str
        The netlist.
    save : sequence of str, optional
        Signal names in place of the .save lines.
    options : mapping, optional
        name: value, added as an .options line whose values win over
        earlier ones.

    Returns
    -------
    str
    """
    from .simulator import format_value

    if save is None and not options:
        return text
    lines = text.splitlines(keepends=True)
    if lines and not lines[-1].endswith("\n"):
        lines[-1] += "\n"
    end = len(lines)
    in_save = False
    for number in range(1, len(lines)):
        stripped = lines[number].strip()
        if not stripped or stripped.startswith("*"):
            continue  # comments do not end a statement that '+' lines continue
        if stripped.startswith("+"):
            if in_save and save is not None:
                lines[number] = "*" + lines[number]
            continue
        word = stripped.split(None, 1)[0].lower()
        if word == ".end":
            end = number
            break
        in_save = word == ".save"
        if in_save and save is not None:
            lines[number] = "*" + lines[number]
    added = []
    if save is not None:
        added.append(".save " + " ".join(save) + f"{_ADDED}save\n")
    if options:
        added.append(".options " + " ".join(f"{k}={format_value(v)}" for k, v in options.items())
                     + f"{_ADDED}options\n")
    return "".join(lines[:end] + added + lines[end:])


# The comment that ends each line edit() adds, with the argument it came
# from, so that quorvel-sim's errors on that line name the argument rather
# than a line of a netlist the user never wrote.
_ADDED = " ; from the argument "


def name_arguments(message: str, bundle: Bundle) -> str:
    """quorvel-sim's messages with each error on a line that edit() added
    told as the argument and the word it points at.

    Parameters
    ----------
    message : str
        What quorvel-sim printed, with the user's paths (Bundle.to_user).
    bundle : Bundle
        The bundle that ran.

    Returns
    -------
    str
        The message with lines such as ``netlist.cir:14:17: error: unknown
        parameter 'ABC'`` as ``options reltol=abc: error: unknown parameter
        'ABC'``; every other line as it was.
    """
    from .simulator import LOCATION

    lines = bundle.files[0][1].decode(errors="replace").splitlines()
    netlist = os.path.join(bundle.origin, bundle.netlist)
    told = []
    for line in message.splitlines():
        match = LOCATION.match(line)
        number = int(match["line"]) if match and match["file"] == netlist else 0
        source = lines[number - 1] if 0 < number <= len(lines) else ""
        if _ADDED in source:
            written, argument = source.split(_ADDED, 1)
            line = f"{argument.strip()} {_word_at(written, int(match['column']) - 1)}: error: {match['message']}"
        told.append(line)
    return "\n".join(told)


def _word_at(line: str, column: int) -> str:
    """The word of `line` (an added .save or .options line) at 0-based
    `column`, or every word but the first (the dot command) when the column
    is on that one or beyond the line."""
    words = [(m.start(), m.end(), m.group()) for m in re.finditer(r"\S+", line)]
    for start, end, word in words[1:]:
        if start <= column < end:
            return word
    return " ".join(word for _, _, word in words[1:])


def find_step(bundle: Bundle) -> tuple[str, int] | None:
    """The first ``.step`` line among the bundle's netlist files.

    Parameters
    ----------
    bundle : Bundle

    Returns
    -------
    tuple of (str, int) or None
        The file's path on the user's machine and the line's number; None
        without a .step. Binary libraries are skipped; a .step in a section
        of a .lib file that is never used counts as well.
    """
    for relative, data in bundle.files:
        if b"\0" in data:
            continue
        for number, line in enumerate(data.decode(errors="replace").splitlines(), start=1):
            words = line.split(None, 1)
            titled = number == 1 and relative == bundle.netlist
            if not titled and words and words[0].lower() == ".step":
                return os.path.join(bundle.origin, relative), number
    return None
