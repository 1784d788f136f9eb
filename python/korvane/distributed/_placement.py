"""Which shard holds an id: mix64(id) % shards, the same in every process."""

from __future__ import annotations

from typing import Any, Union

import numpy as np

from .. import _validate

_MIX1 = np.uint64(0xBF58476D1CE4E5B9)
_MIX2 = np.uint64(0x94D049BB133111EB)


def mix64(ids: Any) -> Union[int, np.ndarray]:
    """The SplitMix64 finaliser of each id, as a uint64 array (or int for an int)."""
    if isinstance(ids, (int, np.integer)) and not isinstance(ids, (bool, np.bool_)):
        return int(mix64(np.array([_validate.identifier(ids)], dtype=np.uint64))[0])
    z = np.array(_validate.ids(ids, "ids"), dtype=np.uint64, copy=True)
    z ^= z >> np.uint64(30)
    z *= _MIX1
    z ^= z >> np.uint64(27)
    z *= _MIX2
    z ^= z >> np.uint64(31)
    return z


def shard_of(ids: Any, shards: int) -> np.ndarray:
    """The shard of each id among `shards`: mix64(id) % shards, as an intp array."""
    shards = _validate.count(shards, "shards", 1)
    return (mix64(ids) % np.uint64(shards)).astype(np.intp)


def routed(ids: np.ndarray, shards: int) -> dict:
    """{shard: positions of its ids in `ids`, in input order}, for the
    shards that get any."""
    owner = shard_of(ids, shards)
    order = np.argsort(owner, kind="stable")
    bounds = np.searchsorted(owner[order], np.arange(shards + 1))
    return {s: order[bounds[s]:bounds[s + 1]] for s in range(shards)
            if bounds[s + 1] > bounds[s]}
