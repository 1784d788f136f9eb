"""The exceptions of korvane.Index, and the one place where a failure of the
library becomes a Python exception."""

from __future__ import annotations

import os
import re
from typing import Any, Optional


class DuplicateIdError(KeyError):
    """An id that is already live in the index, or occurs twice in one batch.

    `id` is that id; `position` its position in the batch (for a repeated
    id, that of its second occurrence), or None for a single add()."""

    def __init__(self, message: str, id: Optional[int] = None,
                 position: Optional[int] = None) -> None:
        super().__init__(message)
        self.id = id
        self.position = position

    def __str__(self) -> str:
        return str(self.args[0])

    def __reduce__(self) -> Any:  # raised on a worker, re-raised on a client
        return (type(self), (self.args[0], self.id, self.position))


class IndexFileError(OSError):
    """A file failure that no system call reported, so with errno None: the
    path is not a regular file (a directory, say), or the file is not a
    korvane index or was made by a library built with other constants.
    `filename` is the path, `strerror` the library's reason."""

    def __init__(self, message: str, filename: Optional[str] = None) -> None:
        super().__init__(None, message, filename)

    def __str__(self) -> str:
        return f"korvane: {self.filename!r} {self.strerror}"

    def __reduce__(self) -> Any:  # raised on a worker, re-raised on a client
        return (type(self), (self.strerror, self.filename))


class CorruptIndexError(IndexFileError):
    """A korvane index file that is damaged: truncated, or failing its
    checksum or a consistency check. `offset` is the byte offset of the
    failed check when the library names one, else None."""

    def __init__(self, message: str, filename: Optional[str] = None,
                 offset: Optional[int] = None) -> None:
        super().__init__(message, filename)
        self.offset = offset

    def __reduce__(self) -> Any:
        return (type(self), (self.strerror, self.filename, self.offset))


def last_message(lib) -> str:
    """The library's reason for the last failed call on this thread."""
    return (lib.korvane_last_error() or b"").decode("utf-8", "replace")


# The library quotes at most this many bytes of a path in its messages.
_PATH_BYTES_QUOTED = 400
_ERRNO_TAIL = re.compile(rb"(.*) \(errno (\d+)\)", re.DOTALL)
_DAMAGED = re.compile(rb"is damaged: (.*?)(?: \(at byte (\d+)\))?", re.DOTALL)


def file_error(lib, raw: bytes) -> Exception:
    """The exception for a failed save or load of the path `raw`, from the
    library's message:

    - "<step> '<path>': <reason> (errno N)": OSError(N, "<reason> (<step> it)",
      path), which Python turns into FileNotFoundError, PermissionError,
      IsADirectoryError ... by the errno;
    - "'<path>' is damaged: <check> (at byte N)": CorruptIndexError;
    - "out of memory with '<path>'": MemoryError;
    - any other "'<path>' <reason>": IndexFileError.
    """
    message = lib.korvane_last_error() or b""
    path = os.fsdecode(raw)
    quoted = b"'" + raw[:_PATH_BYTES_QUOTED] + b"'"
    text = message.decode("utf-8", "replace")
    if message.startswith(b"out of memory"):
        return MemoryError(f"korvane: {text}")
    before, sep, after = message.partition(b" " + quoted + b": ")
    if sep:
        tail = _ERRNO_TAIL.fullmatch(after)
        if tail:
            code = int(tail.group(2))
            step = before.decode("utf-8", "replace")
            reason = tail.group(1).decode("utf-8", "replace")
            return OSError(code, f"{reason} ({step} it)", path)
    if message.startswith(quoted + b" "):
        reason = message[len(quoted) + 1:]
        damaged = _DAMAGED.fullmatch(reason)
        if damaged:
            offset = damaged.group(2)
            return CorruptIndexError(reason.decode("utf-8", "replace"), path,
                                     None if offset is None else int(offset))
        return IndexFileError(reason.decode("utf-8", "replace"), path)
    return IndexFileError(text or "cannot be used", path)


_DUPLICATE = re.compile(
    rb"id (\d+) (?:is already in the index"
    rb"|\(position (\d+) of the batch\) is already in the index"
    rb"|occurs twice in the batch \(again at position (\d+)\))")


def duplicate_error(lib, batch: bool) -> DuplicateIdError:
    """DuplicateIdError from the library's message about a refused add."""
    message = lib.korvane_last_error() or b""
    text = message.decode("utf-8", "replace")
    found = _DUPLICATE.fullmatch(message)
    if found is None:
        return DuplicateIdError(f"korvane: {text or 'a duplicate id'}")
    position = found.group(2) or found.group(3)
    suffix = "; nothing was inserted" if batch else ""
    return DuplicateIdError(f"{text}{suffix}", int(found.group(1)),
                            None if position is None else int(position))
