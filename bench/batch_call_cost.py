"""What a batch call costs beyond its searches: per-query time of batches
of 1 and 4 queries (one thread) against single searches, on an index of n
vectors of `dim` components.

    /usr/bin/python3 bench/batch_call_cost.py N DIM
"""
import sys, time, numpy as np
sys.path.insert(0, __import__("os").path.join(__import__("os").path.dirname(__import__("os").path.abspath(__file__)), "..", "python"))
import korvane
rng = np.random.default_rng(1)
n, dim = int(sys.argv[1]), int(sys.argv[2])
c = rng.normal(size=(500, dim)).astype(np.float32)
X = (c[rng.integers(0, 500, n)] + 0.5 * rng.normal(size=(n, dim))).astype(np.float32)
ix = korvane.Index(dim=dim, rotation="structured", seed=3)
ix.add(np.arange(n, dtype=np.uint64), X, threads=2)
Q = X[:200]
for bs in (1, 4):
    best = []
    for rep in range(5):
        t = time.perf_counter()
        for i in range(0, 200, bs):
            ix.search(Q[i:i+bs], k=10, m=64, threads=1) if bs > 1 else ix.search(Q[i:i+1], k=10, m=64, threads=1)
        best.append((time.perf_counter() - t) / 200)
    t = time.perf_counter()
    for i in range(200):
        ix.search(Q[i], k=10, m=64)
    single = (time.perf_counter() - t) / 200
    print(f"n {n} batch of {bs}: {1e6*min(best):.0f} us/query; single {1e6*single:.0f} us/query")
