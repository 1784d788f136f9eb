#!/usr/bin/python3
"""Single-query cost and recall as the index grows, at fixed search breadths.

    make build
    /usr/bin/python3 bench/scaling_bench.py --n 10000,100000,1000000

For each N, one index (Python defaults: structured rotation, sq8 store, a
centre learnt from the first batch; --rotation dense for the other kind) is
built on --threads threads from vectors generated in chunks of 10,000 and
dropped once added, so memory holds the index and one chunk, never the
data. The vectors are the "easy" kind of bench/peers.py (a 48-dimension
Gaussian latent lifted to 3072 dimensions by one fixed random map, tanh,
noise of norm 0.1, unit length), drawn from the same distribution at every
N, and the --queries queries are the same at every N. While the chunks
stream in, the exact top k of every query is kept up to date (numpy inner
products), which gives recall@k without keeping the data.

Then, for each breadth m, every query is searched alone through
Index.search (one Python call each, about 4 us of the figure), one pass
over all queries per repeat, --repeats repeats taken in turns over the
breadths. The time of a pass is the CPU time of the searching thread
(time.thread_time), so that other work on a shared machine counts only
through caches and memory bandwidth; the wall-clock rate is given beside.
A second figure times each query searched again straight after itself,
all it reads then in the cache: the walk's work without its waits for
memory.
Every figure is the median of the repeats. The load average is printed
(1 minute) before and after each N.

With per-query work that does not grow with N (visit marks reset by an
epoch, not cleared), the cost at fixed m grows only as the walk does: a few
more hops on a deeper graph, and more cache misses on a larger one. m = 1
(one result, so its recall@10 is at most 0.1) narrows the walk to a greedy
descent through the layers: besides that short walk its cost is what every
query pays, rotation and coding of the query, a context from the pool, the
Python call, and any per-query work that grew with N would show there.
"""

import argparse
import json
import math
import os
import pathlib
import statistics
import sys
import time

import numpy as np

from process_memory import rss_bytes, settle

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "python"))
import korvane  # noqa: E402

DIM = 3072
CHUNK = 10000
LATENT, DECAY, NOISE = 48, 0.9, 0.1


def load():
    return f"{os.getloadavg()[0]:.1f}"  # the 1-minute load average


class EasyData:
    """The easy data of bench/peers.py, made chunk by chunk: chunk c of a
    run comes from its own generator, so any N draws the same distribution
    and the queries are the same for every N."""

    def __init__(self, seed):
        rng = np.random.default_rng([seed, 0])
        self.scales = np.arange(1, LATENT + 1, dtype=np.float32) ** np.float32(-DECAY)
        self.lift = rng.standard_normal((LATENT, DIM), dtype=np.float32)
        self.lift /= np.float32(math.sqrt(float(np.sum(self.scales.astype(np.float64) ** 2))))
        self.seed = seed

    def rows(self, rng, n):
        z = rng.standard_normal((n, LATENT), dtype=np.float32) * self.scales
        block = np.tanh(z @ self.lift)
        block += rng.standard_normal((n, DIM), dtype=np.float32) * np.float32(NOISE / math.sqrt(DIM))
        block /= np.linalg.norm(block, axis=1, keepdims=True)
        return block

    def queries(self, count):
        return self.rows(np.random.default_rng([self.seed, 1]), count)

    def chunk(self, c, n):
        return self.rows(np.random.default_rng([self.seed, 2, c]), n)


def merge_top_k(best_ids, best_scores, scores, first_id, k):
    """best_* (q, k) updated with the (q, rows) scores of ids first_id .. ."""
    rows = scores.shape[1]
    take = min(k, rows)
    part = np.argpartition(-scores, take - 1, axis=1)[:, :take]
    ids = np.concatenate([best_ids, part + first_id], axis=1)
    vals = np.concatenate([best_scores, np.take_along_axis(scores, part, axis=1)], axis=1)
    order = np.argsort(-vals, axis=1, kind="stable")[:, :k]
    return np.take_along_axis(ids, order, axis=1), np.take_along_axis(vals, order, axis=1)


