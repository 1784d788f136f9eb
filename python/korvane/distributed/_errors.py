"""The exceptions and the warning of the sharded index."""

from __future__ import annotations

from typing import Any, Iterable, Optional


class ShardUnavailableError(RuntimeError):
    """Shards that a call needs are not held by any live worker.

    `shards` is the tuple of their numbers; `recoverable` tells whether a
    save exists from which the next call restores them."""

    def __init__(self, message: str, shards: Iterable[int], recoverable: bool) -> None:
        super().__init__(message)
        self.shards = tuple(shards)
        self.recoverable = recoverable


class ShardsRestoredWarning(UserWarning):
    """Shards were reloaded from the last save after their worker was lost;
    their changes since that save are gone. `shards` names them."""

    def __init__(self, message: str, shards: Iterable[int]) -> None:
        super().__init__(message)
        self.shards = tuple(shards)


class ShardFileError(OSError):
    """A shard file named by a manifest is missing, is not a regular file,
    differs from the manifest in size, checksum, vector count, store or
    ids, or is not a readable korvane index. `filename` is its path,
    `shard` its number."""

    def __init__(self, message: str, filename: Optional[str] = None,
                 shard: Optional[int] = None, code: Optional[int] = None) -> None:
        super().__init__(code, message, filename)
        self.shard = shard

    def __str__(self) -> str:
        return self.strerror

    def __reduce__(self) -> Any:  # raised on a worker, re-raised on the client
        return (type(self), (self.strerror, self.filename, self.shard, self.errno))


class ManifestError(OSError):
    """A manifest that is missing, unreadable, not a regular file, not one
    this version writes, or inconsistent with itself."""

    def __init__(self, message: str, filename: Optional[str] = None,
                 code: Optional[int] = None) -> None:
        super().__init__(code, message, filename)

    def __str__(self) -> str:
        return self.strerror

    def __reduce__(self) -> Any:
        return (type(self), (self.strerror, self.filename, self.errno))


class ShardNotResident(LookupError):
    """Raised on a worker that holds no such shard: the task ran on a worker
    that replaced the one holding it."""

    def __init__(self, shard: int, address: str) -> None:
        super().__init__(shard, address)
        self.shard = shard
        self.address = address

    def __str__(self) -> str:
        return f"shard {self.shard} is not held by worker {self.address}"


def names(shards: Iterable[int]) -> str:
    """"shard 3" or "shards 1, 4"."""
    shards = sorted(shards)
    return ("shard " if len(shards) == 1 else "shards ") + ", ".join(map(str, shards))
