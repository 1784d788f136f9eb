"""The Index class: a thin ctypes layer over one korvane index handle."""

from __future__ import annotations

import contextlib
import ctypes
import os
import threading
from typing import Any, Dict, Iterator, List, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _native, _validate
# The exceptions, also under their former home.
from ._errors import CorruptIndexError, DuplicateIdError, IndexFileError  # noqa: F401
from ._errors import failure

DIM = _native.DIM
#: Largest number of results one single-query search returns from a context.
MAX_K_SINGLE = 256
#: Id written into the unused entries of a batch result row.
MISSING_ID = np.iinfo(np.uint64).max
#: Score written into the unused entries of a batch result row.
MISSING_SCORE = np.float32(-np.inf)

_F32 = _validate.F32
_U64 = _validate.U64
_SIZE = _validate.SIZE
_MAX_SIZE = _validate.MAX_SIZE
#: The rerank stores Index(store=...) takes and Index.store names.
STORES = ("sq8", "fp32", "none")
# Their KORVANE_STORE_* values.
_STORE_CODES = {"none": 0, "fp32": 1, "sq8": 2}
_STORE_NAMES = {code: name for name, code in _STORE_CODES.items()}
#: The rotations Index(rotation=...) takes and Index.rotation names.
ROTATIONS = ("structured", "dense")
# Their KORVANE_ROTATION_* values.
_ROTATION_CODES = {"dense": 0, "structured": 1}
_ROTATION_NAMES = {code: name for name, code in _ROTATION_CODES.items()}
#: The metrics Index(metric=...) takes and Index.metric names.
METRICS = ("inner_product", "cosine", "l2")
# Their KORVANE_METRIC_* values.
_METRIC_CODES = {"inner_product": 0, "cosine": 1, "l2": 2}
#: The largest dimension an index takes.
MAX_DIM = 16384
_METRIC_NAMES = {code: name for name, code in _METRIC_CODES.items()}
#: The rotation of a new Index when none is asked for.
DEFAULT_ROTATION = "structured"
# KORVANE_CENTRE_* values.
_CENTRE_NONE, _CENTRE_LEARN, _CENTRE_GIVEN = 0, 1, 2
#: The breadth m a search uses when none is given is max(DEFAULT_M, k).
DEFAULT_M = 64
# Idle contexts kept per breadth m; more than this many threads searching
# with one m at once make (and then drop) extra contexts.
_POOL_LIMIT = 8

#: What the vector arguments take: any real array-like (see Index).
ArrayLike = npt.ArrayLike
#: What a path argument takes.
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
#: One id, or a collection of them.
Ids = Union[int, npt.ArrayLike]


def centre_argument(centre: Union[None, str, ArrayLike], dim: int = DIM
                    ) -> Tuple[Optional[np.ndarray], bool]:
    """What Index(centre=...) asks for: (the given centre as a float32
    array of shape (dim,), or None; whether the centre is to be learnt).
    Raises ValueError for another word or shape (and a non-finite centre),
    TypeError for a centre that is not real numbers."""
    if isinstance(centre, str):
        if centre != "learn":
            raise ValueError(f"centre must be None, \"learn\" or a vector, not {centre!r}")
        return None, True
    if centre is None:
        return None, False
    given = _validate.vectors(centre, "centre", dim)
    if given.ndim != 1:
        raise ValueError(f"centre must have shape ({dim},), not {given.shape}")
    if not np.isfinite(given).all():
        raise ValueError("centre has a NaN or infinite component")
    return given, False


def mean_of(vectors: np.ndarray, metric: str = "inner_product") -> Optional[np.ndarray]:
    """The centre an Index of `metric` learns from `vectors` (shape (n,
    dim), float32): the mean of its finite rows (at unit length for
    cosine) as the library takes it, or None when no row is finite."""
    with Index(centre=None, metric=metric, dim=vectors.shape[-1]) as scratch:
        try:
            scratch.train(vectors)
        except ValueError:
            return None
        return scratch.centre


