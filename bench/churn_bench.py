#!/usr/bin/python3
"""Churn: an index whose vectors are replaced round after round, with and
without compaction, beside a fresh build of the same live vectors.

    make build
    /usr/bin/python3 bench/churn_bench.py [--kinds easy,clustered] [--n 50000]
        [--rounds 20] [--compact-every 5] [--repeats 3] [--out churn.json]

Data: the two kinds of bench/peers.py (easy: low intrinsic dimension;
clustered: n / 100 centres plus noise), unit vectors of 3072 components.
A round removes 10 % of the live vectors at random and adds as many: half
under new ids, half under removed ids, each with a new vector of the same
distribution. The live count stays n.

Three modes, each a fresh process (so that its resident memory is its own),
all seeing the same data and the same rounds:
  plain    never compacts;
  compact  compacts (on --threads threads) after every --compact-every rounds;
  fresh    builds, at every --compact-every rounds, a new index of the live
           vectors of that round from their floats (add on --threads
           threads), and measures it.
After each round (fresh: at each build) the report has: live and stored
vectors, RSS of the index per live vector (growth of the process over the
data it holds, after malloc_trim), file bytes per live vector, recall@10 at
the fixed --m against brute force over the live vectors, single-query q/s
(one call per query, one thread) and batched q/s (--threads threads), and
the time of the compaction or build. With --repeats, each mode runs that
many times (modes interleaved) and every figure is the median.
"""

import argparse
import importlib.util
import json
import math
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from process_memory import rss_bytes, settle

BENCH = pathlib.Path(__file__).resolve().parent
REPO = BENCH.parent
DIM = 3072
K = 10


def load_peers():
    """bench/peers.py, for its data generators."""
    spec = importlib.util.spec_from_file_location("peers", BENCH / "peers.py")
    peers = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(peers)
    return peers


