"""Indexes of other dimensions and the Euclidean metric through the Python
package: lengths checked at every entry point, answers against brute
force, files that keep their dimension."""

import numpy as np
import pytest

import korvane


def clustered(rng, n, dim, offset=0.5):
    centres = rng.standard_normal((8, dim)).astype(np.float32)
    x = centres[rng.integers(0, 8, n)] + 0.6 * rng.standard_normal((n, dim)).astype(np.float32)
    return (x + np.float32(offset)).astype(np.float32)


def brute_force(metric, vectors, queries, k):
    if metric == "l2":
        d = ((queries[:, None, :].astype(np.float64) - vectors[None, :, :]) ** 2).sum(-1)
        return np.argsort(d, axis=1, kind="stable")[:, :k], d
    if metric == "cosine":
        v = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
        q = queries / np.linalg.norm(queries, axis=1, keepdims=True)
        s = q.astype(np.float64) @ v.T.astype(np.float64)
    else:
        s = queries.astype(np.float64) @ vectors.T.astype(np.float64)
    return np.argsort(-s, axis=1, kind="stable")[:, :k], s


@pytest.fixture(scope="module")
def built():
    """One index per (dim, metric), with its vectors and queries."""
    rng = np.random.default_rng(3)
    out = {}
    for dim, metric in [(100, "l2"), (768, "inner_product"), (384, "cosine"), (784, "l2")]:
        vectors = clustered(rng, 600, dim)
        # Queries near stored vectors: their nearest neighbours stand out
        # from the rest of their cluster.
        queries = vectors[::30] + 0.2 * rng.standard_normal((20, dim)).astype(np.float32)
        ix = korvane.Index(seed=1, store="fp32", metric=metric, dim=dim)
        ix.add(np.arange(600), vectors, threads=2)
        out[dim, metric] = (ix, vectors, queries)
    yield out
    for ix, _, _ in out.values():
        ix.close()


@pytest.mark.parametrize("key", [(100, "l2"), (768, "inner_product"), (384, "cosine"),
                                 (784, "l2")])
def test_answers_against_brute_force(built, key):
    ix, vectors, queries = built[key]
    dim, metric = key
    assert ix.dim == dim and ix.metric == metric
    ids, scores = ix.search(queries, k=10, m=128)
    truth, exact = brute_force(metric, vectors, queries, 10)
    recall = np.mean([len(set(a) & set(b)) / 10 for a, b in zip(ids, truth)])
    assert recall >= 0.85, recall
    # Best first: distances ascending, similarities descending; each score
    # the exact one (the fp32 store).
    steps = np.diff(scores, axis=1)
    assert (steps >= 0).all() if metric == "l2" else (steps <= 0).all()
    want = np.take_along_axis(exact, ids.astype(np.int64), axis=1)
    np.testing.assert_allclose(scores, want, rtol=1e-3, atol=1e-3 * np.abs(want).max())
    # Filtered: exact among the allowed, ordered as search orders.
    allowed = np.arange(0, 600, 4)
    fids, fscores = ix.search_filtered(queries, allowed, k=10, exact=True)
    sub_truth, _ = brute_force(metric, vectors[allowed], queries, 10)
    np.testing.assert_array_equal(np.sort(fids, axis=1), np.sort(allowed[sub_truth], axis=1))
    one_ids, one_scores = ix.search(queries[3], k=10, m=128)
    np.testing.assert_array_equal(one_ids, ids[3])
    np.testing.assert_array_equal(one_scores, scores[3])


def test_lengths_are_checked_at_every_entry_point(built):
    ix, vectors, queries = built[768, "inner_product"]
    wrong = np.zeros(3072, np.float32)
    calls = {
        "add": lambda: ix.add(10_000, wrong),
        "add batch": lambda: ix.add([10_000, 10_001], np.zeros((2, 767), np.float32)),
        "search": lambda: ix.search(wrong),
        "search batch": lambda: ix.search(np.zeros((2, 769), np.float32)),
        "search_filtered": lambda: ix.search_filtered(wrong, [1, 2]),
        "train": lambda: ix.train(np.zeros((4, 3072), np.float32)),
    }
    for name, call in calls.items():
        with pytest.raises(ValueError, match=r"768 components.*not 7(67|69)|768 components.*not 3072"):
            call()
    assert len(ix) == 600
    with pytest.raises(ValueError, match="5 components.*not 6"):
        korvane.Index(dim=5, centre=np.zeros(6, np.float32))
    for dim in (0, 16385, -1):
        with pytest.raises(ValueError, match="dim"):
            korvane.Index(dim=dim)


def test_files_keep_their_dimension(built, tmp_path):
    ix, vectors, queries = built[784, "l2"]
    path = tmp_path / "fashion-like.korvane"
    ix.save(path)
    with korvane.Index.load(path) as back:
        assert back.dim == 784 and back.metric == "l2" and len(back) == 600
        a = ix.search(queries, k=10)
        b = back.search(queries, k=10)
        np.testing.assert_array_equal(a[0], b[0])
        np.testing.assert_array_equal(a[1], b[1])
        # Queried with vectors of another length: refused, naming both.
        with pytest.raises(ValueError, match="784 components .*not 3072"):
            back.search(np.ones(3072, np.float32))


def test_learnt_centre_and_compaction_at_another_dimension():
    rng = np.random.default_rng(9)
    vectors = clustered(rng, 500, 100, offset=3.0)
    with korvane.Index(seed=2, metric="l2", dim=100, store="fp32") as ix:
        ix.add(np.arange(500), vectors)
        centre = ix.centre
        assert centre is not None and centre.shape == (100,)
        np.testing.assert_allclose(centre, vectors.mean(axis=0), rtol=1e-4, atol=1e-4)
        ix.remove(np.arange(0, 500, 5))
        assert ix.compact() == 100
        ids, dist = ix.search(vectors[1], k=1)
        assert ids[0] == 1 and abs(dist[0]) < 1e-3