class _ReadWriteLock:
    """Many readers or one writer, the writer first. Searches, len(),
    save() and updates (adding, removing, under their own mutex besides)
    read; compacting and closing write, so a Python program cannot free or
    renumber a handle under a running search. A writer that is
    waiting stops new readers, so threads that keep searching cannot hold
    compact() or close() off for ever. Not reentrant: a thread holding
    the lock must not take it again (a read taken inside a read would wait
    for a writer that waits for the outer read)."""

    def __init__(self) -> None:
        self._mutex = threading.Lock()
        self._cond = threading.Condition(self._mutex)
        self._readers = 0
        self._writing = False
        self._writers_waiting = 0

    def acquire_read(self) -> None:
        # The plain lock, not the condition, as the context manager: a
        # search takes this twice per call, and Condition.__enter__ is a
        # Python-level call around the same lock.
        with self._mutex:
            while self._writing or self._writers_waiting:
                self._cond.wait()
            self._readers += 1

    def release_read(self) -> None:
        with self._mutex:
            self._readers -= 1
            # Only writers wait for the readers to leave (readers wait for
            # writers, and are woken by them), so no one else need be woken.
            if self._readers == 0 and self._writers_waiting:
                self._cond.notify_all()

    @contextlib.contextmanager
    def reading(self) -> Iterator[None]:
        self.acquire_read()
        try:
            yield
        finally:
            self.release_read()

    @contextlib.contextmanager
    def writing(self) -> Iterator[None]:
        with self._cond:
            self._writers_waiting += 1
            try:
                while self._writing or self._readers:
                    self._cond.wait()
            finally:
                # Taken, or interrupted: either way no longer waiting, and
                # readers held back by this writer may have to be let in.
                self._writers_waiting -= 1
                self._cond.notify_all()
            self._writing = True
        try:
            yield
        finally:
            with self._cond:
                self._writing = False
                self._cond.notify_all()


class _Context:
    """A search context and the arrays a single search writes its results
    into, their addresses taken once. Held by one search at a time (the
    pool hands it to one thread), which copies the results out before it
    gives the context back."""

    __slots__ = ("ctx", "ids", "scores", "ids_at", "scores_at")

    def __init__(self, ctx: int, capacity: int) -> None:
        self.ctx = ctx
        self.ids = np.empty(capacity, dtype=_U64)
        self.scores = np.empty(capacity, dtype=_F32)
        self.ids_at = self.ids.ctypes.data
        self.scores_at = self.scores.ctypes.data


def _address(a: np.ndarray) -> int:
    """The address of the first element of `a`, a C-contiguous array. For a
    writable array it comes through ctypes' buffer access, a quarter of the
    time numpy's a.ctypes.data takes; a read-only one takes numpy's way."""
    if a.flags.writeable:
        try:
            return ctypes.addressof(ctypes.c_char.from_buffer(a))
        except (TypeError, ValueError, BufferError):
            pass
    return a.ctypes.data


