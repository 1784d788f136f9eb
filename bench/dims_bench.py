#!/usr/bin/python3
"""korvane against natively built hnswlib at other dimensions and metrics,
and the memory a vector takes at each dimension.

    bench/setup_peers.sh     # build-peers/hnsw_native (-O3 -march=native)
    make build               # build/libkorvane.so

    # clustered synthetic data, inner product, at 768 and 1536 components
    /usr/bin/python3 bench/dims_bench.py --dims 768,1536 --n 20000 --queries 500

    # Fashion-MNIST as the standard ANN set has it: 60,000 training images as
    # the base, the 10,000 test images as queries, 784 components, squared
    # Euclidean distance (Debian's dataset-fashion-mnist)
    /usr/bin/python3 bench/dims_bench.py --fashion

    # bytes per vector (sq8 store) at 384, 768, 1536 and 3072 components
    /usr/bin/python3 bench/dims_bench.py --bytes --n 20000

    # one library against another on 3072 components (single-query and
    # batched q/s at fixed breadths, interleaved), e.g. before and after a
    # change; the baseline runs with the Python package of its own tree
    # (OLD/build/libkorvane.so with OLD/python)
    /usr/bin/python3 bench/dims_bench.py --baseline OLD/build/libkorvane.so --n 20000

Every measurement runs in a fresh process: a build on --threads threads,
then for each breadth (korvane m, hnswlib ef) all queries one at a time on
one thread (single) and all at once on --threads threads (batched). Each
system is measured --repeats times, interleaved, and every figure is the
median of the repeats. The report gives, per data set and system, the
best single and batched q/s among the breadths whose recall@10 (median) is
at least 0.95, and korvane's ratio to hnswlib's.

Clustered data: n / 100 random unit centres plus Gaussian noise of norm 1,
renormalised (as bench/peers.py and tools/synthetic.cc make it); queries
from the same distribution. korvane runs with its defaults (structured
rotation, a centre learnt from the first batch, sq8 store, ef_construction
64); hnswlib with M 16, ef_construction 200.
"""

import argparse
import gzip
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

REPO = pathlib.Path(__file__).resolve().parent.parent
BREADTHS = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512]
FASHION = pathlib.Path("/usr/share/datasets/fashion-mnist")


def write_fbin(path, a):
    a = np.ascontiguousarray(a, dtype=np.float32)
    with open(path, "wb") as f:
        f.write(np.array(a.shape, dtype=np.uint32).tobytes())
        f.write(a.tobytes())


