#!/usr/bin/python3
"""Recall of korvane on data whose vectors share a direction, with and
without a centre, against the same data with its mean taken away; and what
the centre costs a search.

    make build
    /usr/bin/python3 bench/centre_bench.py                 # 20,000 vectors, 300 queries
    /usr/bin/python3 bench/centre_bench.py --n 10000       # a busy machine

Data (peers.py's generators, unit vectors, queries from the same
distribution; or, with --fashion, the first n training images of
Fashion-MNIST as indexed vectors and its test images as queries, pixels
scaled to unit length and zero-padded to 3072 components):
- clustered, shared s: the clustered data of peers.py (n / 100 centres,
  noise of norm 1), every vector and query moved by s along one fixed random
  unit direction and renormalised; random pairs then have a mean cosine of
  about s^2 / (1 + s^2): 0.5 for s = 1, 0.8 for s = 2.
- positive: the same clustered vectors with every component made
  non-negative (|x|, renormalised), as raw pixel or count features are.

For each set, recall@10 against the exact inner-product top 10 at every m
of the sweep for five indexes (sq8 store, seed 1, built on --threads
threads, the vectors added in one batch):
- plain: the data as it is, no centre (centre=None);
- trained: the data as it is, the centre trained on the first 1,000
  vectors (Index.train);
- learnt: the data as it is, an Index with its default centre, learnt from
  the first batch (here the whole data set);
- data centred: a plain index over the data with its mean taken away, and
  the queries moved by the same mean (a data set of its own with its own
  exact top 10): the recall centring should reach;
- data centred, unit length: the same, every vector and query scaled to
  unit length again after the mean is taken away (where the data was of
  unit length, the same kind of problem as before, its shared direction
  gone; without it, inner products of centred vectors of unequal lengths
  are a harder problem than the one the index is asked).

With --peer, hnswlib (python3-hnswlib: M 16, ef_construction 200, inner
product, which computes exact inner products) on the data as it is, at ef
16 / 32 / 64 / 128: the reference that does not care where the data sits.

Centre cost: single-query searches (one thread, m 64, every query
--cost-repeats times, median over rounds) on two indexes over data that is
already centred, one without a centre and one whose centre is the data's
mean (close to zero): the graphs and candidates are alike, so the difference
is the subtraction, the query term and the per-candidate terms.
"""

import argparse
import os
import pathlib
import statistics
import sys
import time

import numpy as np

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "bench"))
sys.path.insert(0, str(REPO / "python"))
if "KORVANE_LIBRARY" not in os.environ and (REPO / "build" / "libkorvane.so").exists():
    os.environ["KORVANE_LIBRARY"] = str(REPO / "build" / "libkorvane.so")

import korvane  # noqa: E402
import peers  # noqa: E402

BREADTHS = [32, 64, 128, 256, 512]
TRAIN_ROWS = 1000
PEER_EFS = [16, 32, 64, 128]


def shared_direction(rng, x, q, strength):
    u = rng.standard_normal(peers.DIM).astype(np.float32)
    u /= np.linalg.norm(u)
    for a in (x, q):
        a += np.float32(strength) * u
        peers.normalise_rows(a)


def mean_pair_cosine(x, pairs=20000, seed=0):
    rng = np.random.default_rng(seed)
    i = rng.integers(0, x.shape[0], pairs)
    j = rng.integers(0, x.shape[0], pairs)
    keep = i != j
    return float(np.mean(np.sum(x[i[keep]] * x[j[keep]], axis=1)))


FASHION = pathlib.Path("/usr/share/datasets/fashion-mnist")


def fashion_images(name, rows):
    """The first `rows` images of an idx file of Debian's
    dataset-fashion-mnist as unit vectors of their pixels (all of them
    non-negative), zero-padded to the index's dimension."""
    import gzip
    with gzip.open(FASHION / name) as f:
        raw = f.read()
    count, height, width = (int.from_bytes(raw[i:i + 4], "big") for i in (4, 8, 12))
    rows = min(rows, count)
    pixels = np.frombuffer(raw, np.uint8, rows * height * width, 16).reshape(rows, -1)
    out = np.zeros((rows, peers.DIM), np.float32)
    out[:, :pixels.shape[1]] = pixels
    return peers.normalise_rows(out)


