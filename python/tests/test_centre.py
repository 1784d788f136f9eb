"""Centred indexes from Python: train(), the centre property, scores that
stay the inner products of the vectors as given, and what train() refuses."""

import numpy as np
import pytest

import korvane

DIM = korvane.DIM
N = 800
K = 10


def shared_direction_data(seed, n, queries, strength=2.0):
    """Clustered unit vectors moved along one shared direction (random
    pairs then have a mean cosine near 0.8), and queries like them."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((20, DIM), dtype=np.float32)
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    u = rng.standard_normal(DIM, dtype=np.float32)
    u /= np.linalg.norm(u)

    def draw(count):
        x = centres[rng.integers(0, 20, count)] + rng.standard_normal(
            (count, DIM), dtype=np.float32) / np.float32(np.sqrt(DIM))
        x /= np.linalg.norm(x, axis=1, keepdims=True)
        x += np.float32(strength) * u
        x /= np.linalg.norm(x, axis=1, keepdims=True)
        return x

    return draw(n), draw(queries)


@pytest.fixture(scope="module")
def data():
    return shared_direction_data(7, N, 30)


@pytest.fixture(scope="module")
def trained(data):
    vectors, _ = data
    with korvane.Index(seed=5, store="fp32") as ix:
        ix.train(vectors[:300])
        ix.add(np.arange(N, dtype=np.uint64), vectors, threads=2)
        yield ix


def test_trained_index_scores_are_inner_products(trained, data):
    vectors, queries = data
    mean = vectors[:300].astype(np.float64).mean(axis=0).astype(np.float32)
    np.testing.assert_array_equal(trained.centre, mean)
    ids, scores = trained.search(queries, k=K, m=64, threads=2)
    exact = queries @ vectors.T
    for q in range(queries.shape[0]):
        np.testing.assert_allclose(scores[q], exact[q, ids[q].astype(np.int64)], atol=2e-5)
    truth = np.argsort(-exact, axis=1, kind="stable")[:, :K]
    hits = sum(np.intersect1d(ids[q].astype(np.int64), truth[q]).size for q in range(len(truth)))
    assert hits / truth.size >= 0.95


def test_train_refuses_what_it_cannot_use(data):
    vectors, _ = data
    with korvane.Index(seed=5) as ix:
        assert ix.centre is None
        cases = [
            (ValueError, "an empty sample", lambda: ix.train(vectors[:0]), "at least one vector"),
            (ValueError, "only NaN rows",
             lambda: ix.train(np.full((2, DIM), np.nan, np.float32)),
             "none of the 2 samples is finite"),
            (ValueError, "wrong width", lambda: ix.train(vectors[:3, :100]), "3072 components"),
            (ValueError, "three dimensions", lambda: ix.train(vectors[:4].reshape(2, 2, DIM)),
             "shape"),
            (TypeError, "strings", lambda: ix.train("vectors"), "real numbers"),
            (TypeError, "complex numbers", lambda: ix.train(vectors[:2].astype(np.complex64)),
             "real numbers"),
        ]
        for error, name, call, words in cases:
            with pytest.raises(error, match=words):
                call()
                pytest.fail(name)
        assert ix.centre is None, "failed calls set nothing"
        ix.add(1, vectors[0])
        with pytest.raises(ValueError, match="already holds vectors"):
            ix.train(vectors[:10])
        assert ix.centre is None


def test_one_vector_is_its_own_mean_and_array_likes_are_taken(data):
    vectors, _ = data
    with korvane.Index(seed=5) as ix:
        ix.train(vectors[3])
        np.testing.assert_array_equal(ix.centre, vectors[3])
    for sample in (vectors[:6:2], vectors[:6:2].astype(np.float64), vectors[:6:2].tolist()):
        with korvane.Index(seed=5) as ix:
            ix.train(sample)
            expected = vectors[:6:2].astype(np.float64).mean(axis=0).astype(np.float32)
            np.testing.assert_array_equal(ix.centre, expected)


def test_where_the_centre_comes_from_and_a_file_keeps_it(data, tmp_path):
    vectors, queries = data
    given = np.linspace(-0.01, 0.01, DIM, dtype=np.float32)
    mean = vectors[:300].astype(np.float64).mean(axis=0).astype(np.float32)
    cases = [
        # name, Index(centre=...), first batch, expected centre
        ("learnt from a first batch of 300", "learn", 300, mean),
        ("a first batch of 100 is too small", "learn", 100, None),
        ("none asked for", None, 300, None),
        ("given", given.copy(), 300, given),
        ("given as a list", given.tolist(), 300, given),
        ("given as float64", given.astype(np.float64), 300, given),
    ]
    for name, centre, batch, expected in cases:
        path = tmp_path / "centred.korvane"
        with korvane.Index(seed=3, centre=centre) as ix:
            if isinstance(centre, np.ndarray):
                centre[0] = 99.0  # the index holds its own copy
            ix.add(np.arange(batch, dtype=np.uint64), vectors[:batch])
            ix.add(np.arange(batch, N, dtype=np.uint64), vectors[batch:])
            if expected is None:
                assert ix.centre is None, name
            else:
                np.testing.assert_array_equal(ix.centre, expected, err_msg=name)
            ids, scores = ix.search(queries, k=K, m=48)
            ix.save(path)
        with korvane.Index.load(path) as back:
            if expected is None:
                assert back.centre is None, name
            else:
                np.testing.assert_array_equal(back.centre, expected, err_msg=name)
            ids2, scores2 = back.search(queries, k=K, m=48)
            np.testing.assert_array_equal(ids2, ids, err_msg=name)
            np.testing.assert_array_equal(scores2, scores, err_msg=name)


def test_index_refuses_centres_it_cannot_use():
    cases = [
        (ValueError, "another word", "mean", "centre must be None"),
        (ValueError, "two vectors", np.zeros((2, DIM), np.float32), r"shape \(3072,\)"),
        (ValueError, "too short", np.zeros(100, np.float32), "3072 components"),
        (ValueError, "a NaN", np.where(np.arange(DIM) == 7, np.nan, 0).astype(np.float32),
         "NaN or infinite"),
        (TypeError, "booleans", np.zeros(DIM, bool), "real numbers"),
    ]
    for error, name, centre, words in cases:
        with pytest.raises(error, match=words):
            korvane.Index(centre=centre)
            pytest.fail(name)


def test_cosine_index_scores_cosines_and_keeps_its_metric(tmp_path):
    rng = np.random.default_rng(11)
    base, queries = shared_direction_data(12, 600, 20)
    # Lengths from 0.05 to 20: the inner product would rank the long ones first.
    vectors = (base * np.exp(rng.uniform(-3, 3, (600, 1)))).astype(np.float64)
    unit = base / np.linalg.norm(base, axis=1, keepdims=True)
    with korvane.Index(seed=4, store="fp32", metric="cosine") as ix:
        assert ix.metric == "cosine"
        ix.add(np.arange(600, dtype=np.uint64), vectors.tolist())  # a list, float64
        assert ix.centre is not None
        ids, scores = ix.search(queries, k=K, m=64)
        exact = (queries / np.linalg.norm(queries, axis=1, keepdims=True)) @ unit.T
        truth = np.argsort(-exact, axis=1, kind="stable")[:, :K]
        hits = sum(np.intersect1d(ids[q].astype(np.int64), truth[q]).size
                   for q in range(len(truth)))
        assert hits / truth.size >= 0.9
        for q in range(len(truth)):
            np.testing.assert_allclose(scores[q], exact[q, ids[q].astype(np.int64)], atol=1e-4)
        zero = np.zeros(DIM, np.float32)
        with pytest.raises(ValueError, match="id 7000 .*norm 0"):
            ix.add([7001, 7000], np.stack([vectors[0], zero]))
        with pytest.raises(ValueError, match="id 7000 has norm 0"):
            ix.add(7000, zero)
        assert len(ix) == 600 and 7001 not in ix
        ix.save(tmp_path / "cosine.korvane")
    with korvane.Index.load(tmp_path / "cosine.korvane") as back:
        assert back.metric == "cosine"
        np.testing.assert_array_equal(back.search(queries, k=K, m=64)[0], ids)
    with korvane.Index() as plain:
        assert plain.metric == "inner_product"
    for bad in ("L2", "euclidean", None, 1):
        with pytest.raises(ValueError, match="metric"):
            korvane.Index(metric=bad)
