#!/usr/bin/python3
"""Filtered search: the graph walk against the exact scan, by allowed share.

Builds one index over generated data (the two kinds of bench/peers.py, or a
large synthetic set streamed into the index without being kept), then for
each allowed share and each kind of filter (random ids, or whole clusters of
the data) measures on one thread:

  - q/s of the exact scan (KORVANE_FILTER_SCAN), of the graph walk
    (KORVANE_FILTER_GRAPH), of the automatic choice, and of the unfiltered
    search at the same breadth, through the batch entry points with one
    thread (no Python call per query);
  - recall@k of the walk and of the choice against the exact top k among the
    allowed vectors (numpy inner products), when the data is kept;
  - which strategy the choice took, and the allowed count.

Every search runs on the calling thread, and its time is the CPU time of
that thread (time.thread_time), so that other work sharing the machine
does not count in it: on a busy machine wall-clock q/s fall with the load,
CPU-time q/s only through shared caches and memory bandwidth. Each figure
is the median of --repeats runs, taken in turns within one process. Prints
a table and, with --json, writes every figure. --cache DIR keeps the
generated data and the built index there for the next run.

  make build
  /usr/bin/python3 bench/filter_bench.py --kind easy --n 60000
  /usr/bin/python3 bench/filter_bench.py --kind clustered --n 60000
  /usr/bin/python3 bench/filter_bench.py --kind synthetic --n 1000000 --queries 100
  /usr/bin/python3 bench/filter_bench.py --kind synthetic --n 1000000 --queries 100 \
      --rotation structured
"""

import argparse
import ctypes
import json
import math
import os
import pathlib
import statistics
import sys
import time

import numpy as np

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "bench"))
import peers  # noqa: E402  (the data generators of the peer benchmark)

DIM = 3072
SCAN, GRAPH, AUTO = 1, 2, 0
NAMES = {SCAN: "scan", GRAPH: "graph", AUTO: "auto"}


def create(lib, ef, rotation):
    """An empty index of build breadth `ef`, seed 1 and the given rotation,
    no centre: korvane_index_create(ef, 1) for the dense one."""
    if rotation == "dense":
        return lib.korvane_index_create(ef, 1)
    sys.path.insert(0, str(REPO / "python"))
    from korvane._native import Options  # the struct, as the package declares it
    options = Options()
    lib.korvane_options_init(ctypes.byref(options))
    options.ef_construction, options.seed = ef, 1
    options.rotation, options.centre = 1, 0  # KORVANE_ROTATION_STRUCTURED, KORVANE_CENTRE_NONE
    return lib.korvane_index_create_with_options(ctypes.byref(options))


def load_library(path):
    lib = ctypes.CDLL(str(path))
    c = ctypes
    P, S, U64, I32, F = c.c_void_p, c.c_size_t, c.c_uint64, c.c_int32, c.c_float
    sig = {
        "korvane_index_create": (P, [S, U64]),
        "korvane_options_init": (None, [P]),
        "korvane_index_create_with_options": (P, [P]),
        "korvane_index_destroy": (None, [P]),
        "korvane_index_add_batch": (I32, [P, P, P, S, S]),
        "korvane_filter_create": (P, [P, P, S]),
        "korvane_filter_destroy": (None, [P]),
        "korvane_filter_choice": (c.c_int, [P, P, S]),
        "korvane_search_filter_batch": (I32, [P, P, S, P, c.c_int, S, S, S, P, P, P]),
        "korvane_search_batch": (I32, [P, P, S, S, S, S, P, P, P]),
        "korvane_index_save": (I32, [P, c.c_char_p]),
        "korvane_index_load": (P, [c.c_char_p]),
        "korvane_last_error": (c.c_char_p, []),
    }
    for name, (res, args) in sig.items():
        f = getattr(lib, name)
        f.restype, f.argtypes = res, args
    return lib