def data_sets(args):
    if args.fashion:
        yield ("Fashion-MNIST pixels", fashion_images("train-images-idx3-ubyte.gz", args.n),
               fashion_images("t10k-images-idx3-ubyte.gz", args.queries))
        return
    rng = np.random.default_rng(args.seed)
    clusters = max(1, args.n // 100)
    centres = peers.normalise_rows(rng.standard_normal((clusters, peers.DIM), dtype=np.float32))
    base_x = peers.clustered(rng, centres, args.n, 1.0)
    base_q = peers.clustered(rng, centres, args.queries, 1.0)
    for strength in args.shared:
        x, q = base_x.copy(), base_q.copy()
        shared_direction(np.random.default_rng(args.seed + 1), x, q, strength)
        yield f"clustered, shared {strength:g}", x, q
    if args.positive:
        x = peers.normalise_rows(np.abs(base_x))
        q = peers.normalise_rows(np.abs(base_q))
        yield "positive (|x|)", x, q


def build(x, threads, train=None, learn=False):
    index = korvane.Index(ef_construction=64, seed=1, store="sq8",
                          centre="learn" if learn else None)
    if train is not None:
        index.train(np.ascontiguousarray(train))
    index.add(np.arange(x.shape[0], dtype=np.uint64), x, threads=threads)
    return index


def recalls(index, q, truth, k):
    out = []
    for m in BREADTHS:
        found = index.search(q, k=k, m=m, threads=2)[0].astype(np.int64)
        out.append(peers.recall(found, truth))
    return out


def single_query_seconds(index, q, m, repeats):
    rounds = []
    for _ in range(repeats):
        start = time.perf_counter()
        for row in q:
            index.search(row, k=10, m=m)
        rounds.append((time.perf_counter() - start) / q.shape[0])
    return statistics.median(rounds)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog=__doc__.split("\n\n", 1)[1])
    parser.add_argument("--n", type=int, default=20000)
    parser.add_argument("--queries", type=int, default=300)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--seed", type=int, default=2024)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--shared", default="0,1,2",
                        help="shared-direction strengths, comma-separated (default 0,1,2)")
    parser.add_argument("--no-positive", dest="positive", action="store_false",
                        help="leave out the all-positive data set")
    parser.add_argument("--peer", action="store_true",
                        help="also measure hnswlib (M 16, ef_construction 200) on each set")
    parser.add_argument("--fashion", action="store_true",
                        help="Fashion-MNIST's pixels (dataset-fashion-mnist), unit length and "
                             "zero-padded to 3072 components, instead of the generated sets")
    parser.add_argument("--cost-repeats", type=int, default=5,
                        help="rounds of single-query searches for the centre's cost (0: skip)")
    args = parser.parse_args()
    args.shared = [float(s) for s in args.shared.split(",") if s]

    print(f"# bench/centre_bench.py {' '.join(sys.argv[1:])}")
    print(f"# n {args.n}, {args.queries} queries, recall@{args.k}, sq8 store, "
          f"m {'/'.join(map(str, BREADTHS))}")
    print("| data | mean pair cosine | index | " + " | ".join(f"m {m}" for m in BREADTHS) + " |")
    print("|---|---|---|" + "---|" * len(BREADTHS))
    for name, x, q in data_sets(args):
        cosine = mean_pair_cosine(x)
        mean = x.mean(axis=0, dtype=np.float64).astype(np.float32)
        xc, qc = x - mean, q - mean
        truth = peers.exact_top_k(x, q, args.k)[0]
        truth_c = peers.exact_top_k(xc, qc, args.k)[0]
        # Centred, then unit length again: the same kind of problem as the
        # data as it was (every vector of one length), without the shared
        # direction.
        xu, qu = peers.normalise_rows(xc.copy()), peers.normalise_rows(qc.copy())
        truth_u = peers.exact_top_k(xu, qu, args.k)[0]
        rows = [("plain", x, q, truth, None, False),
                ("trained", x, q, truth, x[:TRAIN_ROWS], False),
                ("learnt", x, q, truth, None, True),
                ("data centred", xc, qc, truth_c, None, False),
                ("data centred, unit length", xu, qu, truth_u, None, False)]
        for label, data, queries, t, train, learn in rows:
            index = build(data, args.threads, train, learn)
            assert (index.centre is not None) == (train is not None or learn)
            r = recalls(index, queries, t, args.k)
            index.close()
            print(f"| {name} | {cosine:.2f} | {label} | " + " | ".join(f"{v:.3f}" for v in r)
                  + " |", flush=True)
        if args.peer:
            import hnswlib
            peer = hnswlib.Index(space="ip", dim=peers.DIM)
            peer.init_index(max_elements=x.shape[0], M=16, ef_construction=200, random_seed=1)
            peer.set_num_threads(args.threads)
            peer.add_items(x, np.arange(x.shape[0]))
            r = []
            for ef in PEER_EFS:
                peer.set_ef(max(ef, args.k))
                r.append(peers.recall(peer.knn_query(q, k=args.k)[0].astype(np.int64), truth))
            print(f"| {name} | {cosine:.2f} | hnswlib, ef {'/'.join(map(str, PEER_EFS))} | "
                  + " | ".join(f"{v:.3f}" for v in r) + " | |", flush=True)

    if args.cost_repeats > 0:
        rng = np.random.default_rng(args.seed + 7)
        clusters = max(1, args.n // 100)
        centres = peers.normalise_rows(rng.standard_normal((clusters, peers.DIM),
                                                           dtype=np.float32))
        x = peers.clustered(rng, centres, args.n, 1.0)
        q = peers.clustered(rng, centres, args.queries, 1.0)
        plain = build(x, args.threads)
        centred = build(x, args.threads, x)
        t_plain, t_centred = [], []
        for _ in range(args.cost_repeats):  # interleaved, so that load hits both alike
            t_plain.append(single_query_seconds(plain, q, 64, 1))
            t_centred.append(single_query_seconds(centred, q, 64, 1))
        a, b = statistics.median(t_plain), statistics.median(t_centred)
        print(f"\ncentre cost, single queries at m 64 on centred data (median of "
              f"{args.cost_repeats} rounds of {args.queries}): no centre {a * 1e6:.1f} us, "
              f"centre {b * 1e6:.1f} us, ratio {b / a:.4f}")


if __name__ == "__main__":
    main()
