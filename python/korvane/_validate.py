"""Checking and shaping the arguments of korvane.Index and
korvane.distributed.ShardedIndex, written once for both.

Vectors and queries: any real array-like (numpy arrays of any real dtype,
byte order and memory layout, nested lists and tuples, objects with
__array__) of shape (dim,) or (n, dim), dim the index's dimension (3072
unless chosen otherwise). The library reads float32 in C
order, so anything else is converted, which copies it; a float32 array in
native byte order, C-contiguous and aligned is passed on as it is.

Ids: any integer array-like (numpy integer arrays of any width and
signedness, sequences of Python or numpy integers) with every value in
[0, 2**64 - 1]; converted to uint64 unless they are uint64 in C order.

Errors: a value of the wrong kind (complex, boolean, string, object,
float ids, ...) raises TypeError; a value of the right kind but the wrong
shape or range raises ValueError.
"""

from __future__ import annotations

import ctypes
import operator
import os
from typing import Any, Optional, Tuple

import numpy as np

DIM = 3072
F32 = np.dtype(np.float32)
U64 = np.dtype(np.uint64)
SIZE = np.dtype(np.uintp)  # size_t on every platform the library runs on
MAX_ID = (1 << 64) - 1
MAX_SIZE = (1 << (8 * ctypes.sizeof(ctypes.c_size_t))) - 1

# numpy dtype kinds that hold real numbers: floating, signed, unsigned.
_REAL_KINDS = "fiu"
_INTEGER_KINDS = "iu"
_KIND_NAMES = {"b": "booleans", "c": "complex numbers", "O": "Python objects",
               "U": "strings", "S": "bytes", "V": "records", "M": "dates", "m": "time spans"}


def _kind_name(dtype: np.dtype) -> str:
    return _KIND_NAMES.get(dtype.kind, str(dtype))


def _is_ready(a: Any) -> bool:
    """Whether the library can read `a` in place: a float32 ndarray in native
    byte order, C-contiguous and aligned."""
    return (isinstance(a, np.ndarray) and a.dtype == F32 and a.flags.c_contiguous
            and a.flags.aligned)


def vectors(value: Any, name: str = "vectors", dim: int = DIM) -> np.ndarray:
    """`value` as a float32 C-ordered array of shape (dim,) or (n, dim):
    the very object when it already is one, else a converted copy. Raises
    TypeError for an array-like of anything but real numbers, ValueError
    for another shape (naming both lengths when a vector has another)."""
    if _is_ready(value):
        a = value
    else:
        if isinstance(value, (str, bytes)):
            raise TypeError(f"{name} must be an array of real numbers, not {type(value).__name__}")
        try:
            a = np.asarray(value)
        except (ValueError, TypeError) as err:  # ragged nesting, say
            raise ValueError(f"{name} must be an array of shape ({dim},) or (n, {dim}): "
                             f"{err}") from None
        if a.dtype.kind not in _REAL_KINDS:
            raise TypeError(f"{name} must hold real numbers, not {_kind_name(a.dtype)} "
                            f"(dtype {a.dtype})")
    if a.ndim not in (1, 2):
        raise ValueError(f"{name} must have shape ({dim},) or (n, {dim}), not {a.shape}")
    if a.shape[-1] != dim:
        raise ValueError(f"{name} must have {dim} components per vector (the index's "
                         f"dimension), not {a.shape[-1]}")
    if _is_ready(a):
        return a
    # Casts (with the rounding of float64 to float32, and values past its
    # range becoming infinite, as numpy casts), swaps the byte order, lays
    # the rows out in C order and aligns them, copying once.
    with np.errstate(over="ignore"):
        return np.require(a, dtype=F32, requirements=("C_CONTIGUOUS", "ALIGNED"))


def queries(value: Any, name: str = "queries", dim: int = DIM) -> Tuple[np.ndarray, bool]:
    """(queries as a batch of shape (n, dim), whether one query was given)."""
    a = vectors(value, name, dim)
    return (a.reshape(1, dim), True) if a.ndim == 1 else (a, False)


def identifier(value: Any, name: str = "id") -> int:
    """One id as an int in [0, 2**64 - 1], else ValueError."""
    if isinstance(value, (bool, np.bool_)):
        raise ValueError(f"{name} must be an integer, not a bool")
    try:
        value = operator.index(value)
    except TypeError:
        raise ValueError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not 0 <= value <= MAX_ID:
        raise ValueError(f"{name} must be in [0, 2**64 - 1], not {value}")
    return value


