"""How long a save holds a writer off: one thread adds vectors one at a
time while another saves the index; the longest single add beside the
saves against the longest without them, and the saves' own durations.

    /usr/bin/python3 bench/save_during_writes.py [--n 50000] [--dim 768]
        [--saves 5]
"""
import argparse
import os
import statistics
import sys
import tempfile
import threading
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import korvane  # noqa: E402


def clustered(n, dim, seed):
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(500, dim)).astype(np.float32)
    x = centres[rng.integers(0, 500, n)] + 0.5 * rng.normal(size=(n, dim)).astype(np.float32)
    return x / np.linalg.norm(x, axis=1, keepdims=True)


def adds(ix, X, first, count, stop=None):
    """Adds X[0..count) one at a time under ids first..; the duration of
    each add, in seconds."""
    out = []
    for i in range(count):
        if stop is not None and stop.is_set():
            break
        t = time.perf_counter()
        ix.add(first + i, X[i])
        out.append(time.perf_counter() - t)
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--n", type=int, default=50000)
    p.add_argument("--dim", type=int, default=768)
    p.add_argument("--saves", type=int, default=5)
    a = p.parse_args()
    base = clustered(a.n, a.dim, 1)
    extra = clustered(20000, a.dim, 2)
    ix = korvane.Index(dim=a.dim, rotation="structured", seed=3)
    ix.add(np.arange(a.n, dtype=np.uint64), base, threads=2)
    print(f"load {os.getloadavg()[0]:.1f}; {a.n} vectors of {a.dim}, sq8, structured")
    quiet = adds(ix, extra, 10_000_000, 2000)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "index.korvane")
        stop = threading.Event()
        beside = []
        writer = threading.Thread(
            target=lambda: beside.extend(adds(ix, extra[2000:], 20_000_000, 18000, stop)))
        writer.start()
        saves = []
        for _ in range(a.saves):
            time.sleep(0.05)
            t = time.perf_counter()
            ix.save(path)
            saves.append(time.perf_counter() - t)
            size = os.path.getsize(path)
        stop.set()
        writer.join()
    ms = lambda s: f"{1000 * s:.1f} ms"
    print(f"save of {size / 2**20:.0f} MiB: median {ms(statistics.median(saves))}, "
          f"max {ms(max(saves))} over {len(saves)}")
    print(f"single add without saves: median {ms(statistics.median(quiet))}, "
          f"max {ms(max(quiet))} over {len(quiet)}")
    print(f"single add beside saves:  median {ms(statistics.median(beside))}, "
          f"max {ms(max(beside))} over {len(beside)}")


if __name__ == "__main__":
    main()