def generate(kind, n, queries, seed, clusters):
    """Vectors, queries and a cluster label per vector."""
    args = argparse.Namespace(seed=seed, latent=48, decay=0.9, easy_noise=0.1, noise=1.0,
                              clusters=clusters, queries=queries)
    rng = np.random.default_rng(seed)
    if kind == "clustered":
        count = clusters or max(1, n // 100)
        centres = peers.normalise_rows(rng.standard_normal((count, DIM), dtype=np.float32))
        labels = rng.integers(0, count, size=n)
        x = np.empty((n, DIM), dtype=np.float32)
        scale = np.float32(1.0 / math.sqrt(DIM))
        for start in range(0, n, 4096):
            rows = min(4096, n - start)
            block = centres[labels[start:start + rows]]
            block += rng.standard_normal((rows, DIM), dtype=np.float32) * scale
            x[start:start + rows] = peers.normalise_rows(block)
        q = peers.clustered(rng, centres, queries, 1.0)
        return x, q, labels
    x, q, _ = peers.make_data("easy", n, args)
    # Clusters of the easy data: the nearest of 100 vectors picked at random.
    pick = rng.choice(n, size=100, replace=False)
    labels = np.empty(n, dtype=np.int64)
    for start in range(0, n, 8192):
        labels[start:start + 8192] = np.argmax(x[start:start + 8192] @ x[pick].T, axis=1)
    return x, q, labels


def allowed_ids(n, share, mode, labels, rng):
    """Ids 0 .. n-1 allowed: a random share, or whole clusters in random
    order until the share is reached."""
    want = max(1, int(round(share * n)))
    if mode == "random":
        return np.sort(rng.choice(n, size=want, replace=False)).astype(np.uint64)
    order = rng.permutation(int(labels.max()) + 1)
    chosen, total = [], 0
    sizes = np.bincount(labels, minlength=order.size)
    for c in order:
        if total >= want:
            break
        chosen.append(c)
        total += sizes[c]
    return np.flatnonzero(np.isin(labels, chosen)).astype(np.uint64)


def timed(fn, repeats):
    times = []
    for _ in range(repeats):
        t = time.thread_time()
        fn()
        times.append(time.thread_time() - t)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--kind", choices=("easy", "clustered", "synthetic"), default="easy")
    ap.add_argument("--rotation", choices=("dense", "structured"), default="dense",
                    help="the index's rotation (default dense, as korvane_index_create)")
    ap.add_argument("--n", type=int, default=60000)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--scan-queries", type=int, default=0,
                    help="time the scan on only this many queries (0: all)")
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--m", type=int, default=32)
    ap.add_argument("--ef", type=int, default=64)
    ap.add_argument("--shares", default="0.001,0.01,0.1,0.5,0.9")
    ap.add_argument("--modes", default="random,clustered")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--build-threads", type=int, default=2)
    ap.add_argument("--seed", type=int, default=2024)
    ap.add_argument("--clusters", type=int, default=0)
    ap.add_argument("--library", default=os.environ.get("KORVANE_LIBRARY",
                                                        REPO / "build" / "libkorvane.so"))
    ap.add_argument("--json")
    ap.add_argument("--cache", help="directory for the data and the index between runs")
    args = ap.parse_args()
    lib = load_library(args.library)
    k, m, n = args.k, args.m, args.n
    rng = np.random.default_rng(args.seed + 1)

    t0 = time.perf_counter()
    keep = args.kind != "synthetic"
    stem = None
    if args.cache:
        os.makedirs(args.cache, exist_ok=True)
        stem = pathlib.Path(args.cache) / \
            f"{args.kind}-{n}-{args.queries}-{args.seed}-{args.ef}-{args.rotation}"
    cached = stem is not None and pathlib.Path(f"{stem}.korvane").exists()
    h = lib.korvane_index_load(f"{stem}.korvane".encode()) if cached else \
        create(lib, args.ef, args.rotation)
    if keep and cached:
        x, q, labels = (np.load(f"{stem}-{part}.npy") for part in ("x", "q", "labels"))
    elif keep:
        x, q, labels = generate(args.kind, n, args.queries, args.seed, args.clusters)
        ids = np.arange(n, dtype=np.uint64)
        for start in range(0, n, 10000):
            stop = min(n, start + 10000)
            if lib.korvane_index_add_batch(h, ids[start:stop].ctypes.data,
                                           x[start:stop].ctypes.data, stop - start,
                                           args.build_threads) != 0:
                raise SystemExit(lib.korvane_last_error().decode())
        if stem is not None:
            for part, a in (("x", x), ("q", q), ("labels", labels)):
                np.save(f"{stem}-{part}.npy", a)
    elif cached:
        crng = np.random.default_rng(args.seed)
        count = args.clusters or max(1, n // 100)
        centres = peers.normalise_rows(crng.standard_normal((count, DIM), dtype=np.float32))
        labels = crng.integers(0, count, size=n)
        q = peers.clustered(np.random.default_rng(args.seed + 7), centres, args.queries, 1.0)
        x = None
    else:
        # Streamed: clustered data made and added a slice at a time.
        count = args.clusters or max(1, n // 100)
        crng = np.random.default_rng(args.seed)
        centres = peers.normalise_rows(crng.standard_normal((count, DIM), dtype=np.float32))
        labels = crng.integers(0, count, size=n)
        scale = np.float32(1.0 / math.sqrt(DIM))
        for start in range(0, n, 10000):
            stop = min(n, start + 10000)
            block = centres[labels[start:stop]]
            block += crng.standard_normal((stop - start, DIM), dtype=np.float32) * scale
            block = np.ascontiguousarray(peers.normalise_rows(block))
            ids = np.arange(start, stop, dtype=np.uint64)
            if lib.korvane_index_add_batch(h, ids.ctypes.data, block.ctypes.data, stop - start,
                                           args.build_threads) != 0:
                raise SystemExit(lib.korvane_last_error().decode())
            print(f"\radded {stop}", end="", file=sys.stderr, flush=True)
        print(file=sys.stderr)
        q = peers.clustered(np.random.default_rng(args.seed + 7), centres, args.queries, 1.0)
        x = None
    if stem is not None and not cached and lib.korvane_index_save(h, f"{stem}.korvane".encode()) != 0:
        raise SystemExit(lib.korvane_last_error().decode())
    build = time.perf_counter() - t0
    nq = q.shape[0]
    print(f"{args.kind}: n {n}, {nq} queries, k {k}, m {m}; "
          f"{'loaded' if cached else 'built'} in {build:.1f} s", flush=True)

    all_scores = (q @ x.T) if keep else None

    def run(fn_strategy, filt, count):
        out_ids = np.empty((count, k), dtype=np.uint64)
        out_scores = np.empty((count, k), dtype=np.float32)
        out_counts = np.zeros(count, dtype=np.uintp)
        if filt is None:
            code = lib.korvane_search_batch(h, q.ctypes.data, count, k, m, 1, out_ids.ctypes.data,
                                            out_scores.ctypes.data, out_counts.ctypes.data)
        else:
            code = lib.korvane_search_filter_batch(h, q.ctypes.data, count, filt, fn_strategy, k,
                                                   m, 1, out_ids.ctypes.data,
                                                   out_scores.ctypes.data,
                                                   out_counts.ctypes.data)
        if code != 0:
            raise SystemExit(lib.korvane_last_error().decode())
        return out_ids, out_counts

    def recall(found, counts, allowed_mask):
        masked = np.where(allowed_mask[None, :], all_scores, -np.inf)
        kk = min(k, int(allowed_mask.sum()))
        if kk == 0:
            return float("nan")
        truth = np.argpartition(-masked, kk - 1, axis=1)[:, :kk]
        hits = 0
        for r in range(nq):
            hits += len(set(truth[r].tolist()) & set(found[r, :counts[r]].tolist()))
        return hits / (nq * kk)

    results = {"kind": args.kind, "n": n, "queries": nq, "k": k, "m": m, "build_s": build,
               "rows": []}
    unfiltered = nq / timed(lambda: run(None, None, nq), args.repeats)
    results["unfiltered_qps"] = unfiltered
    print(f"unfiltered: {unfiltered:.0f} q/s (per CPU second of the searching thread)",
          flush=True)
    print(f"{'mode':>9} {'share':>6} {'allowed':>8} {'choice':>6} {'scan q/s':>9} "
          f"{'graph q/s':>9} {'auto q/s':>9} {'graph/scan':>10} {'auto/best':>9} "
          f"{'graph/unf':>9} {'recall graph':>12} {'recall auto':>11}", flush=True)
    for mode in args.modes.split(","):
        for share in [float(s) for s in args.shares.split(",")]:
            allowed = allowed_ids(n, share, mode, labels, rng)
            filt = lib.korvane_filter_create(h, allowed.ctypes.data, allowed.size)
            choice = lib.korvane_filter_choice(h, filt, m)
            scan_n = min(nq, args.scan_queries) if args.scan_queries else nq
            t = {SCAN: [], GRAPH: [], AUTO: []}
            for _ in range(args.repeats):
                for s in (SCAN, GRAPH, AUTO):
                    cnt = scan_n if (s == SCAN or (s == AUTO and choice == SCAN)) else nq
                    start = time.thread_time()
                    run(s, filt, cnt)
                    t[s].append(cnt / (time.thread_time() - start))
            qps = {s: statistics.median(v) for s, v in t.items()}
            row = {"mode": mode, "share": share, "allowed": int(allowed.size),
                   "choice": NAMES[choice], "scan_qps": qps[SCAN], "graph_qps": qps[GRAPH],
                   "auto_qps": qps[AUTO], "runs": {NAMES[s]: v for s, v in t.items()}}
            if keep:
                mask = np.zeros(n, dtype=bool)
                mask[allowed.astype(np.int64)] = True
                found, counts = run(GRAPH, filt, nq)
                row["recall_graph"] = recall(found, counts, mask)
                found, counts = run(AUTO, filt, nq)
                row["recall_auto"] = recall(found, counts, mask)
            lib.korvane_filter_destroy(filt)
            results["rows"].append(row)
            best = max(qps[SCAN], qps[GRAPH])
            print(f"{mode:>9} {share:>6g} {allowed.size:>8} {NAMES[choice]:>6} "
                  f"{qps[SCAN]:>9.0f} {qps[GRAPH]:>9.0f} {qps[AUTO]:>9.0f} "
                  f"{qps[GRAPH] / qps[SCAN]:>10.2f} {qps[AUTO] / best:>9.2f} "
                  f"{qps[GRAPH] / unfiltered:>9.2f} {row.get('recall_graph', float('nan')):>12.4f} "
                  f"{row.get('recall_auto', float('nan')):>11.4f}", flush=True)
    lib.korvane_index_destroy(h)
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