def ids(value: Any, name: str = "ids") -> np.ndarray:
    """A one-dimensional C-ordered uint64 array of the ids: `value` itself
    when it is one, else a converted copy. Raises TypeError for anything
    but integers, ValueError for another shape or an id out of range."""
    if isinstance(value, np.ndarray) and value.dtype == U64 and value.ndim == 1:
        return np.ascontiguousarray(value)
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{name} must be a sequence of integers, not {type(value).__name__}")
    if not is_collection(value):
        raise ValueError(f"{name} must be a sequence of ids, not one {type(value).__name__}")
    if isinstance(value, np.ndarray) and value.dtype.kind == "O":
        if value.ndim != 1:
            raise ValueError(f"{name} must be one-dimensional, not of shape {value.shape}")
        value = value.tolist()  # Python ints, checked one by one below
    if not isinstance(value, np.ndarray) and not hasattr(value, "__array__"):
        # A Python sequence: each element on its own, so that ints beyond
        # what one numpy dtype holds are checked exactly, not rounded.
        try:
            items = list(value)
        except TypeError:
            raise TypeError(f"{name} must be a sequence of integers, not "
                            f"{type(value).__name__}") from None
        values = []
        for item in items:
            if isinstance(item, (bool, np.bool_)):
                raise TypeError(f"{name} must hold integers, not booleans")
            try:
                item = operator.index(item)
            except TypeError:
                raise TypeError(f"{name} must hold integers, not "
                                f"{type(item).__name__}") from None
            if not 0 <= item <= MAX_ID:
                raise ValueError(f"{name} must be in [0, 2**64 - 1], not {item}")
            values.append(item)
        return np.array(values, dtype=U64)
    a = np.asarray(value)
    if a.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, not of shape {a.shape}")
    if a.size == 0 and a.dtype.kind in _REAL_KINDS:
        return np.empty(0, dtype=U64)
    if a.dtype.kind not in _INTEGER_KINDS:
        raise TypeError(f"{name} must hold integers, not {_kind_name(a.dtype)} (dtype {a.dtype})")
    if a.dtype.kind == "i" and a.min() < 0:
        raise ValueError(f"{name} must not be negative (found {int(a.min())})")
    return np.require(a, dtype=U64, requirements=("C_CONTIGUOUS", "ALIGNED"))


def is_collection(value: Any) -> bool:
    """Whether `value` holds several ids rather than being one."""
    if isinstance(value, np.ndarray):
        return value.ndim != 0
    try:
        operator.index(value)
    except TypeError:
        return not isinstance(value, (str, bytes, float))
    return False


def one_or_many_ids(value: Any, name: str = "ids") -> np.ndarray:
    """One id or a collection of them, as a uint64 array."""
    if is_collection(value) or isinstance(value, (str, bytes)):
        return ids(value, name)
    return np.array([identifier(value, name)], dtype=U64)


def first_repeat(batch: np.ndarray) -> Optional[Tuple[int, int]]:
    """(id, position) of the first entry of `batch` whose id occurred
    before it, or None when the ids are distinct."""
    if batch.size < 2:
        return None
    _, first = np.unique(batch, return_index=True)
    if first.size == batch.size:
        return None
    repeated = np.ones(batch.size, dtype=bool)
    repeated[first] = False
    position = int(np.flatnonzero(repeated)[0])
    return int(batch[position]), position


def add_arguments(ids_: Any, vectors_: Any, dim: int = DIM) -> Tuple[np.ndarray, np.ndarray, bool]:
    """(ids of shape (n,), vectors of shape (n, dim), whether one vector
    with one int id was given) for an add(ids, vectors) call."""
    if isinstance(ids_, np.ndarray) and ids_.dtype.kind == "f" and (
            ids_.ndim == 2 or (ids_.shape == (dim,) and dim > 1)):
        raise ValueError(f"add(ids, vectors) takes the ids first: the ids argument is a "
                         f"float array of shape {ids_.shape}, which looks like the vectors "
                         "(were the two swapped?)")
    a = vectors(vectors_, "vectors", dim)
    if a.ndim == 1:
        if is_collection(ids_):
            raise ValueError(f"one vector of shape ({dim},) takes one integer id; "
                             f"pass vectors of shape (n, {dim}) for a batch")
        return np.array([identifier(ids_)], dtype=U64), a.reshape(1, dim), True
    batch = ids(ids_, "ids")
    if batch.shape[0] != a.shape[0]:
        raise ValueError(f"{batch.shape[0]} ids for {a.shape[0]} vectors")
    return batch, a, False


def count(value: Any, name: str, minimum: int, maximum: int = MAX_SIZE) -> int:
    """`value` as an int in [minimum, maximum] (by default, what a size_t
    holds: ctypes would silently wrap a larger one), else ValueError."""
    if isinstance(value, (bool, np.bool_)):
        raise ValueError(f"{name} must be an integer, not a bool")
    try:
        value = operator.index(value)
    except TypeError:
        raise ValueError(f"{name} must be an integer, not {type(value).__name__}") from None
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, not {value}")
    if value > maximum:
        raise ValueError(f"{name} must be at most {maximum}, not {value}")
    return value


# KORVANE_FILTER_AUTO, _SCAN and _GRAPH by the `exact` of search_filtered().
_FILTER_STRATEGIES = {None: 0, True: 1, False: 2}


def filter_strategy(exact: Any) -> int:
    """The strategy code of search_filtered()'s `exact`: None, True or False."""
    if exact is None or isinstance(exact, (bool, np.bool_)):
        return _FILTER_STRATEGIES[None if exact is None else bool(exact)]
    raise ValueError(f"exact must be None, True or False, not {exact!r}")


def encoded_path(path: Any) -> bytes:
    """`path` (str, bytes or os.PathLike) as the bytes the library opens."""
    raw = os.fsencode(path)
    if b"\0" in raw:
        raise ValueError("path must not contain a NUL byte")
    return raw
