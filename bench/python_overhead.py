#!/usr/bin/python3
"""Microseconds a single search spends in Python, outside the library.

    KORVANE_LIBRARY=build/libkorvane.so /usr/bin/python3 bench/python_overhead.py [--n 5000]

Builds an index of --n clustered vectors (structured rotation), then times,
query by query and interleaved so that the machine's load falls on both
alike: Index.search(query, k, m) from the package, and the bare
korvane_search call through ctypes with its arguments prepared beforehand
(a context of breadth m, output arrays, addresses as integers). Each query
is searched once each way before it is timed, so that both calls find the
graph and their own search context in the cache (the package's comes from
its pool, the bare call's is its own). The difference of the medians is
what the package adds to a call: argument checks, the read lock, the
context pool, the output arrays.
"""

import argparse
import ctypes
import pathlib
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "python"))
import korvane  # noqa: E402
from korvane import _native  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--n", type=int, default=5000)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--m", type=int, default=32)
    args = parser.parse_args()

    rng = np.random.default_rng(5)
    centres = rng.standard_normal((50, korvane.DIM), dtype=np.float32)
    x = centres[rng.integers(0, 50, args.n)] + rng.standard_normal(
        (args.n, korvane.DIM), dtype=np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    q = x[rng.integers(0, args.n, args.queries)] + np.float32(0.05) * rng.standard_normal(
        (args.queries, korvane.DIM), dtype=np.float32)
    q = np.ascontiguousarray(q, dtype=np.float32)

    index = korvane.Index(seed=1)
    index.add(np.arange(args.n, dtype=np.uint64), x, threads=2)
    lib = _native.library()
    handle = index._handle
    ctx = lib.korvane_context_create(handle, args.m)
    ids = np.empty(args.k, dtype=np.uint64)
    scores = np.empty(args.k, dtype=np.float32)
    rows = [row for row in q]
    addresses = [row.ctypes.data for row in rows]
    search = lib.korvane_search
    ids_at, scores_at = ids.ctypes.data, scores.ctypes.data

    package, bare = [], []
    clock = time.perf_counter_ns
    for r in range(args.rounds):
        for i, (row, at) in enumerate(zip(rows, addresses)):
            # Each query is searched once each way first (graph and both
            # contexts warm), then timed both ways, in an order that
            # alternates.
            search(handle, ctx, at, args.k, ids_at, scores_at)
            index.search(row, k=args.k, m=args.m)
            for first in ((True, False) if (r + i) % 2 == 0 else (False, True)):
                t0 = clock()
                if first:
                    index.search(row, k=args.k, m=args.m)
                else:
                    search(handle, ctx, at, args.k, ids_at, scores_at)
                (package if first else bare).append(clock() - t0)
    lib.korvane_context_destroy(ctx)
    index.close()
    p, b = statistics.median(package) / 1e3, statistics.median(bare) / 1e3
    print(f"n {args.n}, k {args.k}, m {args.m}, {len(package)} calls each")
    print(f"Index.search        median {p:8.1f} us")
    print(f"bare korvane_search median {b:8.1f} us")
    print(f"added by the package       {p - b:8.1f} us per call")


if __name__ == "__main__":
    main()