def clustered(rng, n, nq, dim):
    centres = rng.standard_normal((max(1, n // 100), dim)).astype(np.float32)
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)

    def draw(count):
        x = centres[rng.integers(0, centres.shape[0], count)]
        x = x + rng.standard_normal((count, dim)).astype(np.float32) / np.float32(math.sqrt(dim))
        return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)
    return draw(n), draw(nq)


def fashion():
    def images(name):
        with gzip.open(FASHION / name, "rb") as f:
            raw = f.read()
        count = int.from_bytes(raw[4:8], "big")
        return np.frombuffer(raw, np.uint8, offset=16).reshape(count, 784).astype(np.float32)
    return images("train-images-idx3-ubyte.gz"), images("t10k-images-idx3-ubyte.gz")


def exact_top_k(x, q, k, metric, chunk=512):
    out = np.empty((q.shape[0], k), dtype=np.int64)
    xn = (x.astype(np.float64) ** 2).sum(axis=1)
    for s in range(0, q.shape[0], chunk):
        block = q[s:s + chunk].astype(np.float64) @ x.T.astype(np.float64)
        key = -block if metric == "ip" else xn[None, :] - 2 * block
        part = np.argpartition(key, k, axis=1)[:, :k]
        order = np.take_along_axis(key, part, axis=1).argsort(axis=1, kind="stable")
        out[s:s + chunk] = np.take_along_axis(part, order, axis=1)
    return out


def recall(found, truth):
    k = truth.shape[1]
    return float(np.mean([len(set(f[:k]) & set(t)) / k for f, t in zip(found, truth)]))


# -- the korvane worker: one fresh build, one sweep ---------------------------

def worker(spec):
    sys.path.insert(0, spec.get("python", str(REPO / "python")))
    import korvane
    x = np.fromfile(spec["data"], dtype=np.float32, offset=8).reshape(-1, spec["dim"])
    q = np.fromfile(spec["queries"], dtype=np.float32, offset=8).reshape(-1, spec["dim"])
    k, threads = spec["k"], spec["threads"]
    start = time.perf_counter()
    # (a package from before dimensions could be chosen takes no dim)
    dim = {} if spec["dim"] == 3072 else {"dim": spec["dim"]}
    ix = korvane.Index(seed=1, metric=spec["metric"], **dim)
    ix.add(np.arange(x.shape[0]), x, threads=threads)
    build_s = time.perf_counter() - start
    points = []
    for m in spec["breadths"]:
        ix.search(q[0], k, m)
        found = np.empty((q.shape[0], k), dtype=np.int64)
        start = time.perf_counter()
        for i in range(q.shape[0]):
            ids, _ = ix.search(q[i], k, m)
            found[i, :ids.shape[0]] = ids
            found[i, ids.shape[0]:] = -1
        single_s = time.perf_counter() - start
        start = time.perf_counter()
        ix.search(q, k, m, threads=threads)
        batch_s = time.perf_counter() - start
        points.append({"breadth": m, "qps_single": q.shape[0] / single_s,
                       "qps_batch": q.shape[0] / batch_s, "ids": found.tolist()})
    print(json.dumps({"build_s": build_s, "nbytes": ix.nbytes, "points": points}))


def run_korvane(spec, library):
    env = dict(os.environ, KORVANE_LIBRARY=str(library), OMP_NUM_THREADS="1")
    out = subprocess.run([sys.executable, __file__, "--worker", json.dumps(spec)], env=env,
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def run_hnsw(native, files, args, metric):
    command = [str(native), "--data", files["data"], "--queries", files["queries"],
               "--k", str(args.k), "--M", "16", "--ef-construction", "200",
               "--threads", str(args.threads), "--seed", "1", "--metric", metric,
               "--ef", ",".join(map(str, BREADTHS))]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def summarise(runs, truth, floor=0.95):
    """Per breadth: median recall and q/s over the repeats; then the best q/s
    at recall >= floor, single and batched."""
    by_breadth = {}
    for run in runs:
        for p in run["points"]:
            ids = np.array(p["ids"])
            by_breadth.setdefault(p["breadth"], []).append(
                (recall(ids, truth), p["qps_single"], p["qps_batch"]))
    rows = []
    for b, values in sorted(by_breadth.items()):
        rows.append((b, statistics.median(v[0] for v in values),
                     statistics.median(v[1] for v in values),
                     statistics.median(v[2] for v in values)))
    passing = [r for r in rows if r[1] >= floor]
    best_single = max((r[2] for r in passing), default=None)
    best_batch = max((r[3] for r in passing), default=None)
    build = statistics.median(r["build_s"] for r in runs)
    return rows, best_single, best_batch, build


def measure(name, x, q, metric, args, native, work):
    truth = exact_top_k(x, q, args.k, metric)
    files = {"data": str(work / f"{name}-x.fbin"), "queries": str(work / f"{name}-q.fbin")}
    write_fbin(files["data"], x)
    write_fbin(files["queries"], q)
    spec = {"data": files["data"], "queries": files["queries"], "dim": x.shape[1],
            "metric": "l2" if metric == "l2" else "inner_product", "k": args.k,
            "threads": args.threads, "breadths": BREADTHS}
    korvane_runs, hnsw_runs = [], []
    for r in range(args.repeats):
        korvane_runs.append(run_korvane(spec, args.library))
        hnsw_runs.append(run_hnsw(native, files, args, metric))
        print(f"  {name}: repeat {r + 1} of {args.repeats} done", flush=True)
    kv = summarise(korvane_runs, truth)
    hn = summarise(hnsw_runs, truth)
    print(f"\n{name}: {x.shape[0]} x {x.shape[1]}, {q.shape[0]} queries, "
          f"{'squared Euclidean' if metric == 'l2' else 'inner product'}, "
          f"medians of {args.repeats}; load {os.getloadavg()[0]:.1f}")
    for label, (rows, _, _, build) in (("korvane m", kv), ("hnswlib ef", hn)):
        print(f"  {label:<11} build {build:.1f} s")
        for b, rec, qs, qb in rows:
            print(f"    {b:>4}  recall {rec:.4f}  single {qs:8.0f} q/s  batched {qb:8.0f} q/s")

    def ratio(a, b):
        return "n/a" if a is None or b is None else f"{a / b:.2f}x"
    print(f"  at recall@{args.k} >= 0.95: single {kv[1] or 0:.0f} vs {hn[1] or 0:.0f} q/s "
          f"({ratio(kv[1], hn[1])}), batched {kv[2] or 0:.0f} vs {hn[2] or 0:.0f} q/s "
          f"({ratio(kv[2], hn[2])}); build {kv[3]:.1f} vs {hn[3]:.1f} s\n", flush=True)


def bytes_worker(spec):
    """One dimension in a fresh process: the index's own count of its bytes
    and what the process gained in resident memory while building it (the
    data excluded), per vector."""
    sys.path.insert(0, str(REPO / "python"))
    import korvane
    x, _ = clustered(np.random.default_rng(5), spec["n"], 1, spec["dim"])
    ids = np.arange(spec["n"], dtype=np.uint64)
    settle()  # the generator's temporaries given back
    before = rss_bytes()
    ix = korvane.Index(seed=1, dim=spec["dim"])
    ix.add(ids, x, threads=spec["threads"])
    settle()  # and the batch's staging
    print(json.dumps({"nbytes": ix.nbytes / spec["n"], "rss": (rss_bytes() - before) / spec["n"]}))


def bytes_per_vector(args):
    print(f"bytes per vector, {args.n} clustered vectors added in one batch, sq8 store, "
          "structured rotation, learnt centre: Index.nbytes / n, and the resident memory the "
          "build added / n")
    for dim in (384, 768, 1536, 3072):
        spec = {"mode": "bytes", "dim": dim, "n": args.n, "threads": args.threads}
        env = dict(os.environ, KORVANE_LIBRARY=str(args.library), OMP_NUM_THREADS="1")
        out = subprocess.run([sys.executable, __file__, "--worker", json.dumps(spec)], env=env,
                             check=True, capture_output=True, text=True).stdout
        r = json.loads(out.strip().splitlines()[-1])
        print(f"  {dim:>5} components: {r['nbytes']:6.0f} B/vector held, "
              f"{r['rss']:6.0f} B/vector resident", flush=True)


def baseline(args):
    rng = np.random.default_rng(11)
    x, q = clustered(rng, args.n, args.queries, 3072)
    with tempfile.TemporaryDirectory() as d:
        files = {"data": f"{d}/x.fbin", "queries": f"{d}/q.fbin"}
        write_fbin(files["data"], x)
        write_fbin(files["queries"], q)
        spec = {"data": files["data"], "queries": files["queries"], "dim": 3072,
                "metric": "inner_product", "k": args.k, "threads": args.threads,
                "breadths": [32, 64, 128]}
        runs = {"baseline": [], "this": []}
        # The baseline library with the Python package of its own tree.
        old = dict(spec, python=str(pathlib.Path(args.baseline).resolve().parent.parent / "python"))
        for r in range(args.repeats):
            runs["baseline"].append(run_korvane(old, args.baseline))
            runs["this"].append(run_korvane(spec, args.library))
    print(f"3072 components, {args.n} clustered vectors, {args.queries} queries; single-query "
          f"q/s, medians of {args.repeats} interleaved runs; load {os.getloadavg()[0]:.1f}")
    for i, m in enumerate([32, 64, 128]):
        base = statistics.median(r["points"][i]["qps_single"] for r in runs["baseline"])
        this = statistics.median(r["points"][i]["qps_single"] for r in runs["this"])
        bb = statistics.median(r["points"][i]["qps_batch"] for r in runs["baseline"])
        tb = statistics.median(r["points"][i]["qps_batch"] for r in runs["this"])
        print(f"  m {m:>4}: single {this:7.0f} vs {base:7.0f} q/s ({this / base:.3f}x), "
              f"batched {tb:7.0f} vs {bb:7.0f} q/s ({tb / bb:.3f}x)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--dims", default="", help="clustered data at these dimensions")
    parser.add_argument("--fashion", action="store_true", help="Fashion-MNIST, Euclidean")
    parser.add_argument("--bytes", action="store_true", help="bytes per vector by dimension")
    parser.add_argument("--baseline", help="another libkorvane.so to compare at 3072")
    parser.add_argument("--n", type=int, default=20000)
    parser.add_argument("--queries", type=int, default=500)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--library", default=os.environ.get("KORVANE_LIBRARY",
                                                            str(REPO / "build/libkorvane.so")))
    parser.add_argument("--native", default=str(REPO / "build-peers/hnsw_native"))
    args = parser.parse_args()
    if args.worker:
        spec = json.loads(args.worker)
        return bytes_worker(spec) if spec.get("mode") == "bytes" else worker(spec)
    if args.bytes:
        bytes_per_vector(args)
    if args.baseline:
        baseline(args)
    native = pathlib.Path(args.native)
    if (args.dims or args.fashion) and not native.exists():
        subprocess.run([str(REPO / "bench/setup_peers.sh"), str(native.parent)], check=True)
    with tempfile.TemporaryDirectory() as d:
        work = pathlib.Path(d)
        rng = np.random.default_rng(7)
        for dim in [int(v) for v in args.dims.split(",") if v]:
            x, q = clustered(rng, args.n, args.queries, dim)
            measure(f"clustered-{dim}", x, q, "ip", args, native, work)
        if args.fashion:
            x, q = fashion()
            measure("fashion-mnist-784", x, q, "l2", args, native, work)


if __name__ == "__main__":
    main()