def build(data, n, q, k, threads, rotation):
    settle()
    before = rss_bytes()
    index = korvane.Index(seed=1, rotation=rotation)
    best_ids = np.full((q.shape[0], k), -1, dtype=np.int64)
    best_scores = np.full((q.shape[0], k), -np.inf, dtype=np.float32)
    adding = 0.0
    for c, start in enumerate(range(0, n, CHUNK)):
        rows = min(CHUNK, n - start)
        x = data.chunk(c, rows)
        t = time.perf_counter()
        index.add(np.arange(start, start + rows, dtype=np.uint64), x, threads=threads)
        adding += time.perf_counter() - t
        best_ids, best_scores = merge_top_k(best_ids, best_scores, q @ x.T, start, k)
        del x
    settle()
    return index, best_ids, adding, rss_bytes() - before


def measure(index, q, truth, k, breadths, repeats):
    cpu = {m: [] for m in breadths}
    wall = {m: [] for m in breadths}
    warm = {m: [] for m in breadths}
    found = {}
    for m in breadths:  # once untimed: contexts made
        found[m] = [index.search(row, k=k, m=m)[0] for row in q]
    rows = list(q)
    clock = time.thread_time
    for r in range(repeats):
        for m in (breadths if r % 2 == 0 else breadths[::-1]):
            t0, w0 = clock(), time.perf_counter()
            for row in rows:
                index.search(row, k=k, m=m)
            cpu[m].append(clock() - t0)
            wall[m].append(time.perf_counter() - w0)
            # Each query searched again straight after itself: what it
            # reads is in the cache, so this is the work of the walk, not
            # the memory it waits for.
            spent = 0.0
            for row in rows:
                index.search(row, k=k, m=m)
                t0 = clock()
                index.search(row, k=k, m=m)
                spent += clock() - t0
            warm[m].append(spent)
    out = {}
    for m in breadths:
        hits = sum(len(set(f.tolist()) & set(t.tolist())) for f, t in zip(found[m], truth))
        c, w = statistics.median(cpu[m]), statistics.median(wall[m])
        out[m] = {"recall": hits / truth.size, "cpu_us": c / len(rows) * 1e6,
                  "warm_us": statistics.median(warm[m]) / len(rows) * 1e6,
                  "qps_cpu": len(rows) / c, "qps_wall": len(rows) / w}
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--n", default="10000,100000", help="index sizes, comma-separated")
    ap.add_argument("--m", default="1,16,32,64,128", help="search breadths, comma-separated")
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--queries", type=int, default=500)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--threads", type=int, default=2, help="threads of the build")
    ap.add_argument("--rotation", choices=korvane.ROTATIONS, default="structured")
    ap.add_argument("--seed", type=int, default=11)
    ap.add_argument("--json", help="write every figure to this file")
    args = ap.parse_args()
    sizes = [int(v) for v in args.n.split(",")]
    breadths = [int(v) for v in args.m.split(",")]

    data = EasyData(args.seed)
    q = data.queries(args.queries)
    print(f"korvane {korvane.__version__}, rotation {args.rotation}, sq8 store, k {args.k}, "
          f"{args.queries} queries, {args.repeats} repeats, build on {args.threads} threads")
    print("| N | build s | RSS B/vector | layers | m | recall@10 | CPU us/query | same query again "
          "| q/s (CPU) | q/s (wall) | load before / after |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    results = []
    for n in sizes:
        before = load()
        index, truth, adding, rss = build(data, n, q, args.k, args.threads, args.rotation)
        layers = index.stats()["layers"]
        figures = measure(index, q, truth, args.k, breadths, args.repeats)
        after = load()
        index.close()
        for m in breadths:
            f = figures[m]
            print(f"| {n:,} | {adding:,.0f} | {rss / n:,.0f} | {layers} | {m} | {f['recall']:.3f} "
                  f"| {f['cpu_us']:,.0f} | {f['warm_us']:,.0f} | {f['qps_cpu']:,.0f} | {f['qps_wall']:,.0f} "
                  f"| {before} / {after} |", flush=True)
        results.append({"n": n, "build_s": adding, "rss": rss, "layers": layers,
                        "load_before": before, "load_after": after,
                        "by_m": {str(m): figures[m] for m in breadths}})
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"args": vars(args), "results": results}, f, indent=1)


if __name__ == "__main__":
    main()
