"""A korvane index split into shards held by the workers of a Dask cluster.

    from distributed import Client, LocalCluster
    from korvane.distributed import ShardedIndex

    client = Client(LocalCluster(n_workers=2, threads_per_worker=1))
    index = ShardedIndex(client, shards=4, seed=42)
    index.add(ids, vectors)                     # (n,) ids, (n, 3072) real array-like
    ids, scores = index.search(queries, k=10, m=64)
    index.save("/shared/vectors")               # one file per shard + manifest.json
    index = ShardedIndex.load(client, "/shared/vectors")

Shards
    Every shard is an ordinary korvane.Index made with the same seed, so all
    shards share one rotation and a shard answers exactly as a local Index
    holding the same vectors, added by the same calls, would. Vector `id`
    lives in shard ``mix64(id) % shards``, where mix64 is the SplitMix64
    finaliser (Stafford's "Mix13"), on unsigned 64-bit integers:

        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9
        z = (z ^ (z >> 27)) * 0x94D049BB133111EB
        z =  z ^ (z >> 31)

    The placement depends on the id and the shard count only, never on the
    process (Python's own hash() is salted per process).

Where a shard lives: a worker-resident object, not a Dask actor
    A shard's Index is kept in a registry inside the worker process and used
    by ordinary tasks pinned to that worker (``workers=[address]``,
    ``allow_other_workers=False``). Vectors and queries are scattered straight
    from the client to the shard's worker and reach the task as ordinary
    dependencies, already in that worker's memory. Tasks for several shards
    of one worker run on its thread pool side by side, and every call shows
    on the scheduler like any other task.

    Actors were the alternative. In this Dask an actor's methods run one at a
    time on a single thread per worker, futures are not resolved in their
    arguments (a scattered chunk would have to be looked up by hand), and
    when the worker holding an actor dies the scheduler may recompute the
    actor's creation task elsewhere, handing back an empty shard, while the
    client's handle keeps calling the dead address. A resident object fails
    more plainly: its task is cancelled or stranded, or it runs where the
    registry has no such shard, and the client turns all three into an error
    that names the shard.

    Neither kind is seen by Dask's memory accounting: a worker's memory
    limit should leave room for its shards (about 6-7 KB a vector plus 36
    MiB per shard).

Losing a worker
    Every call first asks the scheduler which workers are alive. A shard
    whose worker is gone is reloaded, on the live worker holding the fewest
    shards, from the files of the last save() or load() of this index; the
    call then warns with ShardsRestoredWarning, and ``restored_shards`` lists
    every shard restored since that save or load. Whatever was added to or
    removed from a restored shard after that save is lost; the other shards
    keep their changes. (Turn the warning into an error with
    ``warnings.simplefilter("error", ShardsRestoredWarning)``: it is raised
    once the shards are back, before the call does anything.)

    With no save to recover from, or when a worker dies while a call is
    running, the call raises ShardUnavailableError naming the shards. Calls
    that change the index may then have changed the other shards. Searches
    accept ``allow_partial=True`` to get the merged answer of the shards that
    could answer instead; ``missing_shards`` then names the others.

Files
    save(directory) has each worker write its shards' files (one korvane
    index file per shard) and then writes manifest.json: format version,
    seed, shard count, store kind, ef_construction, the total vector count,
    and per shard the file name, size, vector count and the file's own
    checksum trailer (its last 24 bytes, which identify its contents: a
    save reads back nothing else). The manifest is
    written last, to a temporary file that is flushed, synced and renamed
    over the old one; shard files carry a name unique to their save, so an
    interrupted save leaves the previous one whole. The directory must be
    one path that the client and every worker see (a shared file system;
    on one machine, any directory).

    load(directory) never blocks on a file that is not a regular file (a
    FIFO, a device): the manifest and every shard file are opened without
    blocking and refused unless regular, on the client and on the workers.
    The manifest is checked against itself (format and version, ranges,
    one entry per shard, distinct file names, counts adding up to the
    total) before any worker is asked, and each worker checks its shard's
    file against the manifest before keeping it: size and checksum
    trailer (a blake2b digest for manifests of version 1), vector count,
    store, and that every id it holds routes to that shard. A manifest
    that fails raises ManifestError, a file ShardFileError.

Threads
    A ShardedIndex may be used from several client threads: calls that
    change it (and the restoring of shards) take turns, and searches run
    side by side, waiting only while a change or a restore is under way.
    Workers must be able to import korvane and load libkorvane.so.
"""

from ._client import CHUNK_ROWS, ShardedIndex  # noqa: F401
from ._errors import ManifestError, ShardFileError, ShardsRestoredWarning, ShardUnavailableError
from ._manifest import FORMAT, FORMAT_VERSION, MANIFEST  # noqa: F401
from ._placement import mix64, shard_of

__all__ = [
    "ManifestError", "ShardFileError", "ShardUnavailableError", "ShardedIndex",
    "ShardsRestoredWarning", "mix64", "shard_of",
]
