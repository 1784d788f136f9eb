"""The tasks that run on the workers, and the registry of the shards each
worker holds.

Each worker keeps its shards in a registry of its own, keyed by the
ShardedIndex's token and the shard number. The functions below are the
tasks that the client pins to the shard's worker."""

from __future__ import annotations

import errno
import hashlib
import os
import threading
import weakref
from typing import Any, Dict, Optional, Tuple

import distributed
import numpy as np

from .._index import DIM, Index
from ._errors import ShardFileError, ShardNotResident
from ._files import NotRegularFile, descriptor_path, open_regular
from ._manifest import TRAILER_BYTES
from ._placement import shard_of

_registry_lock = threading.Lock()
_registries: "weakref.WeakKeyDictionary[Any, Dict[Tuple[str, int], Index]]" = \
    weakref.WeakKeyDictionary()  # Worker -> {(token, shard): Index}
_HASH_BLOCK = 1 << 20


def _registry() -> Dict[Tuple[str, int], Index]:
    worker = distributed.get_worker()
    with _registry_lock:
        return _registries.setdefault(worker, {})


def _held(token: str, shard: int) -> Index:
    index = _registry().get((token, shard))
    if index is None:
        raise ShardNotResident(shard, distributed.get_worker().address)
    return index


def _install(token: str, shard: int, index: Index) -> str:
    registry = _registry()
    with _registry_lock:
        old = registry.get((token, shard))
        registry[(token, shard)] = index
    if old is not None:
        old.close()
    return distributed.get_worker().address


def _threads(threads: Optional[int]) -> int:
    return distributed.get_worker().state.nthreads if threads is None else threads


def create(token: str, shard: int, ef_construction: int, seed: int, store: str,
           rotation: str, centre: Optional[np.ndarray] = None,
           metric: str = "inner_product", dim: int = DIM) -> str:
    # The client decides the centre for every shard: a shard never learns
    # one of its own.
    return _install(token, shard, Index(ef_construction, seed, store=store, rotation=rotation,
                                        centre=centre, metric=metric, dim=dim))



def drop(token: str, shard: int) -> None:
    registry = _registry()
    with _registry_lock:
        index = registry.pop((token, shard), None)
    if index is not None:
        index.close()


def count(token: str, shard: int) -> int:
    return len(_held(token, shard))


def live(token: str, shard: int, ids: np.ndarray) -> np.ndarray:
    """The ids of `ids` (distinct) that are live in the shard, in their order."""
    index = _held(token, shard)
    if ids.size >= len(index):
        # At least as many ids to check as the shard holds: one pass over its own.
        return ids[np.isin(ids, index.ids(), assume_unique=True)]
    return ids[np.fromiter((id_ in index for id_ in ids.tolist()), dtype=bool, count=ids.size)]


def add(token: str, shard: int, ids: np.ndarray, start: int, stop: int, vectors: np.ndarray,
        threads: Optional[int], after: Any = None) -> int:
    # `after` is the shard's previous add task: chunks go in in order. A
    # transfer may leave the chunk misaligned; add() then aligns a copy.
    _held(token, shard).add(ids[start:stop], vectors, threads=_threads(threads))
    return stop - start


def remove(token: str, shard: int, ids: np.ndarray) -> int:
    return _held(token, shard).remove(ids)


def compact(token: str, shard: int, threads: Optional[int]) -> int:
    return _held(token, shard).compact(threads=_threads(threads))


def search(token: str, shard: int, queries: np.ndarray, k: int, m: int,
           threads: Optional[int]) -> Any:
    return _held(token, shard).search(queries, k=k, m=m, threads=_threads(threads),
                                      return_counts=True)


def search_filtered(token: str, shard: int, queries: np.ndarray, allowed: np.ndarray,
                    k: int, exact: Optional[bool] = None, m: Optional[int] = None) -> Any:
    return _held(token, shard).search_filtered(queries, allowed, k=k, threads=_threads(None),
                                               return_counts=True, exact=exact, m=m)


def _trailer(fd: int, size: int) -> str:
    return os.pread(fd, TRAILER_BYTES, max(0, size - TRAILER_BYTES)).hex()


