"""Searches beside updates: one thread adds (or removes) while others
search, and the searches neither wait for it nor see half of anything."""
import threading

import numpy as np

import korvane

DIM = 32


def clustered(n, seed):
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(16, DIM)).astype(np.float32) * 3
    return (centres[rng.integers(0, 16, n)] + rng.normal(size=(n, DIM))).astype(np.float32)


def test_searches_run_beside_a_batch_add_and_see_a_prefix():
    X = clustered(30000, 1)
    ids = np.arange(5000, 5000 + len(X), dtype=np.uint64)
    with korvane.Index(dim=DIM, rotation="structured", store="fp32", seed=2) as ix:
        ix.add(ids[:1000], X[:1000])
        adding = threading.Thread(target=ix.add, args=(ids[1000:], X[1000:], 1))
        adding.start()
        overlapped = 0
        query = 0
        while adding.is_alive():
            q = X[query % len(X)]
            query += 1
            got, scores = ix.search(q, k=10, m=64)
            committed = len(ix)
            # A batch commits in order: every result is one of the first
            # `committed` vectors (len() read after the search).
            assert got.size > 0
            assert np.all(got < 5000 + committed)
            assert np.all(np.diff(scores) <= 0)
            # fp32 scores are the exact inner products of what was added.
            want = X[(got - 5000).astype(np.int64)] @ q
            np.testing.assert_allclose(scores, want, rtol=1e-4, atol=1e-3)
            if committed < len(X) and adding.is_alive():
                overlapped += 1
        adding.join()
        assert len(ix) == len(X)
        # With the index held for the whole batch, no search could have
        # finished while it ran.
        assert overlapped > 0


def test_removals_beside_searches_are_atomic_and_final():
    X = clustered(3000, 3)
    ids = np.arange(len(X), dtype=np.uint64)
    with korvane.Index(dim=DIM, rotation="structured", seed=4) as ix:
        ix.add(ids, X)
        removed = threading.Event()
        gone = ids[::2]
        errors = []

        def search():
            try:
                for i in range(400):
                    done = removed.is_set()
                    got, _ = ix.search(X[i], k=10, m=64)
                    if done:
                        # Removals that returned before the search began
                        # are never undone.
                        assert not np.any(np.isin(got, gone))
            except BaseException as e:  # reported by the main thread
                errors.append(e)

        searchers = [threading.Thread(target=search) for _ in range(3)]
        for t in searchers:
            t.start()
        ix.remove(gone)
        removed.set()
        for t in searchers:
            t.join()
        assert not errors, errors[0]
        assert len(ix) == len(X) - len(gone)
        ix.compact()
        got, _ = ix.search(X[0], k=10)
        assert not np.any(np.isin(got, gone))
