"""The exceptions of korvane.Index, and the one place where a failure of the
library becomes a Python exception.

Every failing call of the library records why on the calling thread as a
code with its details as data (korvane_last_error_code, _errno, _offset,
_id, _position) beside a message for people (korvane_last_error).
failure() chooses the exception from the code alone; the message only
becomes the exception's text."""

from __future__ import annotations

import os
from typing import Any, Optional

# The korvane_error_code values of include/korvane.h (frozen there).
NONE = 0
OUT_OF_MEMORY = 1
INVALID_ARGUMENT = 2
DUPLICATE_ID = 3
NOT_FOUND = 4
IO = 5
NOT_AN_INDEX = 6
CORRUPT = 7
INCOMPATIBLE = 8
THREAD = 9
DIMENSION = 10
INTERNAL = 11
#: Every code by name, as the header spells it after KORVANE_ERROR_.
CODES = {"NONE": NONE, "OUT_OF_MEMORY": OUT_OF_MEMORY, "INVALID_ARGUMENT": INVALID_ARGUMENT,
         "DUPLICATE_ID": DUPLICATE_ID, "NOT_FOUND": NOT_FOUND, "IO": IO,
         "NOT_AN_INDEX": NOT_AN_INDEX, "CORRUPT": CORRUPT, "INCOMPATIBLE": INCOMPATIBLE,
         "THREAD": THREAD, "DIMENSION": DIMENSION, "INTERNAL": INTERNAL}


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
    path is not a regular file (a FIFO or a device, say), or the file is not
    a korvane index or was made by a library built with other constants.
    `filename` is the path, `strerror` the library's reason."""

    def __init__(self, message: str, filename: Optional[str] = None) -> None:
        super().__init__(None, message, filename)

    def __str__(self) -> str:
        return f"korvane: {self.strerror}"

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


def last_message(lib: Any) -> str:
    """The library's reason for the last failed call on this thread."""
    return (lib.korvane_last_error() or b"").decode("utf-8", "replace")


def failure(lib: Any, path: Optional[bytes] = None, id: Optional[int] = None,
            doing: str = "") -> BaseException:
    """The exception for the call that has just failed on this thread, from
    the library's reason code: MemoryError, ValueError, DuplicateIdError,
    KeyError (`id`, the id a remove did not find), OSError from the errno
    of a failed system call (FileNotFoundError, PermissionError,
    IsADirectoryError ...), IndexFileError, CorruptIndexError, or
    RuntimeError. `path` is the file of a save or load; `doing`, when
    given, is added to the message (", after adding 3 of 10 vectors")."""
    code = lib.korvane_last_error_code()
    message = (last_message(lib) or "failed") + doing
    filename = None if path is None else os.fsdecode(path)
    if code == OUT_OF_MEMORY:
        return MemoryError(f"korvane: {message}")
    if code in (INVALID_ARGUMENT, DIMENSION):
        return ValueError(f"korvane: {message}")
    if code == DUPLICATE_ID:
        position = lib.korvane_last_error_position()
        return DuplicateIdError(message, lib.korvane_last_error_id(),
                                None if position < 0 else position)
    if code == NOT_FOUND:
        return KeyError(id)
    if code == IO:
        number = lib.korvane_last_error_errno()
        if number:
            return OSError(number, message, filename)
        return IndexFileError(message, filename)  # not a regular file
    if code in (NOT_AN_INDEX, INCOMPATIBLE):
        return IndexFileError(message, filename)
    if code == CORRUPT:
        offset = lib.korvane_last_error_offset()
        return CorruptIndexError(message, filename, None if offset < 0 else offset)
    # THREAD, INTERNAL, and a code newer than this package.
    return RuntimeError(f"korvane: {message}")