def save(token: str, shard: int, path: str) -> Dict[str, Any]:
    """Saves the shard to `path`; returns its manifest entry. The file's own
    checksum trailer identifies its contents, so only its last bytes are
    read back, never the whole file."""
    index = _held(token, shard)
    index.save(path)
    with open_regular(path) as fd:
        size = os.fstat(fd).st_size
        entry = {"bytes": size, "trailer": _trailer(fd, size), "vectors": len(index)}
    rotation = getattr(index, "rotation", None)
    if rotation is not None:  # a library that tells its rotation kind
        entry["rotation"] = rotation
    return entry


def _blake2b(fd: int) -> str:
    h = hashlib.blake2b(digest_size=32)
    offset = 0
    while block := os.pread(fd, _HASH_BLOCK, offset):
        h.update(block)
        offset += len(block)
    return h.hexdigest()


def _checked_index(shard: int, path: str, entry: Dict[str, Any], shards: int,
                   store: str, rotation: str = "dense",
                   centre: Optional[np.ndarray] = None,
                   metric: str = "inner_product", dim: int = DIM) -> Index:
    """The shard file at `path` loaded, once it agrees with its manifest
    entry and the manifest: a regular file (never blocking on a FIFO or a
    device) of the recorded size and checksum, of the manifest's store,
    rotation, centre, metric and dimension, holding the recorded number of vectors, all of them ids that route to
    this shard. Raises ShardFileError naming the file otherwise."""
    def refuse(why: str, code: Optional[int] = None) -> ShardFileError:
        return ShardFileError(f"shard {shard} file {path!r} {why}", path, shard, code)

    try:
        with open_regular(path) as fd:
            size = os.fstat(fd).st_size
            if size != entry["bytes"]:
                raise refuse(f"has {size} bytes, the manifest says {entry['bytes']}")
            if "blake2b" in entry:  # a manifest of version 1
                if _blake2b(fd) != entry["blake2b"]:
                    raise refuse("is damaged: its blake2b checksum differs from the manifest's")
            elif _trailer(fd, size) != entry["trailer"]:
                raise refuse("is not the file the manifest names: its checksum trailer differs")
            try:
                # Through the descriptor: the file checked is the file loaded.
                index = Index.load(descriptor_path(fd, path))
            except OSError as err:
                raise refuse(f"is not a readable korvane index ({err.strerror or err})",
                             err.errno) from None
    except FileNotFoundError:
        raise refuse("is missing", errno.ENOENT) from None
    except NotRegularFile as err:
        raise refuse(err.strerror) from None
    except OSError as err:
        if isinstance(err, ShardFileError):
            raise
        raise refuse(f"cannot be read: {err.strerror or err}", err.errno) from None
    try:
        if len(index) != entry["vectors"]:
            raise refuse(f"holds {len(index)} vectors, the manifest says {entry['vectors']}")
        if index.store != store:
            raise refuse(f"holds the store {index.store!r}, the manifest says {store!r}")
        held = getattr(index, "rotation", None)
        if "rotation" in entry and held is not None and held != entry["rotation"]:
            raise refuse(f"holds the rotation {held!r}, the manifest says "
                         f"{entry['rotation']!r}")
        if index.rotation != rotation:
            raise refuse(f"has the rotation {index.rotation!r}, the manifest says {rotation!r}")
        if index.metric != metric:
            raise refuse(f"has the metric {index.metric!r}, the manifest says {metric!r}")
        if index.dim != dim:
            raise refuse(f"holds vectors of {index.dim} components, the manifest says {dim}")
        held_centre = index.centre
        if (held_centre is None) != (centre is None) or (
                centre is not None and not np.array_equal(held_centre, centre)):
            raise refuse("has a centre other than the manifest's" if held_centre is not None
                         else "has no centre, the manifest names one")
        ids = index.ids()
        owners = shard_of(ids, shards)
        stray = np.flatnonzero(owners != shard)
        if stray.size:
            raise refuse(f"holds id {int(ids[stray[0]])}, which belongs to shard "
                         f"{int(owners[stray[0]])} of {shards}")
    except BaseException:
        index.close()
        raise
    return index


def load(token: str, shard: int, path: str, entry: Dict[str, Any], shards: int,
         store: str, rotation: str = "dense", centre: Optional[np.ndarray] = None,
         metric: str = "inner_product", dim: int = DIM) -> str:
    """Loads the shard file at `path` after checking it (see _checked_index)."""
    return _install(token, shard, _checked_index(shard, path, entry, shards, store, rotation,
                                                 centre, metric, dim))
