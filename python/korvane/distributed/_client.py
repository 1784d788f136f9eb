"""ShardedIndex, the client side of the sharded index: placing shards on
workers, sending them work, merging their answers, restoring lost ones."""

from __future__ import annotations

import os
import threading
import uuid
import warnings
from typing import Any, Dict, Optional, Sequence, Set, Tuple, Union

import numpy as np

import distributed
from distributed.scheduler import KilledWorker

from .. import _validate
from .._errors import DuplicateIdError
from .._index import (DEFAULT_M, DEFAULT_ROTATION, DIM, MAX_DIM, MAX_K_SINGLE, METRICS, ROTATIONS,
                      STORES, ArrayLike, Ids, PathLike, centre_argument, mean_of)
from . import _manifest, _worker
from ._errors import (ShardFileError, ShardNotResident, ShardsRestoredWarning,
                      ShardUnavailableError, names)
from ._merge import merge, single_or_batch
from ._placement import routed

#: The fewest vectors of a first batch the client learns a centre from, as
#: korvane.Index learns one.
CENTRE_SAMPLE = 256
#: Rows of vectors sent to a shard per add task (12 KiB each as float32).
CHUNK_ROWS = 4096
# Add tasks in flight per shard: the next chunk travels while one is inserted.
_WINDOW = 2
# How often a call that is waiting on workers checks that they are alive.
_POLL_SECONDS = 0.5
# Queries up to this size travel inside the search tasks (through the
# scheduler) rather than in a scatter of their own: a round trip less.
_INLINE_BYTES = 64 << 10
# Ceiling on the transfer of finished results before liveness is checked again.
_GATHER_SECONDS = 60


def _check_threads(threads: Optional[int]) -> Optional[int]:
    return None if threads is None else _validate.count(threads, "threads", 0)


# -- the client-side index ------------------------------------------------

