"""Opening the files of a saved sharded index without ever blocking on one
that is not a regular file.

A FIFO blocks open() until a writer comes and a character device such as
/dev/zero never ends, so every file is opened with O_NONBLOCK (which
changes nothing for a regular file) and refused by fstat() unless it is a
regular file, before a byte is read: as libkorvane opens index files."""

from __future__ import annotations

import contextlib
import errno
import os
import stat
from typing import Iterator


class NotRegularFile(OSError):
    """The path names a directory, FIFO, device or socket."""

    def __init__(self, path: str, mode: int) -> None:
        super().__init__(None, f"is not a regular file (it is {_kind(mode)})", path)


def _kind(mode: int) -> str:
    for test, name in ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
                       (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return name
    return f"of mode {mode:o}"


@contextlib.contextmanager
def open_regular(path: str) -> Iterator[int]:
    """A read-only descriptor of the regular file at `path`, closed on leaving.
    Raises OSError (FileNotFoundError, ...) when it cannot be opened,
    NotRegularFile when it is no regular file."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as err:
        if err.errno == errno.ENXIO:  # a socket, or a FIFO's peer: not a file at all
            raise NotRegularFile(path, os.stat(path).st_mode) from None
        raise
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise NotRegularFile(path, mode)
        yield fd
    finally:
        os.close(fd)


def read_all(fd: int, limit: int) -> bytes:
    """The bytes of the open file `fd` from its start, at most `limit` of
    them; raises ValueError for a longer file."""
    size = os.fstat(fd).st_size
    if size > limit:
        raise ValueError(f"{size} bytes, more than the {limit} this reader takes")
    chunks = []
    offset = 0
    while True:
        chunk = os.pread(fd, 1 << 20, offset)
        if not chunk:
            break
        chunks.append(chunk)
        offset += len(chunk)
        if offset > limit:
            raise ValueError(f"more than the {limit} bytes this reader takes")
    return b"".join(chunks)


def descriptor_path(fd: int, path: str) -> str:
    """A path that opens the very file `fd` is open on (so that nothing can
    swap another in between a check and a load), or `path` where the
    system has no /proc."""
    proc = f"/proc/self/fd/{fd}"
    return proc if os.path.exists(proc) else path