class Index:
    """An approximate nearest-neighbour index over 3072-component vectors by
    inner product (larger scores are more similar), under caller-chosen ids
    in [0, 2**64 - 1].

    Vectors and queries are any real array-like of shape (3072,) for one or
    (n, 3072) for many: numpy arrays of any real dtype, byte order and
    layout, nested lists or tuples, objects with __array__. The library
    reads float32 in C order: a float32 numpy array that is C-contiguous,
    aligned and in native byte order is read in place, never copied;
    anything else is converted into such a copy first (float64 rounded to
    float32). Complex, boolean, string and object arrays raise TypeError; a
    wrong shape raises ValueError. Ids are any integer array-like (or one
    int); they are converted to uint64 unless they already are.

    Threads: searches, len(), stats() and save() may run at the same time
    from several threads (each takes its own search context), and beside
    one add(), remove() or train(): searches do not wait for them, and see
    a vector being added either whole or not at all (of a batch, a prefix);
    once add() or remove() returns, every search that starts afterwards
    sees its effect. Updates run one at a time. compact() and close() wait
    until they have the index to themselves, and once one waits, new
    searches and updates wait behind it. The native calls release the GIL.
    """

    def __init__(self, ef_construction: int = 64, seed: int = 0, store: str = "sq8",
                 rotation: str = DEFAULT_ROTATION,
                 centre: Union[None, str, ArrayLike] = "learn",
                 metric: str = "inner_product", dim: int = DIM) -> None:
        """Creates an empty index of vectors of `dim` components (1 to
        16384; 3072 by default). `seed` (an integer in [0, 2**64 - 1])
        fixes the random rotation; `ef_construction` is the insertion beam
        width (raised to at least 32; larger builds a better graph, more
        slowly).

        `store` is what the index keeps of every vector to rescore the best
        candidates of a search, and so what the scores are:

        - "sq8" (the default): an 8-bit copy, about 3 KiB a vector; scores
          close to the exact inner products.
        - "fp32": the full vector, 12 KiB a vector; scores are the exact
          inner products (in float32).
        - "none": nothing; results are ranked and scored by the 3-bit
          payloads, rough estimates of the inner products, and recall is
          lower.

        `rotation` is the seeded orthogonal transform every vector and
        query passes through first:

        - "structured" (the default): random signs and fast Walsh-Hadamard
          transforms, 768 bytes; created in microseconds, and a few
          microseconds per vector and per query.
        - "dense": a drawn 3072 x 3072 orthonormal matrix, 36 MiB in the
          index and in its file; creating it takes about a second, and it
          costs about a millisecond per vector and per query. Files of
          structured indexes need a korvane that knows them to load.

        `centre` is the point every vector and query is taken relative to
        before it is coded (see train()):

        - "learn" (the default): the mean of the first batch add() is
          given, when it brings 256 vectors or more to the empty index. A
          smaller first batch, or a single vector first, leaves the index
          without a centre for good; call train() first to be sure of one.
        - an array-like of shape (dim,), finite: that centre (copied).
        - None: no centre, unless train() gives one.

        `metric` is what a score measures, and so the order of results:

        - "inner_product" (the default): <q, x>, largest first.
        - "cosine": every vector and query is scaled to unit length first
          (a copy; the arrays passed are not changed), so scores are cosine
          similarities, largest first; add() refuses a vector of norm 0
          with ValueError naming its id, and a query of norm 0 scores about
          0 everywhere.
        - "l2": the squared Euclidean distance |q - x|^2, smallest first,
          computed as |q|^2 - 2<q, x> + |x|^2 with |x|^2 kept per vector.

        Every vector, query, centre and training sample has `dim`
        components; arrays of another length raise ValueError naming both.

        Raises ValueError for a bad argument (a centre with a NaN or infinite
        component among them), TypeError for a centre that is not real
        numbers, MemoryError when memory runs out."""
        ef_construction = _validate.count(ef_construction, "ef_construction", 0)
        seed = _validate.identifier(seed, "seed")
        if not isinstance(store, str) or store not in _STORE_CODES:
            raise ValueError(f"store must be one of {', '.join(map(repr, STORES))}, "
                             f"not {store!r}")
        if not isinstance(rotation, str) or rotation not in _ROTATION_CODES:
            raise ValueError(f"rotation must be one of {', '.join(map(repr, ROTATIONS))}, "
                             f"not {rotation!r}")
        dim = _validate.count(dim, "dim", 1, MAX_DIM)
        given, learns = centre_argument(centre, dim)
        if not isinstance(metric, str) or metric not in _METRIC_CODES:
            raise ValueError(f"metric must be one of {', '.join(map(repr, METRICS))}, "
                             f"not {metric!r}")
        lib = _native.library()
        options = _native.Options()
        lib.korvane_options_init(ctypes.byref(options))
        options.ef_construction = ef_construction
        options.seed = seed
        options.store = _STORE_CODES[store]
        options.rotation = _ROTATION_CODES[rotation]
        options.metric = _METRIC_CODES[metric]
        options.dimension = dim
        if given is not None:
            options.centre = _CENTRE_GIVEN
            options.centre_vector = given.ctypes.data
        else:
            options.centre = _CENTRE_LEARN if learns else _CENTRE_NONE
        handle = lib.korvane_index_create_with_options(ctypes.byref(options))
        if not handle:
            raise failure(lib, doing=" creating an index")
        self._adopt(lib, handle, seed)

    @classmethod
    def load(cls, path: PathLike) -> "Index":
        """Reads an index written by save() from `path` (str, bytes or
        os.PathLike).

        Raises, each carrying the path as `filename`: OSError with the errno
        of a failed system call (FileNotFoundError, PermissionError,
        IsADirectoryError, ...); CorruptIndexError (an OSError) for a
        damaged file, its `offset` where; IndexFileError (an OSError, errno
        None) for a FIFO, device or socket (refused without reading from
        it), or a file that is not a korvane index or was made by a library
        built with other constants. MemoryError when memory runs out. The
        library's reason code chooses the exception; its message is the
        text."""
        raw = _validate.encoded_path(path)
        lib = _native.library()
        handle = lib.korvane_index_load(raw)
        if not handle:
            raise failure(lib, path=raw)
        self = cls.__new__(cls)
        self._adopt(lib, handle, None)  # a file does not record its seed
        return self

    def _adopt(self, lib: Any, handle: int, seed: Optional[int]) -> None:
        self._lib = lib
        self._handle = handle
        self._seed = seed
        self._store = _STORE_NAMES[lib.korvane_index_store(handle)]
        self._rotation = _ROTATION_NAMES[lib.korvane_index_rotation(handle)]
        self._metric = _METRIC_NAMES[lib.korvane_index_metric(handle)]
        self._dim = lib.korvane_index_dim(handle)
        self._lock = _ReadWriteLock()
        self._update_mutex = threading.Lock()
        self._contexts: Dict[int, List[_Context]] = {}  # m -> idle contexts of breadth m

    # -- what the index is -------------------------------------------------

    @property
    def store(self) -> str:
        """The rerank store: "sq8", "fp32" or "none" (see Index()). A loaded
        index has that of its file."""
        return self._store

    @property
    def rotation(self) -> str:
        """The rotation: "structured" or "dense" (see Index()). A loaded
        index has that of its file."""
        return self._rotation

    @property
    def metric(self) -> str:
        """The metric: "inner_product", "cosine" or "l2" (see Index()). A
        loaded index has that of its file."""
        return self._metric

    @property
    def seed(self) -> Optional[int]:
        """The seed the index was created with; None for a loaded index (its
        file holds the rotation, not the seed)."""
        return self._seed

    @property
    def centre(self) -> Optional[np.ndarray]:
        """The centre every vector and query is taken relative to before it
        is coded, a float32 array of shape (dim,) (a copy), or None when the
        index has none (see Index() and train()). A loaded index has that of
        its file."""
        out = np.empty(self._dim, dtype=np.float32)
        with self._reading() as handle:
            found = self._lib.korvane_index_centre(handle, out.ctypes.data)
        return out if found == 1 else None

    @property
    def dim(self) -> int:
        """The number of components of every vector (see Index()). A
        loaded index has that of its file."""
        return self._dim

    @property
    def nbytes(self) -> int:
        """The bytes of memory the index holds (the rotation included: 36
        MiB when dense; search contexts not)."""
        with self._reading() as handle:
            return self._lib.korvane_index_memory_bytes(handle)

    # -- lifetime ---------------------------------------------------------

    def close(self) -> None:
        """Releases the index and its contexts. Closing twice does nothing;
        every other method of a closed index raises ValueError."""
        if getattr(self, "_handle", None) is None:
            return
        with self._lock.writing():
            handle, self._handle = self._handle, None
            if handle is None:
                return
            self._drop_contexts()
            self._lib.korvane_index_destroy(handle)

    @property
    def closed(self) -> bool:
        return getattr(self, "_handle", None) is None

    def __enter__(self) -> "Index":
        self._open_handle()
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()

    def __reduce__(self) -> Any:
        # A copy would share the handle and free it twice.
        raise TypeError("a korvane.Index cannot be copied or pickled; save() and load() it")

    def __repr__(self) -> str:
        if self.closed:
            return "<korvane.Index (closed)>"
        try:
            count = len(self)
        except ValueError:  # closed meanwhile
            return "<korvane.Index (closed)>"
        return (f"<korvane.Index of {count} vectors, store={self._store!r}, "
                f"rotation={self._rotation!r}, seed={self._seed}>")

    def _open_handle(self) -> int:
        handle = self._handle
        if handle is None:
            raise ValueError("operation on a closed korvane index")
        return handle

    @contextlib.contextmanager
    def _reading(self) -> Iterator[int]:
        """The handle, held for reading."""
        with self._lock.reading():
            yield self._open_handle()

    @contextlib.contextmanager
    def _writing(self) -> Iterator[int]:
        """The handle, held alone: no search, no other change (compacting,
        closing)."""
        with self._lock.writing():
            yield self._open_handle()

    @contextlib.contextmanager
    def _updating(self) -> Iterator[int]:
        """The handle, held for adding or removing: one update at a time,
        while searches go on (the library lets one writer run beside any
        number of readers); close() and compact() wait for it."""
        with self._update_mutex:
            with self._lock.reading():
                yield self._open_handle()

    # -- changing the index ----------------------------------------------

    def train(self, sample: ArrayLike) -> None:
        """Makes the mean of `sample` (an array of shape (n, dim), n >= 1,
        or one vector) the centre of this index, before anything is added.

        With a centre c, every vector x is coded as x - c, so that the
        routing codes and payloads describe what tells vectors apart rather
        than what they share: on data whose vectors point one way (text
        embeddings, all-positive features) this restores the recall of
        centred data. Scores stay the inner products of the vectors as
        given. A few hundred vectors of the data make a good sample; rows
        with a NaN or infinite component are left out of the mean.

        Array-likes are converted as add() converts vectors. Raises
        ValueError when the index already holds vectors (removed ones count),
        when no row of the sample is finite, or for a sample of another
        shape; TypeError for one of anything but real numbers; MemoryError
        when memory runs out. The centre replaces one given to Index(), and
        is kept in the files save() writes."""
        sample = _validate.vectors(sample, "sample", self._dim)
        n = 1 if sample.ndim == 1 else sample.shape[0]
        if n == 0:
            raise ValueError("train() needs at least one vector")
        with self._updating() as handle:
            code = self._lib.korvane_index_train(handle, sample.ctypes.data, n)
        if code != 0:
            raise failure(self._lib, doing=" training the centre")

    def add(self, ids: Ids, vectors: ArrayLike, threads: int = 0) -> None:
        """Adds one vector (an int id and an array-like of shape (dim,)) or
        a batch (n ids and an array-like of shape (n, dim)), the batch
        spread over `threads` worker threads (0 counts as 1; the index is
        the same for every thread count). Vectors other than C-contiguous
        float32 are converted into a float32 copy first (see Index).

        Raises DuplicateIdError (a KeyError) when an id is live or occurs
        twice in the batch; nothing is inserted then, and the error's `id`
        and `position` name the first such id and its place in the batch.
        Raises MemoryError when memory runs out, RuntimeError when a worker
        thread of a batch fails to start: a single vector is then not
        added; of a batch, the vectors before the failing one stay (len()
        tells how many). Raises TypeError for vectors or ids of the wrong kind
        (complex, string, float ids ...), ValueError for malformed
        arguments, among them the vectors passed first and the ids
        second, and, with nothing inserted, for a vector of norm 0 in a
        cosine index (the message names its id)."""
        batch, rows, single = _validate.add_arguments(ids, vectors, self._dim)
        threads = _validate.count(threads, "threads", 0)
        if single:
            with self._updating() as handle:
                code = self._lib.korvane_index_add(handle, int(batch[0]), rows.ctypes.data)
            if code != 0:
                raise failure(self._lib)
            return
        n = rows.shape[0]
        if n == 0:
            return
        with self._updating() as handle:
            before = self._lib.korvane_index_len(handle)
            code = self._lib.korvane_index_add_batch(
                handle, batch.ctypes.data, rows.ctypes.data, n, threads)
            added = self._lib.korvane_index_len(handle) - before
        if code != 0:
            raise failure(self._lib, doing="; nothing was inserted" if added == 0 else
                          f" after adding {added} of {n} vectors")

    def remove(self, ids: Ids) -> int:
        """Deletes the vectors with these ids: one int, or a sequence or
        integer array of them. All or nothing: when an id is not live (never
        added, already removed) or occurs twice, raises KeyError naming the
        first such id and removes none. Returns the number removed (1 for
        one id). Raises MemoryError when memory runs out: the index then
        keeps the vector of the failing id, and the ids before it are
        removed (the message tells how many)."""
        batch = _validate.one_or_many_ids(ids)
        repeat = _validate.first_repeat(batch)
        if repeat is not None:
            raise KeyError(repeat[0])
        with self._updating() as handle:
            for id_ in batch.tolist():
                if not self._lib.korvane_index_contains(handle, id_):
                    raise KeyError(id_)
            for done, id_ in enumerate(batch.tolist()):
                if self._lib.korvane_index_remove(handle, id_) != 0:
                    raise failure(self._lib, id=id_, doing=f" removing id {id_}, after "
                                  f"removing {done} of {batch.size}")
        return int(batch.size)

    def compact(self, threads: int = 0) -> int:
        """Drops the records of every removed vector (its payload, rerank
        copy and graph node), so that memory, the saved file and search work
        follow the live vectors again; the graph is reconnected around them.
        The live vectors keep their ids and scores. Runs on `threads` worker
        threads (0 counts as 1); the result is the same for every count.
        Returns the number of records dropped (0 when nothing was removed:
        the index is then unchanged). Raises MemoryError when memory runs
        out or a thread fails to start: the index is then unchanged."""
        threads = _validate.count(threads, "threads", 0)
        with self._writing() as handle:
            dropped = self._stats(handle).removed_count
            code = self._lib.korvane_index_compact(handle, threads)
            if code == 0:
                # Contexts made before are sized for the larger index.
                self._drop_contexts()
        if code != 0:
            raise MemoryError(f"korvane: {last_message(self._lib)} compacting the index")
        return int(dropped)

    def _stats(self, handle: int) -> Any:
        out = _native.Stats(size=ctypes.sizeof(_native.Stats))
        if self._lib.korvane_index_stats(handle, ctypes.byref(out)) != 0:
            raise RuntimeError(f"korvane: {last_message(self._lib)}")
        return out

    def stats(self) -> Dict[str, int]:
        """Figures of the index, as a dict: "live" vectors, stored "records"
        (removed ones included), "removed" records still held and the
        "removed_bytes" they take (what compact() would drop), "nbytes" (the
        memory the index holds) and graph "layers"."""
        with self._reading() as handle:
            s = self._stats(handle)
        return {"live": s.live_count, "records": s.record_count, "removed": s.removed_count,
                "removed_bytes": s.removed_bytes, "nbytes": s.memory_bytes,
                "layers": s.layer_count}

    def __contains__(self, id: object) -> bool:
        """Whether `id` is live in the index. Anything that is not an integer
        in [0, 2**64 - 1] is not."""
        try:
            id_ = _validate.identifier(id)
        except ValueError:
            return False
        with self._reading() as handle:
            return bool(self._lib.korvane_index_contains(handle, id_))

    def ids(self) -> np.ndarray:
        """The live ids, in the order they were added, as a uint64 array."""
        with self._reading() as handle:
            count = self._lib.korvane_index_ids(handle, None, 0)
            out = np.empty(count, dtype=_U64)
            if count:
                self._lib.korvane_index_ids(handle, out.ctypes.data, count)
        return out

    def __len__(self) -> int:
        """The number of live vectors (added and not removed)."""
        with self._reading() as handle:
            return self._lib.korvane_index_len(handle)

    # -- searching --------------------------------------------------------

    def _drop_contexts(self) -> None:
        # Called with the handle held alone after a compaction: contexts made
        # before are sized for the larger index. (After growth they grow
        # themselves on their next search.)
        for pool in self._contexts.values():
            for context in pool:
                self._lib.korvane_context_destroy(context.ctx)
        self._contexts.clear()

    def _take_context(self, handle: int, m: int) -> "_Context":
        """A search context of breadth m, from the pool or made now; the
        caller holds the read lock and gives it back with _give_context."""
        pool = self._contexts.get(m)
        if pool:
            try:
                return pool.pop()  # atomic under the GIL: no two threads get one context
            except IndexError:
                pass
        ctx = self._lib.korvane_context_create(handle, m)
        if not ctx:
            raise failure(self._lib, doing=" creating a search context")
        try:
            return _Context(ctx, min(m, MAX_K_SINGLE))
        except BaseException:
            self._lib.korvane_context_destroy(ctx)
            raise

    def _give_context(self, m: int, context: "_Context") -> None:
        pool = self._contexts.setdefault(m, [])
        if len(pool) < _POOL_LIMIT:
            pool.append(context)
        else:
            self._lib.korvane_context_destroy(context.ctx)

    @contextlib.contextmanager
    def _context(self, handle: int, m: int) -> Iterator["_Context"]:
        """A search context of breadth m, from the pool or made now, and
        given back to the pool afterwards."""
        context = self._take_context(handle, m)
        try:
            yield context
        finally:
            self._give_context(m, context)

    def search(self, queries: ArrayLike, k: int = 10, m: Optional[int] = None,
               threads: int = 0, return_counts: bool = False
               ) -> Union[Tuple[np.ndarray, np.ndarray],
                          Tuple[np.ndarray, np.ndarray, np.ndarray]]:
        """Finds the k vectors nearest to each query by the index's metric:
        the largest inner products or cosines, the smallest squared
        Euclidean distances.

        `m` is the search breadth: the number of graph candidates a search
        considers, and so also a cap on its results (a query gets at most
        min(k, m)). A larger m finds more of the true top k (better recall)
        and costs time about in proportion; 64 to 256 is typical for k = 10.
        None, the default, is max(64, k), which lets k results come back.

        The scores come best first: descending inner products or cosines,
        ascending distances for "l2"; they are as the index's store gives
        them: exact for "fp32", 8-bit approximations for "sq8", payload
        estimates for "none" (see Index()). A NaN score (from a NaN or
        infinite component) ranks after every number.

        One query of shape (dim,): returns (ids, scores), a uint64 and a
        float32 array of the found count. k above 256 is served through the
        batch path (one query, one thread).

        A batch of shape (n, dim), answered on `threads` worker threads
        (0 counts as 1): returns (ids, scores) of shape (n, k); row q holds
        counts[q] results, and the entries after them are MISSING_ID
        (2**64 - 1) and MISSING_SCORE (-inf). Since any id, 2**64 - 1
        included, may be a real one, pass return_counts=True to get
        (ids, scores, counts) with counts a uint64 array of shape (n,).

        Queries are taken as vectors are (see Index: a float32 C-contiguous
        array is read in place, anything else converted into a copy).
        Raises TypeError for queries of the wrong kind, ValueError for
        malformed queries or arguments (queries of another dimension among
        them), MemoryError when memory runs out."""
        if (type(queries) is np.ndarray and queries.ndim == 1 and type(k) is int
                and type(threads) is int and return_counts is False
                and 0 <= k <= MAX_K_SINGLE and 0 <= threads <= _MAX_SIZE
                and (m is None or type(m) is int and 1 <= m <= _MAX_SIZE)):
            # The common call, one array and plain ints: the checks below
            # made directly, for a call that takes tens of microseconds.
            return self._search_one(_validate.vectors(queries, "queries", self._dim), k,
                                    max(DEFAULT_M, k) if m is None else m)
        batch, single = _validate.queries(queries, "queries", self._dim)
        k = _validate.count(k, "k", 0)
        m = max(DEFAULT_M, k) if m is None else _validate.count(m, "m", 1)
        threads = _validate.count(threads, "threads", 0)
        if single and return_counts:
            raise ValueError("return_counts applies to a batch of queries")
        if single and k <= MAX_K_SINGLE:
            return self._search_one(batch[0], k, m)
        if single:
            ids, scores, counts = self._search_batch(batch, k, m, 1)
            found = int(counts[0])
            return ids[0, :found], scores[0, :found]
        ids, scores, counts = self._search_batch(batch, k, m, threads)
        return (ids, scores, counts) if return_counts else (ids, scores)

    def _search_one(self, query: np.ndarray, k: int, m: int) -> Tuple[np.ndarray, np.ndarray]:
        # The read lock and the context pool taken by hand rather than as
        # context managers, and the results written into the context's own
        # arrays and copied out: together a few microseconds less per call.
        lock = self._lock
        lock.acquire_read()
        try:
            handle = self._open_handle()
            context = self._take_context(handle, m)
            try:
                found = self._lib.korvane_search(handle, context.ctx, _address(query), k,
                                                 context.ids_at, context.scores_at)
                return context.ids[:found].copy(), context.scores[:found].copy()
            finally:
                self._give_context(m, context)
        finally:
            lock.release_read()

    def _search_batch(self, queries: np.ndarray, k: int, m: int, threads: int
                      ) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        n = queries.shape[0]
        ids = np.full((n, k), MISSING_ID, dtype=_U64)
        scores = np.full((n, k), MISSING_SCORE, dtype=_F32)
        counts = np.zeros(n, dtype=_SIZE)
        if n == 0 or k == 0:
            return ids, scores, counts.astype(_U64, copy=False)
        with self._reading() as handle:
            code = self._lib.korvane_search_batch(
                handle, queries.ctypes.data, n, k, m, threads,
                ids.ctypes.data, scores.ctypes.data, counts.ctypes.data)
        if code != 0:
            raise failure(self._lib, doing=" in a batch search")
        return ids, scores, counts.astype(_U64, copy=False)

    def search_filtered(self, queries: ArrayLike, allowed_ids: npt.ArrayLike, k: int = 10,
                        threads: int = 0, return_counts: bool = False,
                        exact: Optional[bool] = None, m: Optional[int] = None
                        ) -> Union[Tuple[np.ndarray, np.ndarray],
                                   Tuple[np.ndarray, np.ndarray, np.ndarray]]:
        """Finds the best matches among the live vectors whose ids are in
        `allowed_ids` (any integer array-like; unknown and removed ids are
        skipped, an id listed twice counts once) and keeps at most
        min(k, 256) per query, best first as search() orders them.

        `exact` chooses how:
          True   scores every allowed vector: the exact top k among them, at
                 a cost in proportion to their number (m is not used);
          False  walks the graph with breadth `m` (as search() does) keeping
                 allowed vectors only: approximate like search(), at most
                 min(k, m) results, at a cost that grows as the allowed share
                 of the index shrinks;
          None   (the default) takes the scan for short lists and the walk
                 for long ones: the scan up to sqrt(1.95 * m * len(index))
                 live listed ids (1,935 of 60,000 at m = 32), where the two
                 cost the same.
        m defaults to max(64, k), as in search().

        One query of shape (dim,): returns (ids, scores) of the found
        count, as search() does for one query.

        A batch of shape (n, dim), answered on `threads` worker threads
        (0 counts as 1; the results are the same for every thread count):
        returns (ids, scores) of shape (n, min(k, 256)), padded with
        MISSING_ID and MISSING_SCORE, and with return_counts=True also the
        uint64 counts, as search() does for a batch. Queries and ids are
        taken (and copied when they must be converted) as add() takes them."""
        batch, single = _validate.queries(queries, "queries", self._dim)
        allowed = _validate.ids(allowed_ids, "allowed_ids")
        k = _validate.count(k, "k", 0)
        m = max(DEFAULT_M, k) if m is None else _validate.count(m, "m", 1)
        threads = _validate.count(threads, "threads", 0)
        strategy = _validate.filter_strategy(exact)
        if single and return_counts:
            raise ValueError("return_counts applies to a batch of queries")
        width = min(k, MAX_K_SINGLE)
        n = batch.shape[0]
        ids = np.full((n, width), MISSING_ID, dtype=_U64)
        scores = np.full((n, width), MISSING_SCORE, dtype=_F32)
        counts = np.zeros(n, dtype=_SIZE)
        with self._reading() as handle:  # a closed index is refused even with nothing to search
            if n and width and allowed.size:
                self._filter_rows(handle, batch, allowed, strategy, width, m, threads, single,
                                  ids, scores, counts)
        counts = counts.astype(_U64, copy=False)
        if single:
            found = int(counts[0])
            return ids[0, :found], scores[0, :found]
        return (ids, scores, counts) if return_counts else (ids, scores)

    def _filter_rows(self, handle: int, queries: np.ndarray, allowed: np.ndarray, strategy: int,
                     width: int, m: int, threads: int, single: bool, ids: np.ndarray,
                     scores: np.ndarray, counts: np.ndarray) -> None:
        # Called with the read lock held. One filter serves every query of
        # this call and no other: a filter of ids names the vectors by their
        # places in the index, which compact() renumbers, so it is made anew
        # for each call and released before the lock is.
        lib = self._lib
        flt = lib.korvane_filter_create(handle, allowed.ctypes.data, allowed.size)
        if not flt:
            raise failure(lib, doing=" making the filter")
        try:
            if single:
                with self._context(handle, m) as context:
                    counts[0] = lib.korvane_search_filter(
                        handle, context.ctx, queries[0].ctypes.data, flt, strategy, width,
                        ids[0].ctypes.data, scores[0].ctypes.data)
                return
            code = lib.korvane_search_filter_batch(
                handle, queries.ctypes.data, queries.shape[0], flt, strategy, width, m, threads,
                ids.ctypes.data, scores.ctypes.data, counts.ctypes.data)
        finally:
            lib.korvane_filter_destroy(flt)
        if code != 0:
            raise failure(lib, doing=" in a filtered batch search")

    # -- persistence ------------------------------------------------------

    def save(self, path: PathLike) -> None:
        """Writes the index to `path` (str, bytes or os.PathLike), replacing
        any file there only once the new one is complete. On failure the
        index stays usable and any previous file at `path` intact; raises,
        carrying the path as `filename`, OSError with the errno of the
        failed system call (FileNotFoundError for a missing directory,
        PermissionError, IsADirectoryError, ...), IndexFileError (an
        OSError, errno None) when `path` is a FIFO, device or socket,
        MemoryError when memory runs out."""
        raw = _validate.encoded_path(path)
        with self._reading() as handle:
            code = self._lib.korvane_index_save(handle, raw)
        if code != 0:
            raise failure(self._lib, path=raw)