class Source:
    """The vectors of one data kind: `draw(count)` gives the next `count`,
    always the same sequence for the same seed."""

    def __init__(self, kind, n, seed):
        peers = load_peers()
        self._rng = np.random.default_rng(seed)
        if kind == "easy":
            latent, decay = 48, 0.9
            self._scales = np.arange(1, latent + 1, dtype=np.float32) ** np.float32(-decay)
            lift = self._rng.standard_normal((latent, DIM), dtype=np.float32)
            lift /= np.float32(math.sqrt(float(np.sum(self._scales.astype(np.float64) ** 2))))
            self._draw = lambda count: peers.lifted(self._rng, lift, self._scales, count, 0.1)
        else:
            centres = peers.normalise_rows(
                self._rng.standard_normal((max(1, n // 100), DIM), dtype=np.float32))
            self._draw = lambda count: peers.clustered(self._rng, centres, count, 1.0)

    def draw(self, count):
        return self._draw(count)


def churn_plan(n, rounds, seed):
    """For every round: the positions (rows of the live table) whose vectors
    go, and for each the id that replaces it (half new, half removed ones
    coming back). Depends on n, rounds and seed only."""
    rng = np.random.default_rng(seed + 1)
    live_ids = np.arange(n, dtype=np.uint64)
    removed = []  # ids removed and not back
    next_id = n
    plan = []
    for _ in range(rounds):
        out = rng.choice(n, n // 10, replace=False)
        gone = live_ids[out].copy()
        back = min(len(removed), out.size // 2)
        picks = rng.choice(len(removed), back, replace=False) if back else np.array([], dtype=int)
        returning = np.array([removed[i] for i in picks], dtype=np.uint64)
        keep = np.ones(len(removed), dtype=bool)
        keep[picks] = False
        removed = [r for r, k in zip(removed, keep) if k] + gone.tolist()
        fresh = np.arange(next_id, next_id + out.size - back, dtype=np.uint64)
        next_id += fresh.size
        new_ids = np.concatenate([returning, fresh])
        live_ids[out] = new_ids
        plan.append((out, gone, new_ids))
    return plan


def exact_top_k(x, q, k):
    s = q @ x.T
    part = np.argpartition(-s, k - 1, axis=1)[:, :k]
    top = np.take_along_axis(s, part, axis=1)
    return np.take_along_axis(part, np.argsort(-top, axis=1, kind="stable"), axis=1)


def search_figures(index, queries, truth_ids, m, threads):
    t = time.perf_counter()
    found = [index.search(q, k=K, m=m)[0] for q in queries]
    single = len(queries) / (time.perf_counter() - t)
    t = time.perf_counter()
    index.search(queries, k=K, m=m, threads=threads)
    batched = len(queries) / (time.perf_counter() - t)
    hits = sum(len(set(f.tolist()) & set(w.tolist())) for f, w in zip(found, truth_ids))
    return hits / (K * len(queries)), single, batched


def run_mode(spec):
    """One mode in this process; returns the rows of its report."""
    sys.path.insert(0, str(REPO / "python"))
    import korvane

    n, rounds, every, threads, m = (spec[k] for k in ("n", "rounds", "every", "threads", "m"))
    source = Source(spec["kind"], n, spec["seed"])
    data = source.draw(n)
    queries = source.draw(spec["queries"])
    live_ids = np.arange(n, dtype=np.uint64)
    plan = churn_plan(n, rounds, spec["seed"])
    tmp = pathlib.Path(spec["tmp"])
    rows = []

    def measure(index, round_, seconds):
        settle()
        path = tmp / f"{spec['mode']}.korvane"
        index.save(path)
        file_bytes = path.stat().st_size
        path.unlink()
        truth = live_ids[exact_top_k(data, queries, K)]
        recall, single, batched = search_figures(index, queries, truth, m, threads)
        stats = index.stats()
        settle()
        rows.append({
            "round": round_, "live": stats["live"], "records": stats["records"],
            "rss_per_live": (rss_bytes() - baseline) / stats["live"],
            "nbytes_per_live": stats["nbytes"] / stats["live"],
            "file_per_live": file_bytes / stats["live"],
            "recall": recall, "single_qps": single, "batched_qps": batched,
            "seconds": seconds,
        })

    settle()
    baseline = rss_bytes()
    if spec["mode"] == "fresh":
        index = None
        for r, (out, _, new_ids) in enumerate(plan, start=1):
            data[out] = source.draw(out.size)
            live_ids[out] = new_ids
            if r % every == 0:
                if index is not None:
                    index.close()
                    index = None
                    settle()
                baseline = rss_bytes()
                t = time.perf_counter()
                index = korvane.Index(ef_construction=64, seed=1)
                index.add(live_ids, data, threads=threads)
                measure(index, r, time.perf_counter() - t)
        return rows

    index = korvane.Index(ef_construction=64, seed=1)
    t = time.perf_counter()
    index.add(live_ids, data, threads=threads)
    measure(index, 0, time.perf_counter() - t)
    for r, (out, gone, new_ids) in enumerate(plan, start=1):
        index.remove(gone)
        fresh = source.draw(out.size)
        data[out] = fresh
        live_ids[out] = new_ids
        index.add(new_ids, fresh, threads=threads)
        del fresh
        seconds = 0.0
        if spec["mode"] == "compact" and r % every == 0:
            t = time.perf_counter()
            index.compact(threads=threads)
            seconds = time.perf_counter() - t
        measure(index, r, seconds)
    index.close()
    return rows


def median_rows(runs):
    out = []
    for rows in zip(*runs):
        merged = {"round": rows[0]["round"]}
        for key in rows[0]:
            if key != "round":
                merged[key] = statistics.median(r[key] for r in rows)
        out.append(merged)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kinds", default="easy,clustered")
    parser.add_argument("--n", type=int, default=50000, help="live vectors (default 50000)")
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--compact-every", type=int, default=5)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--m", type=int, default=64, help="search breadth (default 64)")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--seed", type=int, default=2024)
    parser.add_argument("--modes", default="plain,compact,fresh")
    parser.add_argument("--out", help="write the report as JSON here")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.worker:
        spec = json.loads(args.worker)
        print(json.dumps(run_mode(spec)))
        return

    report = {"args": vars(args), "kinds": {}}
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    with tempfile.TemporaryDirectory(prefix="korvane-churn-") as tmp:
        for kind in args.kinds.split(","):
            runs = {mode: [] for mode in args.modes.split(",")}
            for repeat in range(args.repeats):
                for mode in runs:
                    spec = {"kind": kind, "mode": mode, "n": args.n, "rounds": args.rounds,
                            "every": args.compact_every, "threads": args.threads, "m": args.m,
                            "queries": args.queries, "seed": args.seed, "tmp": tmp}
                    t = time.perf_counter()
                    done = subprocess.run([sys.executable, __file__, "--worker", json.dumps(spec)],
                                          check=True, capture_output=True, text=True, env=env)
                    runs[mode].append(json.loads(done.stdout))
                    print(f"{kind} {mode} repeat {repeat + 1}: {time.perf_counter() - t:.0f} s",
                          file=sys.stderr, flush=True)
            report["kinds"][kind] = {mode: median_rows(r) for mode, r in runs.items()}
            print_kind(kind, report["kinds"][kind], args)
    if args.out:
        pathlib.Path(args.out).write_text(json.dumps(report, indent=1))


def print_kind(kind, modes, args):
    print(f"\n{kind}, n = {args.n}, m = {args.m}, {args.threads} threads, "
          f"median of {args.repeats}")
    print(f"{'mode':8} {'round':>5} {'stored':>7} {'RSS B/live':>10} {'file B/live':>11} "
          f"{'recall@10':>9} {'single q/s':>10} {'batch q/s':>9} {'seconds':>8}")
    for mode, rows in modes.items():
        for r in rows:
            print(f"{mode:8} {r['round']:5d} {r['records']:7.0f} {r['rss_per_live']:10.0f} "
                  f"{r['file_per_live']:11.0f} {r['recall']:9.4f} {r['single_qps']:10.0f} "
                  f"{r['batched_qps']:9.0f} {r['seconds']:8.2f}")


if __name__ == "__main__":
    main()
