"""search_filtered by each strategy against brute force over the allowed
vectors, for a table of allow-lists."""

import numpy as np
import pytest

import korvane

DIM = korvane.DIM
N = 1200
K = 10
CLUSTERS = 12


@pytest.fixture(scope="module")
def setting():
    rng = np.random.default_rng(77)
    centres = rng.standard_normal((CLUSTERS, DIM), dtype=np.float32)
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    labels = rng.integers(0, CLUSTERS, size=N)
    scale = np.float32(1.0 / np.sqrt(DIM))
    vectors = centres[labels] + rng.standard_normal((N, DIM), dtype=np.float32) * scale
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    queries = centres[rng.integers(0, CLUSTERS, size=8)]
    queries = queries + rng.standard_normal(queries.shape, dtype=np.float32) * scale
    queries = np.ascontiguousarray(queries / np.linalg.norm(queries, axis=1, keepdims=True))
    ids = np.arange(N, dtype=np.uint64) * np.uint64(31) + np.uint64(5)
    removed = ids[4::9]
    with korvane.Index(ef_construction=64, seed=3) as ix:
        ix.add(ids, vectors, threads=2)
        ix.remove(removed)
        yield ix, ids, vectors, queries, labels, set(removed.tolist())


def allow_lists(ids, labels, removed):
    return {
        "empty": [],
        "one id": [ids[5]],
        "unknown ids": [0, 1, int(ids[-1]) + 1, 2**64 - 1],
        "removed ids": sorted(removed),
        "repeated ids": [ids[7], ids[7], ids[300], ids[7], ids[300]],
        "all ids": ids,
        "every other id": ids[::2],
        "one whole cluster": ids[labels == 3],
    }


@pytest.mark.parametrize("exact", [None, True, False])
def test_every_allow_list_against_brute_force(setting, exact):
    ix, ids, vectors, queries, labels, removed = setting
    position = {int(v): i for i, v in enumerate(ids)}
    hits = wanted = 0
    for name, allowed in allow_lists(ids, labels, removed).items():
        live = sorted({position[int(a)] for a in allowed
                       if int(a) in position and int(a) not in removed})
        live_ids = set(int(ids[i]) for i in live)
        expected = min(K, len(live))
        found, scores, counts = ix.search_filtered(queries, allowed, k=K, exact=exact,
                                                   return_counts=True)
        assert (counts == expected).all(), name
        for q in range(queries.shape[0]):
            row = found[q, :counts[q]].tolist()
            assert set(row) <= live_ids, name
            assert len(set(row)) == len(row), f"{name}: an id returned twice"
            assert (np.diff(scores[q, :counts[q]]) <= 0).all(), name
            one_ids, one_scores = ix.search_filtered(queries[q], allowed, k=K, exact=exact)
            np.testing.assert_array_equal(one_ids, found[q, :counts[q]])
            np.testing.assert_array_equal(one_scores, scores[q, :counts[q]])
            if live:
                truth = np.array(live)[np.argsort(-(vectors[live] @ queries[q]),
                                                  kind="stable")[:expected]]
                hits += len(set(row) & set(ids[truth].tolist()))
                wanted += expected
    # Measured here: 1.0 for the scan, 0.99 for the walk (sq8 store).
    assert hits / wanted >= (0.95 if exact else 0.9)


def test_the_answer_does_not_depend_on_threads(setting):
    ix, ids, _, queries, _, _ = setting
    for exact in (None, True, False):
        first = ix.search_filtered(queries, ids[::3], k=K, exact=exact, return_counts=True)
        for threads in (2, 5):
            again = ix.search_filtered(queries, ids[::3], k=K, exact=exact, threads=threads,
                                       return_counts=True)
            for a, b in zip(first, again):
                np.testing.assert_array_equal(a, b)


def test_walk_breadth_caps_the_results(setting):
    ix, ids, _, queries, _, _ = setting
    assert len(ix.search_filtered(queries[0], ids, k=50, exact=False, m=20)[0]) == 20
    assert len(ix.search_filtered(queries[0], ids, k=50, exact=True, m=20)[0]) == 50


@pytest.mark.parametrize("bad", [
    {"exact": "yes"}, {"exact": 1}, {"exact": 0.0}, {"m": 0}, {"m": -3}, {"m": 2**64},
    {"m": True},
])
def test_bad_arguments_are_refused(setting, bad):
    ix, ids, _, queries, _, _ = setting
    with pytest.raises(ValueError):
        ix.search_filtered(queries[0], ids[:5], **bad)