class ShardedIndex:
    """A korvane index over 3072-component float32 vectors split into
    `shards` korvane.Index shards held by the workers of `client`'s cluster
    (see the module's documentation for placement, files and failures).

    Methods take and return what korvane.Index takes and returns; they add
    `allow_partial` to the searches and raise ShardUnavailableError when a
    shard cannot be reached."""

    def __init__(self, client: distributed.Client, shards: int, ef_construction: int = 64,
                 seed: int = 0, store: str = "sq8",
                 workers: Optional[Sequence[str]] = None,
                 rotation: str = DEFAULT_ROTATION,
                 centre: Union[None, str, ArrayLike] = "learn",
                 metric: str = "inner_product", dim: int = DIM) -> None:
        """Creates `shards` empty shards on the workers (the given addresses,
        or every worker of the cluster), dealt out in turn. Each shard is a
        korvane.Index(ef_construction, seed, store, rotation), `store` one
        of "sq8" (the default), "fp32" and "none", `rotation` "structured"
        (the default) or "dense" (see korvane.Index). A dense shard takes
        about a second to create, the workers working in parallel.

        Every shard has the same centre (see korvane.Index): with "learn"
        (the default) the client takes the mean of the first batch add() is
        given when it has 256 vectors or more, before any shard gets one (a
        smaller first batch leaves the index without a centre for good); an
        array-like of shape (dim,) is that centre; None is none. save()
        records it in the manifest. `metric` ("inner_product", "cosine" or
        "l2") and `dim` (the number of components of every vector) are
        every shard's, as korvane.Index takes them; results are merged best
        first as the metric orders them."""
        shards = _validate.count(shards, "shards", 1)
        ef_construction = _validate.count(ef_construction, "ef_construction", 0)
        seed = _validate.identifier(seed, "seed")
        if not isinstance(store, str) or store not in STORES:
            raise ValueError(f"store must be one of {', '.join(STORES)}, not {store!r}")
        if not isinstance(rotation, str) or rotation not in ROTATIONS:
            raise ValueError(f"rotation must be one of {', '.join(ROTATIONS)}, not {rotation!r}")
        dim = _validate.count(dim, "dim", 1, MAX_DIM)
        given, learns = centre_argument(centre, dim)
        if not isinstance(metric, str) or metric not in METRICS:
            raise ValueError(f"metric must be one of {', '.join(METRICS)}, not {metric!r}")
        self._setup(client, shards, ef_construction, seed, store, rotation, given, learns, metric,
                    dim)
        where = self._deal(workers, shards)
        futures = {s: self._submit(_worker.create, s, where[s], self._token, s, ef_construction,
                                   seed, store, rotation, self._centre, metric, dim)
                   for s in range(shards)}
        self._where = dict(where)
        try:
            self._collect(futures, "creating the index")
        except BaseException:
            self._drop_all()
            raise

    def _setup(self, client: distributed.Client, shards: int, ef_construction: int, seed: int,
               store: str, rotation: str, centre: Optional[np.ndarray] = None,
               learns: bool = False, metric: str = "inner_product", dim: int = DIM) -> None:
        self._client = client
        self._metric = metric
        self._dim = dim
        self._rotation = rotation
        self._centre = None if centre is None else np.array(centre, dtype=np.float32)
        self._learns = learns       # the first add() still decides the centre
        self._shards = shards
        self._ef_construction = ef_construction
        self._seed = seed
        self._store = store
        self._token = uuid.uuid4().hex
        self._where = {}            # shard -> address of the worker holding it
        self._lost = set()          # shards found gone, not yet restored
        self._save = None           # (directory, manifest) of the last save or load
        self._lock = threading.RLock()
        self._closed = False
        self.restored_shards = ()   # restored since the last save or load
        self.missing_shards = ()    # left out of the last partial search

    # -- properties --------------------------------------------------------

    @property
    def shards(self) -> int:
        return self._shards

    @property
    def seed(self) -> int:
        return self._seed

    @property
    def ef_construction(self) -> int:
        return self._ef_construction

    @property
    def store(self) -> str:
        return self._store

    @property
    def rotation(self) -> str:
        return self._rotation

    @property
    def metric(self) -> str:
        return self._metric

    @property
    def dim(self) -> int:
        return self._dim

    @property
    def centre(self) -> Optional[np.ndarray]:
        """The centre every shard has (a float32 copy of shape (3072,)), or
        None."""
        return None if self._centre is None else self._centre.copy()

    @property
    def client(self) -> distributed.Client:
        return self._client

    def shard_workers(self) -> Dict[int, str]:
        """{shard: address of the worker holding it} as last known."""
        return dict(self._where)

    def __repr__(self) -> str:
        if self._closed:
            return "<korvane.distributed.ShardedIndex (closed)>"
        return (f"<korvane.distributed.ShardedIndex of {self._shards} shards on "
                f"{len(set(self._where.values()))} workers>")

    def __reduce__(self) -> Any:
        raise TypeError("a ShardedIndex cannot be copied or pickled; save() and load() it")

    def __enter__(self) -> "ShardedIndex":
        self._check_open()
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def close(self) -> None:
        """Frees every shard on its worker. Closing twice does nothing; every
        other method of a closed index raises ValueError."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            self._drop_all()

    def _drop_all(self):
        alive = self._alive()
        futures = {s: self._submit(_worker.drop, s, a, self._token, s)
                   for s, a in self._where.items() if a in alive}
        self._settle(futures)

    def _check_open(self):
        if self._closed:
            raise ValueError("operation on a closed ShardedIndex")

    # -- talking to workers ----------------------------------------------

    def _alive(self):
        return set(self._client.nthreads())

    def _deal(self, workers, count):
        alive = sorted(self._alive())
        if workers is not None:
            workers = list(workers)
            absent = [w for w in workers if w not in alive]
            if absent:
                raise ValueError(f"not workers of this cluster: {', '.join(map(str, absent))}")
            alive = workers
        if not alive:
            raise RuntimeError("the cluster has no workers to hold shards")
        return {s: alive[s % len(alive)] for s in range(count)}

    def _submit(self, fn, shard, address, *args, **kwargs):
        name = fn.__name__.replace("_", "-")
        return self._client.submit(fn, *args, **kwargs, key=f"korvane-{name}-{shard}-{uuid.uuid4().hex}",
                                   workers=[address], allow_other_workers=False, pure=False)

    def _put(self, address, value):
        """Sends `value` from here straight into the memory of one worker.
        Raises ShardUnavailableError when that worker has gone."""
        try:
            return self._client.scatter([value], workers=[address], direct=True, hash=False)[0]
        except Exception:
            if address in self._alive():
                raise
            lost = {s for s, a in self._where.items() if a == address}
            self._lost |= lost
            raise self._unavailable(lost, "their worker was lost") from None

    def _send(self, where, value, allow_partial):
        """`value` sent once to every worker of {shard: address}. Returns
        ({address: future, or the value itself when it is small enough to
        travel inside the tasks}, shards whose worker could not be reached)."""
        if value.nbytes <= _INLINE_BYTES:
            return {address: value for address in where.values()}, set()
        sent, lost = {}, set()
        for address in sorted(set(where.values())):
            try:
                sent[address] = self._put(address, value)
            except ShardUnavailableError as err:
                if not allow_partial:
                    raise
                lost |= set(err.shards)
        return sent, lost

    def _settle(self, futures):
        """Waits for {shard: future}. Returns (results, lost, failures): the
        results by shard, the shards whose worker went away (or no longer
        holds them), and the other exceptions by shard."""
        pending = dict(futures)
        results, lost, failures = {}, set(), {}
        while pending:
            for s, f in list(pending.items()):
                if f.status == "cancelled":
                    lost.add(s)
                    del pending[s]
                elif f.status == "error":
                    exc = f.exception()
                    if isinstance(exc, (ShardNotResident, KilledWorker)):
                        lost.add(s)
                    else:
                        failures[s] = exc
                    del pending[s]
            if not pending:
                break
            keys = list(pending)
            # While tasks run, wake up now and then: a task pinned to a worker
            # that died is stranded, never failed. Once all have finished,
            # give the transfer of their results time.
            running = any(pending[s].status == "pending" for s in keys)
            try:
                values = self._client.sync(
                    lambda: self._client.gather([pending[s] for s in keys], direct=True,
                                                asynchronous=True),
                    callback_timeout=_POLL_SECONDS if running else _GATHER_SECONDS)
            except Exception:
                # Still running, failed (sorted out above on the next turn),
                # or lost with its worker.
                alive = self._alive()
                for s in keys:
                    if self._where[s] not in alive:
                        pending.pop(s).cancel()
                        lost.add(s)
                continue
            results.update(zip(keys, values))
            break
        if failures:
            # An error from a shard whose worker has just died is its loss.
            alive = self._alive()
            for s in [s for s in failures if self._where[s] not in alive]:
                del failures[s]
                lost.add(s)
        return results, lost, failures

    def _collect(self, futures, doing, allow_partial=False):
        """_settle, then: a lost shard raises ShardUnavailableError (unless
        allow_partial), another failure is re-raised. Returns the results and
        the lost shards."""
        results, lost, failures = self._settle(futures)
        if lost:
            self._lost |= lost
        if failures:
            raise failures[min(failures)]
        if lost and not allow_partial:
            raise self._unavailable(lost, f"their worker was lost while {doing}")
        return results, lost

    def _unavailable(self, shards, why):
        if self._save is None:
            return ShardUnavailableError(
                f"{names(shards)} unavailable: {why}, and there is no save to recover "
                "from (save() or load() the index to make recovery possible)", shards, False)
        return ShardUnavailableError(
            f"{names(shards)} unavailable: {why}; the next call restores them from the "
            f"save in {self._save[0]!r}", shards, True)

    # -- recovery ----------------------------------------------------------

    def _dead(self, alive):
        return {s for s, a in self._where.items() if a not in alive} | self._lost

    def _ready(self, allow_partial=False):
        """Restores shards whose worker is gone, from the last save, and warns
        about them. Returns the shards that stay missing, which only
        allow_partial accepts (ShardUnavailableError otherwise)."""
        self._check_open()
        with self._lock:
            alive = self._alive()
            dead = self._dead(alive)
            if not dead:
                return ()
            if self._save is None:
                if allow_partial:
                    return tuple(sorted(dead))
                raise self._unavailable(dead, "their worker was lost")
            restored, error = self._restore(dead, alive)
        if restored:
            warnings.warn(ShardsRestoredWarning(
                f"{names(restored)} restored from the save in {self._save[0]!r} after their "
                "worker was lost; what was added to or removed from them since that save is "
                "lost", restored), stacklevel=3)
        if error is not None:
            if allow_partial:
                return error.shards
            raise error
        return ()

    def _restore(self, dead, alive):
        """Loads the dead shards from the last save onto the live workers
        holding the fewest shards. Returns (restored shards, None or the
        ShardUnavailableError of those that could not be restored)."""
        directory, manifest = self._save
        held = {a: 0 for a in alive}
        for s, a in self._where.items():
            if s not in dead and a in held:
                held[a] += 1
        if not held:
            return (), ShardUnavailableError(
                f"{names(dead)} unavailable: their worker was lost and the cluster has no "
                "workers left", dead, True)
        for s in sorted(dead):
            address = min(held, key=lambda a: (held[a], a))
            held[address] += 1
            self._where[s] = address
        futures = self._load_tasks(directory, manifest, {s: self._where[s] for s in dead})
        _, lost, failures = self._settle(futures)
        failed = set(failures) | lost
        self._lost = (self._lost - dead) | failed
        restored = tuple(sorted(dead - failed))
        self.restored_shards = tuple(sorted(set(self.restored_shards) | set(restored)))
        if not failed:
            return restored, None
        cause = failures.get(min(failed))
        why = f"restoring them failed: {cause}" if cause else "their new worker was lost too"
        error = ShardUnavailableError(
            f"{names(failed)} unavailable: their worker was lost and {why} (the next call "
            "tries again)", failed, True)
        error.__cause__ = cause
        return restored, error

    def recover(self) -> Tuple[int, ...]:
        """Restores now any shard whose worker is gone, as the next call
        would, without the warning. Returns the restored shards; raises
        ShardUnavailableError for those that cannot be."""
        self._check_open()
        with self._lock:
            alive = self._alive()
            dead = self._dead(alive)
            if not dead:
                return ()
            if self._save is None:
                raise self._unavailable(dead, "their worker was lost")
            restored, error = self._restore(dead, alive)
        if error is not None:
            raise error
        return restored

    # -- changing the index ----------------------------------------------

    def _routed(self, ids: np.ndarray) -> Dict[int, np.ndarray]:
        """{shard: positions of its ids in `ids`, in input order}."""
        return routed(ids, self._shards)

    def _live(self, ids: np.ndarray, doing: str
              ) -> Tuple[Dict[int, np.ndarray], Dict[int, Any], Dict[int, np.ndarray]]:
        """Asks every shard that owns some of the distinct `ids` which of
        them it holds. Returns (positions by shard, the ids sent to each
        shard's worker, the live ids by shard)."""
        where = self._routed(ids)
        shard_ids = {s: self._put(self._where[s], ids[pos]) for s, pos in where.items()}
        live, _ = self._collect(
            {s: self._submit(_worker.live, s, self._where[s], self._token, s, shard_ids[s])
             for s in where}, doing)
        return where, shard_ids, live

    def add(self, ids: Ids, vectors: ArrayLike, threads: Optional[int] = None,
            chunk_rows: int = CHUNK_ROWS) -> None:
        """Adds one vector (an int id, an array-like of shape (3072,)) or a
        batch (n ids, an array-like of shape (n, 3072)), taken as
        korvane.Index.add takes them. Each shard gets its vectors in input
        order, `chunk_rows` at a time, each chunk one korvane.Index.add on
        `threads` threads (None: the worker's thread count).

        Raises DuplicateIdError, with nothing inserted in any shard, when an
        id is live in its shard or occurs twice in the batch: every shard is
        checked before any inserts. Raises ShardUnavailableError when a
        shard's worker is lost (the other shards may then have taken their
        vectors), and MemoryError as a shard's Index.add does."""
        batch, rows, single = _validate.add_arguments(ids, vectors, self._dim)
        threads = _check_threads(threads)
        chunk_rows = _validate.count(chunk_rows, "chunk_rows", 1)
        repeat = _validate.first_repeat(batch)
        if repeat is not None:
            raise DuplicateIdError(f"id {repeat[0]} occurs twice in the batch (again at "
                                   f"position {repeat[1]}); nothing was inserted", *repeat)
        self._ready()
        with self._lock:
            self._check_open()
            if batch.size == 0:
                return
            where, shard_ids, live = self._live(batch, "checking ids")
            # Check every shard before touching any.
            present = np.concatenate([np.empty(0, np.uint64)] + list(live.values()))
            if present.size:
                position = int(np.flatnonzero(np.isin(batch, present))[0])
                id_ = int(batch[position])
                if single:
                    raise DuplicateIdError(f"id {id_} is already in the index", id_)
                raise DuplicateIdError(f"id {id_} (position {position} of the batch) is already "
                                       "in the index; nothing was inserted", id_, position)
            if self._learns:
                self._learn_centre(rows)
            self._insert(where, shard_ids, rows, threads, chunk_rows)

    def _learn_centre(self, rows: np.ndarray) -> None:
        """The first batch decides the centre: its mean, when it is large
        enough. Every shard, still empty, is made again with it as its given
        centre."""
        centre = mean_of(rows, self._metric) if rows.shape[0] >= CENTRE_SAMPLE else None
        if centre is not None:
            self._collect({s: self._submit(_worker.create, s, a, self._token, s,
                                           self._ef_construction, self._seed, self._store,
                                           self._rotation, centre, self._metric, self._dim)
                           for s, a in self._where.items()}, "setting the centre")
        self._centre = centre
        self._learns = False

    def _insert(self, where: Dict[int, np.ndarray], shard_ids: Dict[int, Any],
                vectors: np.ndarray, threads: Optional[int], chunk_rows: int) -> None:
        chains: Dict[int, list] = {s: [] for s in where}  # add futures in flight, oldest first
        rounds = max(-(-pos.size // chunk_rows) for pos in where.values())
        try:
            for r in range(rounds):
                for s, pos in where.items():
                    start, stop = r * chunk_rows, min((r + 1) * chunk_rows, pos.size)
                    if start >= stop:
                        continue
                    chain = chains[s]
                    if len(chain) >= _WINDOW:
                        self._collect({s: chain.pop(0)}, "adding vectors")
                    address = self._where[s]
                    chunk = self._put(address, np.ascontiguousarray(vectors[pos[start:stop]]))
                    chain.append(self._submit(_worker.add, s, address, self._token, s,
                                              shard_ids[s], start, stop, chunk, threads,
                                              chain[-1] if chain else None))
        except BaseException:
            # Let what was sent finish, so that nothing is inserted after
            # this call has returned.
            self._settle({s: chain[-1] for s, chain in chains.items() if chain})
            raise
        self._collect({s: chain[-1] for s, chain in chains.items() if chain}, "adding vectors")

    def remove(self, ids: Ids) -> int:
        """Deletes the vectors with these ids (one int, or a sequence or
        integer array of them), as korvane.Index.remove does: all or
        nothing, raising KeyError naming the first id that is not live or
        occurs twice. Returns the number removed (1 for one id)."""
        batch = _validate.one_or_many_ids(ids)
        repeat = _validate.first_repeat(batch)
        if repeat is not None:
            raise KeyError(repeat[0])
        self._ready()
        with self._lock:
            self._check_open()
            if batch.size == 0:
                return 0
            where, shard_ids, live = self._live(batch, "checking ids")
            found = np.isin(batch, np.concatenate([np.empty(0, np.uint64)] + list(live.values())))
            if not found.all():
                raise KeyError(int(batch[np.argmin(found)]))
            removed, _ = self._collect(
                {s: self._submit(_worker.remove, s, self._where[s], self._token, s, shard_ids[s])
                 for s in where}, "removing vectors")
        return int(sum(removed.values()))

    def compact(self, threads: Optional[int] = None) -> int:
        """Compacts every shard on its worker as korvane.Index.compact does,
        on `threads` threads there (None: the worker's thread count): the
        records of removed vectors go, live vectors keep their ids and
        scores. Returns the number of records dropped over all shards."""
        threads = _check_threads(threads)
        self._ready()
        with self._lock:
            self._check_open()
            dropped, _ = self._collect(
                {s: self._submit(_worker.compact, s, a, self._token, s, threads)
                 for s, a in self._where.items()}, "compacting shards")
        return int(sum(dropped.values()))

    def __len__(self) -> int:
        """The number of live vectors over all shards."""
        self._ready()
        where = dict(self._where)
        results, _ = self._collect({s: self._submit(_worker.count, s, a, self._token, s)
                                    for s, a in where.items()}, "counting vectors")
        return sum(results.values())

    # -- searching --------------------------------------------------------

    def search(self, queries: ArrayLike, k: int = 10, m: Optional[int] = None,
               threads: Optional[int] = None, return_counts: bool = False,
               allow_partial: bool = False
               ) -> Union[Tuple[np.ndarray, np.ndarray],
                          Tuple[np.ndarray, np.ndarray, np.ndarray]]:
        """Finds the k vectors with the largest inner product with each query,
        as korvane.Index.search does: every shard answers the whole batch
        with breadth m (None: max(64, k); on `threads` threads, None: the
        worker's count), and
        the best k of their answers are kept, by descending score, equal
        scores by ascending id. (Which of several equal scores at its k-th
        place a shard keeps is, as for a local index, the library's choice.)

        One query of shape (3072,): returns (ids, scores) of the found count.
        A batch (n, 3072): (ids, scores) of shape (n, k), padded with
        MISSING_ID and MISSING_SCORE; return_counts=True adds the counts.
        Queries are taken as korvane.Index.search takes them.

        A shard that cannot answer raises ShardUnavailableError; with
        allow_partial=True the others' answer is returned and
        `missing_shards` names the rest."""
        batch, single = _validate.queries(queries, "queries", self._dim)
        k = _validate.count(k, "k", 0)
        m = max(DEFAULT_M, k) if m is None else _validate.count(m, "m", 1)
        threads = _check_threads(threads)
        if single and return_counts:
            raise ValueError("return_counts applies to a batch of queries")
        n = batch.shape[0]
        missing = self._ready(allow_partial)
        where = {s: a for s, a in self._where.items() if s not in missing}
        parts: list = []
        lost: Set[int] = set()
        if n and k and where:
            sent, lost = self._send(where, batch, allow_partial)
            results, lost_now = self._collect(
                {s: self._submit(_worker.search, s, a, self._token, s, sent[a], k, m, threads)
                 for s, a in where.items() if a in sent}, "searching", allow_partial)
            lost |= lost_now
            parts = [results[s] for s in sorted(results)]
        self.missing_shards = tuple(sorted(set(missing) | lost))
        return single_or_batch(merge(parts, n, k, self._metric == "l2"), single, return_counts)

    def search_filtered(self, queries: ArrayLike, allowed_ids: ArrayLike, k: int = 10,
                        return_counts: bool = False, allow_partial: bool = False,
                        exact: Optional[bool] = None, m: Optional[int] = None
                        ) -> Union[Tuple[np.ndarray, np.ndarray],
                                   Tuple[np.ndarray, np.ndarray, np.ndarray]]:
        """Finds the best matches among the live vectors whose ids are in
        `allowed_ids` for one query (3072,) or each of a batch (n, 3072), as
        korvane.Index.search_filtered does: each allowed id goes to its
        shard only, which answers by `exact` (True scans, False walks the
        graph with breadth m, None chooses by the shard's own part of the
        list), and at most min(k, 256) results are kept per query.
        Returns as search() does for one query or a batch."""
        batch, single = _validate.queries(queries, "queries", self._dim)
        allowed = _validate.ids(allowed_ids, "allowed_ids")
        k = _validate.count(k, "k", 0)
        _validate.filter_strategy(exact)
        if m is not None:
            m = _validate.count(m, "m", 1)
        if single and return_counts:
            raise ValueError("return_counts applies to a batch of queries")
        n = batch.shape[0]
        width = min(k, MAX_K_SINGLE)
        missing = self._ready(allow_partial)
        owned = self._routed(allowed) if allowed.size else {}
        where = {s: self._where[s] for s in owned if s not in missing}
        parts: list = []
        lost: Set[int] = set()
        if n and width and where:
            sent, lost = self._send(where, batch, allow_partial)
            futures = {}
            for s, a in where.items():
                if a not in sent or s in lost:
                    continue
                own = allowed[owned[s]]
                try:
                    if own.nbytes > _INLINE_BYTES:
                        own = self._put(a, own)
                except ShardUnavailableError as err:
                    if not allow_partial:
                        raise
                    lost |= set(err.shards)
                    continue
                futures[s] = self._submit(_worker.search_filtered, s, a, self._token, s,
                                          sent[a], own, k, exact, m)
            results, lost_now = self._collect(futures, "searching", allow_partial)
            lost |= lost_now
            parts = [results[s] for s in sorted(results)]
        self.missing_shards = tuple(sorted((set(missing) | lost) & set(owned)))
        return single_or_batch(merge(parts, n, width, self._metric == "l2"), single, return_counts)

    # -- persistence ------------------------------------------------------

    def save(self, directory: PathLike) -> None:
        """Writes every shard to its own file in `directory` (created if
        needed; one path for the client and all workers), then the manifest.
        A failed save leaves the previous save in that directory intact.
        Afterwards, lost workers' shards are restored from this save."""
        self._ready()
        directory = os.path.abspath(os.fsdecode(directory))
        with self._lock:
            self._check_open()
            os.makedirs(directory, exist_ok=True)
            previous = _manifest.read_previous(directory)
            tag = uuid.uuid4().hex[:12]
            files = {s: _manifest.shard_file_name(s, tag) for s in range(self._shards)}
            try:
                written, _ = self._collect(
                    {s: self._submit(_worker.save, s, a, self._token, s,
                                     os.path.join(directory, files[s]))
                     for s, a in self._where.items()}, "saving")
                manifest = _manifest.make(
                    self._seed, self._ef_construction, self._store, self._shards,
                    [{"shard": s, "name": files[s], **written[s]} for s in range(self._shards)],
                    self._rotation,
                    "learn" if self._learns else
                    None if self._centre is None else self._centre.tolist(), self._metric,
                    self._dim)
                _manifest.write_atomically(os.path.join(directory, _manifest.MANIFEST),
                                           _manifest.dumps(manifest))
            except BaseException:
                for name in files.values():
                    try:
                        os.unlink(os.path.join(directory, name))
                    except OSError:
                        pass
                raise
            if previous is not None:
                for entry in previous["files"]:
                    if entry["name"] not in files.values():
                        try:
                            os.unlink(os.path.join(directory, entry["name"]))
                        except OSError:
                            pass
            self._save = (directory, manifest)
            self.restored_shards = ()

    def _load_tasks(self, directory: str, manifest: Dict[str, Any], where: Dict[int, str]
                    ) -> Dict[int, Any]:
        """The tasks that load (and check) shards `where` from a save."""
        return {s: self._submit(_worker.load, s, a, self._token, s,
                                os.path.join(directory, manifest["files"][s]["name"]),
                                manifest["files"][s], self._shards, self._store,
                                self._rotation, self._centre, self._metric, self._dim)
                for s, a in where.items()}

    @classmethod
    def load(cls, client: distributed.Client, directory: PathLike,
             workers: Optional[Sequence[str]] = None) -> "ShardedIndex":
        """Reads an index written by save(), dealing its shards out to the
        workers (the given addresses, or all) in turn. The manifest is
        checked against itself, then every shard file against the manifest
        (size, checksum trailer, vector count, store, the shard of every id)
        by the worker loading it; no file is ever opened in a way that
        could block on a FIFO or a device. Raises ManifestError for a
        missing or invalid manifest and ShardFileError naming the first bad
        shard file (the message names all of them); nothing stays loaded
        then."""
        directory = os.path.abspath(os.fsdecode(directory))
        manifest = _manifest.read(directory)
        self = cls.__new__(cls)
        # (a manifest written before the rotation could be chosen has none:
        # its shards are dense)
        # (and one written before centres has none)
        centre = manifest.get("centre")
        self._setup(client, manifest["shards"], manifest["ef_construction"], manifest["seed"],
                    manifest["store"], manifest.get("rotation", "dense"),
                    None if centre is None or centre == "learn" else np.array(centre, np.float32),
                    centre == "learn", manifest.get("metric", "inner_product"),
                    manifest.get("dim", DIM))
        where = self._deal(workers, self._shards)
        self._where = dict(where)
        futures = self._load_tasks(directory, manifest, where)
        try:
            _, lost, failures = self._settle(futures)
            if failures:
                first = failures[min(failures)]
                if isinstance(first, ShardFileError) and len(failures) > 1:
                    others = [str(failures[s]) for s in sorted(failures)[1:]]
                    first = ShardFileError("; ".join([str(first)] + others), first.filename,
                                           first.shard, first.errno)
                raise first
            if lost:
                raise ShardUnavailableError(f"{names(lost)}: the worker was lost while "
                                            "loading", lost, True)
        except BaseException:
            self._drop_all()
            raise
        self._save = (directory, manifest)
        return self
