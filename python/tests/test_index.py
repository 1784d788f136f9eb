import copy
import errno
import os
import pathlib
import pickle
import shutil
import subprocess
import sys
import threading

import numpy as np
import pytest

import korvane
from korvane import _errors, _native

DIM = korvane.DIM
N = 1500
K = 10


def clustered_unit_vectors(rng, n, centres, noise=1.0):
    """Unit vectors scattered around the given unit centres."""
    picks = rng.integers(0, centres.shape[0], size=n)
    x = centres[picks] + rng.standard_normal((n, DIM), dtype=np.float32) * np.float32(noise / np.sqrt(DIM))
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x


def assert_raises(error, name, call, match=None):
    with pytest.raises(error, match=match):
        call()
        pytest.fail(f"{name}: no {error.__name__}")


def exact_top_k(data, queries, k):
    return np.argsort(-(queries @ data.T), axis=1, kind="stable")[:, :k]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(20240611)
    centres = rng.standard_normal((30, DIM), dtype=np.float32)
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    vectors = clustered_unit_vectors(rng, N, centres)
    queries = clustered_unit_vectors(rng, 40, centres)
    # Ids far from 0..N-1, so that an internal position passed off as an id shows.
    ids = np.arange(N, dtype=np.uint64) * np.uint64(7919) + np.uint64(1 << 40)
    return ids, vectors, queries


@pytest.fixture(scope="module")
def index(data):
    """Shared, never changed after building."""
    ids, vectors, _ = data
    with korvane.Index(ef_construction=64, seed=7) as ix:
        ix.add(ids, vectors, threads=2)
        yield ix


@pytest.fixture(scope="module")
def small_index_file(empty_index_file, data, tmp_path_factory):
    ids, vectors, _ = data
    path = tmp_path_factory.mktemp("small") / "small.korvane"
    with korvane.Index.load(empty_index_file) as ix:
        ix.add(ids[:200], vectors[:200])
        ix.save(path)
    return path


@pytest.fixture
def small_index(small_index_file):
    """A fresh index of 200 vectors that a test may change (loaded, so that
    no test draws a rotation of its own)."""
    with korvane.Index.load(small_index_file) as ix:
        yield ix


@pytest.fixture
def empty_index(empty_index_file):
    """A fresh empty index that a test may change."""
    with korvane.Index.load(empty_index_file) as ix:
        yield ix


def test_recall_against_exact_search(index, data):
    ids, vectors, queries = data
    truth = ids[exact_top_k(vectors, queries, K)]
    found, scores, counts = index.search(queries, k=K, m=128, return_counts=True)
    assert (counts == K).all()
    recall = np.mean([len(set(f) & set(t)) / K for f, t in zip(found, truth)])
    assert recall >= 0.9
    assert (np.diff(scores, axis=1) <= 0).all()
    # The 8-bit scores track the exact inner products.
    exact = np.einsum("qd,qkd->qk", queries, vectors[np.searchsorted(ids, found)])
    np.testing.assert_allclose(scores, exact, atol=0.02)


def test_single_and_batch_search_agree(index, data):
    _, _, queries = data
    for k, m in [(1, 1), (10, 8), (10, 64), (40, 200), (300, 400)]:
        case = f"k={k} m={m}"
        batch_ids, batch_scores, counts = index.search(queries[:8], k=k, m=m, threads=2,
                                                       return_counts=True)
        assert (counts == min(k, m)).all(), case
        for q in range(8):
            ids, scores = index.search(queries[q], k=k, m=m)
            assert ids.dtype == np.uint64 and scores.dtype == np.float32
            np.testing.assert_array_equal(ids, batch_ids[q, :counts[q]], err_msg=case)
            np.testing.assert_array_equal(scores, batch_scores[q, :counts[q]], err_msg=case)
            assert (batch_ids[q, counts[q]:] == korvane.MISSING_ID).all(), case
            assert (batch_scores[q, counts[q]:] == -np.inf).all(), case
    # Thread count changes nothing.
    one = index.search(queries, k=K, m=64, threads=1)
    two = index.search(queries, k=K, m=64, threads=2)
    np.testing.assert_array_equal(one[0], two[0])
    np.testing.assert_array_equal(one[1], two[1])


def test_one_query_is_answered_alike_however_its_arguments_come(index, data):
    # Plain ints and a ready float32 array take a shorter way through
    # search() than numpy integers, other dtypes and layouts, read-only
    # arrays and lists do; every way gives the batch path's answer.
    _, _, queries = data
    q = queries[3]
    M = 64  # the breadth that m=None gives for k = 10
    want_ids, want_scores, counts = index.search(q[None, :], k=K, m=M, return_counts=True)
    want = (want_ids[0, :counts[0]], want_scores[0, :counts[0]])
    frozen = np.array(q)
    frozen.setflags(write=False)
    strided = np.zeros((DIM, 2), dtype=np.float32)
    strided[:, 0] = q
    big_endian = q.astype(">f4")
    forms = {
        "ready array": lambda: index.search(q, k=K, m=M),
        "numpy k and m": lambda: index.search(q, k=np.int64(K), m=np.uint32(M)),
        "m None": lambda: index.search(q, k=K),
        "threads given": lambda: index.search(q, k=K, m=M, threads=3),
        "return_counts 0": lambda: index.search(q, k=K, m=M, return_counts=0),
        "read-only array": lambda: index.search(frozen, k=K, m=M),
        "strided view": lambda: index.search(strided[:, 0], k=K, m=M),
        "big-endian": lambda: index.search(big_endian, k=K, m=M),
        "list": lambda: index.search(q.tolist(), k=K, m=M),
    }
    for name, call in forms.items():
        got = call()
        assert len(got) == 2, name
        assert got[0].dtype == np.uint64 and got[1].dtype == np.float32, name
        np.testing.assert_array_equal(got[0], want[0], err_msg=name)
        np.testing.assert_array_equal(got[1], want[1], err_msg=name)
    # What the general path refuses, the short one refuses too.
    refused = {
        "bool k": lambda: index.search(q, k=True),
        "bool m": lambda: index.search(q, m=True),
        "bool threads": lambda: index.search(q, threads=True),
        "m of 0": lambda: index.search(q, m=0),
        "negative threads": lambda: index.search(q, threads=-1),
        "threads past 2**64": lambda: index.search(q, threads=2**64),
        "return_counts 1": lambda: index.search(q, return_counts=1),
        "3071 components": lambda: index.search(q[:-1]),
    }
    for name, call in refused.items():
        assert_raises(ValueError, name, call)


def test_results_of_one_search_are_its_own(index, data):
    # Single searches write into arrays their context keeps; what a search
    # returns must not change when later searches reuse that context.
    _, _, queries = data
    for m in (16, 48):
        first = index.search(queries[0], k=K, m=m)
        kept = (first[0].copy(), first[1].copy())
        for q in queries[1:6]:
            index.search(q, k=K, m=m)
        np.testing.assert_array_equal(first[0], kept[0], err_msg=f"m={m}")
        np.testing.assert_array_equal(first[1], kept[1], err_msg=f"m={m}")
        first[0][:] = 0  # and writing to them changes no later result
        again = index.search(queries[0], k=K, m=m)
        np.testing.assert_array_equal(again[0], kept[0], err_msg=f"m={m}")


def test_a_breadth_beyond_the_index_size_changes_nothing(index, data):
    # The library holds min(m, vectors) candidates: m = 2**32 - 1 or
    # 2**64 - 1 answers as m = len(index) does, without running out of memory.
    _, _, queries = data
    n = len(index)
    want_one = index.search(queries[0], k=K, m=n)
    want_batch = index.search(queries[:4], k=K, m=n, threads=2)
    for m in (2**32 - 1, 2**64 - 1):
        one = index.search(queries[0], k=K, m=m)
        batch = index.search(queries[:4], k=K, m=m, threads=2)
        for got, want in ((one, want_one), (batch, want_batch)):
            np.testing.assert_array_equal(got[0], want[0], err_msg=f"m={m}")
            np.testing.assert_array_equal(got[1], want[1], err_msg=f"m={m}")


def test_concurrent_single_searches_match_sequential(index, data):
    _, _, queries = data
    expected = [index.search(q, k=K, m=48) for q in queries]
    results = [None] * len(queries)

    def worker(start):
        for q in range(start, len(queries), 4):
            results[q] = index.search(queries[q], k=K, m=48)

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for (ids, scores), (want_ids, want_scores) in zip(results, expected):
        np.testing.assert_array_equal(ids, want_ids)
        np.testing.assert_array_equal(scores, want_scores)


def test_save_load_round_trip(index, data, tmp_path):
    _, _, queries = data
    path = tmp_path / "round.korvane"
    index.save(path)
    with korvane.Index.load(path) as loaded:
        assert len(loaded) == len(index)
        for m in (16, 128):
            want = index.search(queries, k=K, m=m, return_counts=True)
            got = loaded.search(queries, k=K, m=m, return_counts=True)
            for w, g in zip(want, got):
                np.testing.assert_array_equal(w, g)
        np.testing.assert_array_equal(index.search(queries[0])[0], loaded.search(queries[0])[0])
        # A loaded index saves to the very same bytes.
        again = tmp_path / "again.korvane"
        loaded.save(str(again))
        assert path.read_bytes() == again.read_bytes()


def test_search_filtered_returns_only_allowed_ids(index, data):
    ids, vectors, queries = data
    rng = np.random.default_rng(5)
    allowed_pos = rng.choice(N, size=200, replace=False)
    allowed = ids[allowed_pos]
    unknown = [1, 2, 3]  # never added
    hits = 0
    for query in queries[:10]:
        found, scores = index.search_filtered(query, list(allowed) + unknown, k=K)
        assert len(found) == K
        assert set(found) <= set(allowed)
        assert (np.diff(scores) <= 0).all()
        truth = allowed[exact_top_k(vectors[allowed_pos], query[None], K)[0]]
        hits += len(set(found) & set(truth))
    assert hits / (10 * K) >= 0.9
    # k is capped at 256, and an empty allow-list finds nothing.
    assert len(index.search_filtered(queries[0], allowed, k=1000)[0]) == 200
    assert len(index.search_filtered(queries[0], ids, k=1000)[0]) == 256
    assert len(index.search_filtered(queries[0], [], k=K)[0]) == 0
    assert len(index.search_filtered(queries[0], np.array(allowed, dtype=np.int64), k=0)[0]) == 0


class _ArrayHolder:
    """Not an array, but has __array__ (as a pandas frame or a torch tensor)."""

    def __init__(self, array):
        self._array = array

    def __array__(self, dtype=None):
        return self._array if dtype is None else self._array.astype(dtype)


def _misaligned(a):
    """A float32 copy of `a` that starts one byte past an aligned address."""
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = np.frombuffer(raw[1:].data, dtype=np.float32).reshape(a.shape)
    out[...] = a
    return out


def _strided(a):
    """A float32 view of `a` every other element of a wider array."""
    wide = np.zeros(a.shape[:-1] + (2 * DIM,), dtype=np.float32)
    wide[..., ::2] = a
    return wide[..., ::2]


# Vectors as users hold them, made from float32 rows: each is accepted and
# must reach the library as np.array(value, dtype=np.float32) would.
ACCEPTED_VECTORS = {
    "float32": lambda v: v,
    "float64": lambda v: v.astype(np.float64),
    "float16": lambda v: v.astype(np.float16),
    "long double": lambda v: v.astype(np.longdouble),
    "int32": lambda v: (v * 1000).astype(np.int32),
    "uint8": lambda v: (np.abs(v) * 1000).astype(np.uint8),
    "big-endian float32": lambda v: v.astype(">f4"),
    "Fortran order": np.asfortranarray,
    "strided view": _strided,
    "misaligned": _misaligned,
    "list of floats": lambda v: v.tolist(),
    "tuple of tuples": lambda v: tuple(map(tuple, v.tolist())) if v.ndim == 2 else tuple(v.tolist()),
    "object with __array__": lambda v: _ArrayHolder(v.astype(np.float64)),
}


@pytest.mark.parametrize("kind", ACCEPTED_VECTORS)
def test_real_array_likes_are_accepted_as_float32(kind, small_index, data):
    """Whatever the kind, the index stores, and the searches see, exactly
    the float32 values np.array(value, dtype=np.float32) holds."""
    ids, vectors, queries = data
    make = ACCEPTED_VECTORS[kind]
    ix = small_index
    rows = make(vectors[300:303])
    reference = np.array(rows if not isinstance(rows, _ArrayHolder) else rows.__array__(),
                         dtype=np.float32)
    # The same rows twice: as given, and as the float32 reference.
    given, twins = ids[300:303], ids[303:306]
    ix.add(given, rows)
    ix.add(twins, reference)
    ix.add(ids[306], make(vectors[306]))
    assert len(ix) == 207
    query_batch = make(queries[:3])
    query_ref = np.array(query_batch if not isinstance(query_batch, _ArrayHolder)
                         else query_batch.__array__(), dtype=np.float32)
    for q in range(3):
        found, scores = ix.search_filtered(query_ref[q], np.concatenate([given, twins]), k=6)
        paired = dict(zip(found.tolist(), scores.view(np.uint32).tolist()))
        for a, b in zip(given.tolist(), twins.tolist()):
            assert paired[a] == paired[b], (kind, q)
    for got, want in zip(ix.search(query_batch, k=K, return_counts=True),
                         ix.search(query_ref, k=K, return_counts=True)):
        np.testing.assert_array_equal(got, want, err_msg=kind)
    one = make(queries[0])
    for got, want in zip(ix.search(one, k=K), ix.search(query_ref[0], k=K)):
        np.testing.assert_array_equal(got, want, err_msg=kind)
    for got, want in zip(ix.search_filtered(query_batch, ids[:200:3], k=K, return_counts=True),
                         ix.search_filtered(query_ref, ids[:200:3], k=K, return_counts=True)):
        np.testing.assert_array_equal(got, want, err_msg=kind)
    for got, want in zip(ix.search_filtered(one, ids[:200:3], k=K),
                         ix.search_filtered(query_ref[0], ids[:200:3], k=K)):
        np.testing.assert_array_equal(got, want, err_msg=kind)


# Arrays of the wrong kind: TypeError, whatever the entry point.
REFUSED_VECTOR_KINDS = {
    "complex64": lambda v: v.astype(np.complex64),
    "complex128 list": lambda v: (v.astype(np.complex128)).tolist(),
    "bool": lambda v: v > 0,
    "object": lambda v: v.astype(object),
    "list with a None": lambda v: [None] + v.tolist()[1:] if v.ndim == 1 else [[None] + r[1:] for r in v.tolist()],
    "strings": lambda v: v.astype(str),
    "bytes": lambda v: v.astype(np.bytes_),
    "a str": lambda v: "0.5," * DIM,
    "datetime64": lambda v: np.zeros(v.shape, dtype="datetime64[s]"),
}

# Arrays of real numbers but the wrong shape: ValueError.
REFUSED_VECTOR_SHAPES = {
    "0-d": lambda v: np.array(1.0, dtype=np.float32),
    "3-d": lambda v: v.reshape((1,) + v.shape) if v.ndim == 2 else v.reshape(1, 1, DIM),
    "3071 components": lambda v: v[..., :-1],
    "3073 components": lambda v: np.concatenate([v, v[..., :1]], axis=-1),
    "ragged lists": lambda v: [[0.0] * DIM, [0.0] * (DIM - 1)],
    "empty list": lambda v: [],
}


@pytest.mark.parametrize("error, kind, make", [
    (TypeError, kind, make) for kind, make in REFUSED_VECTOR_KINDS.items()] + [
    (ValueError, kind, make) for kind, make in REFUSED_VECTOR_SHAPES.items()])
def test_vectors_of_another_kind_or_shape_are_refused(error, kind, make, index, data):
    ids, vectors, queries = data
    before = len(index)
    for name, rows in (("one", vectors[0]), ("batch", vectors[:2])):
        bad = make(rows)
        batch_ids = ids[:2] if name == "batch" else int(ids[0]) + 1
        new_ids = np.arange(2, dtype=np.uint64) + np.uint64(7) if name == "batch" else 7
        assert_raises(error, f"add {kind} {name}", lambda: index.add(new_ids, bad))
        assert_raises(error, f"search {kind} {name}", lambda: index.search(bad))
        assert_raises(error, f"search_filtered {kind} {name}",
                      lambda: index.search_filtered(bad, batch_ids if name == "batch" else ids[:3]))
    assert len(index) == before


# Ids as users hold them: each is accepted by add, search_filtered and remove.
ACCEPTED_IDS = {
    "uint64 array": lambda i: np.array(i, dtype=np.uint64),
    "int64 array": lambda i: np.array(i, dtype=np.int64),
    "uint32 array": lambda i: np.array(i, dtype=np.uint32),
    "big-endian int64": lambda i: np.array(i, dtype=">i8"),
    "strided uint64": lambda i: np.repeat(np.array(i, dtype=np.uint64), 2)[::2],
    "list of ints": list,
    "tuple of numpy ints": lambda i: tuple(np.array(i, dtype=np.int64)),
    "range": lambda i: range(i[0], i[-1] + 1),
    "object with __array__": lambda i: _ArrayHolder(np.array(i, dtype=np.int64)),
}


@pytest.mark.parametrize("kind", ACCEPTED_IDS)
def test_integer_array_likes_are_accepted_as_ids(kind, small_index, data):
    _, vectors, queries = data
    make = ACCEPTED_IDS[kind]
    ix = small_index
    new = [5000, 5001, 5002]
    ix.add(make(new), vectors[300:303])
    np.testing.assert_array_equal(ix.ids()[-3:], new)
    found, _ = ix.search_filtered(queries[0], make(new), k=K)
    assert sorted(found.tolist()) == new, kind
    assert ix.remove(make(new)) == 3
    assert len(ix) == 200 and not any(i in ix for i in new)


REFUSED_IDS = [
    (TypeError, "float array", np.array([1.0, 2.0])),
    (TypeError, "bool array", np.array([True, False])),
    (TypeError, "complex array", np.array([1 + 0j, 2 + 0j])),
    (TypeError, "string array", np.array(["1", "2"])),
    (TypeError, "object array of floats", np.array([1.0, 2.0], dtype=object)),
    (TypeError, "list with a float", [1, 2.5]),
    (TypeError, "list with a bool", [1, True]),
    (TypeError, "list with a None", [1, None]),
    (TypeError, "a str", "12"),
    (TypeError, "bytes", b"12"),
    (ValueError, "negative int64", np.array([3, -3])),
    (ValueError, "negative int", [3, -3]),
    (ValueError, "past 2**64 - 1", [3, 1 << 64]),
    (ValueError, "object array past 2**64 - 1", np.array([3, 1 << 64], dtype=object)),
    (ValueError, "2-d", np.zeros((2, 1), dtype=np.uint64)),
]


@pytest.mark.parametrize("error, kind, bad", REFUSED_IDS, ids=[r[1] for r in REFUSED_IDS])
def test_ids_of_another_kind_or_range_are_refused(error, kind, bad, index, data):
    ids, vectors, queries = data
    before = len(index)
    assert_raises(error, f"add {kind}", lambda: index.add(bad, vectors[:2]))
    assert_raises(error, f"search_filtered {kind}", lambda: index.search_filtered(queries[0], bad))
    assert_raises(error, f"remove {kind}", lambda: index.remove(bad))
    assert len(index) == before


class _AddressRecorder:
    """Passes every call through to the library, noting the addresses of the
    arrays given to the calls that read vectors and ids."""

    def __init__(self, lib):
        self._lib = lib
        self.seen = {}

    def __getattr__(self, name):
        fn = getattr(self._lib, name)
        if name not in ("korvane_index_add", "korvane_index_add_batch", "korvane_search",
                        "korvane_search_batch", "korvane_filter_create",
                        "korvane_search_filter"):
            return fn

        def recorded(*args):
            self.seen[name] = args
            return fn(*args)
        return recorded


def test_float32_c_arrays_reach_the_library_without_a_copy(small_index, data):
    ids, vectors, queries = data
    ix = small_index
    lib = ix._lib = _AddressRecorder(ix._lib)
    batch_ids = np.array(ids[300:303])  # uint64, C order
    rows = np.array(vectors[300:303])
    ix.add(batch_ids, rows)
    _, id_address, row_address, *_ = lib.seen["korvane_index_add_batch"]
    assert (id_address, row_address) == (batch_ids.ctypes.data, rows.ctypes.data)
    one = np.array(vectors[303])
    ix.add(int(ids[303]), one)
    assert lib.seen["korvane_index_add"][2] == one.ctypes.data
    ix.search(queries[1], k=K)
    assert lib.seen["korvane_search"][2] == queries[1].ctypes.data
    frozen = np.array(queries[1])
    frozen.setflags(write=False)  # its address is found another way
    ix.search(frozen, k=K)
    assert lib.seen["korvane_search"][2] == frozen.ctypes.data
    ix.search(queries, k=K)
    assert lib.seen["korvane_search_batch"][1] == queries.ctypes.data
    ix.search_filtered(queries[2], batch_ids, k=K)
    assert lib.seen["korvane_filter_create"][1] == batch_ids.ctypes.data
    assert lib.seen["korvane_search_filter"][2] == queries[2].ctypes.data
    # Anything else is converted: the library reads a float32 copy.
    wide = queries.astype(np.float64)
    ix.search(wide, k=K)
    assert lib.seen["korvane_search_batch"][1] != wide.ctypes.data


def test_malformed_arguments_raise_value_error(index, data):
    ids, vectors, queries = data
    calls = {
        "id count differs": lambda: index.add(np.arange(3), vectors[:2]),
        "negative id": lambda: index.add(-1, vectors[0]),
        "id too large": lambda: index.add(1 << 64, vectors[0]),
        "float id for one vector": lambda: index.add(3.0, vectors[0]),
        "negative int64 ids": lambda: index.add(np.array([3, -3]), vectors[:2]),
        "2-d ids": lambda: index.add(np.zeros((2, 1), dtype=np.uint64), vectors[:2]),
        "list id for one vector": lambda: index.add([1], vectors[0]),
        "scalar id for a batch": lambda: index.add(1, vectors[:2]),
        "negative k": lambda: index.search(queries[0], k=-1),
        "m of 0": lambda: index.search(queries, m=0),
        "negative threads": lambda: index.search(queries, threads=-1),
        "float k": lambda: index.search(queries[0], k=2.5),
        "counts of one query": lambda: index.search(queries[0], return_counts=True),
        "counts of one filtered query": lambda: index.search_filtered(queries[0], ids[:3],
                                                                      return_counts=True),
        "negative filter threads": lambda: index.search_filtered(queries[:2], ids[:3], threads=-1),
        "NUL in path": lambda: index.save("a\0b"),
        "negative seed": lambda: korvane.Index(seed=-1),
        "seed past 2**64": lambda: korvane.Index(seed=2**64),
    }
    before = len(index)
    for name, call in calls.items():
        assert_raises(ValueError, name, call)
    assert len(index) == before


def test_duplicate_ids_insert_nothing(small_index, data):
    ids, vectors, _ = data
    ix = small_index
    with pytest.raises(korvane.DuplicateIdError) as err:
        ix.add(ids[5], vectors[5])
    assert isinstance(err.value, KeyError) and err.value.id == int(ids[5])
    assert err.value.position is None and str(ids[5]) in str(err.value)
    # A batch holding one live id, or one id twice, inserts none of its
    # vectors; the error names the id and its position in the batch.
    cases = {
        "live id": (ids[[300, 301, 10, 302]], int(ids[10]), 2, "already in the index"),
        "id twice": (ids[[300, 301, 300]], int(ids[300]), 2, "twice"),
    }
    for case, (batch, culprit, position, words) in cases.items():
        with pytest.raises(korvane.DuplicateIdError) as err:
            ix.add(batch, vectors[:len(batch)], threads=2)
        assert (err.value.id, err.value.position) == (culprit, position), case
        assert str(culprit) in str(err.value) and words in str(err.value), case
        assert len(ix) == 200
        assert len(ix.search_filtered(vectors[300], ids[300:303])[0]) == 0
    ix.add(ids[300:303], vectors[300:303])
    assert len(ix) == 203


def test_remove(small_index, data):
    ids, vectors, _ = data
    ix = small_index
    target = int(ids[17])
    assert ix.search(vectors[17], k=1)[0][0] == target
    ix.remove(target)
    assert len(ix) == 199
    with pytest.raises(KeyError):
        ix.remove(target)
    with pytest.raises(KeyError):
        ix.remove(12345)  # never added
    assert target not in ix.search(vectors[17], k=50, m=200)[0]
    assert len(ix.search_filtered(vectors[17], [target])[0]) == 0
    # The id may be used again.
    ix.add(target, vectors[17])
    assert len(ix) == 200
    assert ix.search(vectors[17], k=1)[0][0] == target


def test_same_seed_gives_same_file_whatever_the_threads(data, tmp_path):
    ids, vectors, _ = data
    files = []
    for threads in (1, 2):
        with korvane.Index(seed=11) as ix:
            ix.add(ids[:300], vectors[:300], threads=threads)
            ix.add(ids[300], vectors[300])
            path = tmp_path / f"t{threads}.korvane"
            ix.save(path)
            files.append(path.read_bytes())
    assert files[0] == files[1]


def test_empty_index_and_empty_batches(empty_index, data):
    _, vectors, queries = data
    with empty_index as ix:
        assert len(ix) == 0
        ix.add([], vectors[:0])
        ids, scores = ix.search(queries[0])
        assert ids.shape == (0,) and scores.shape == (0,)
        ids, scores, counts = ix.search(queries[:3], k=4, return_counts=True)
        assert ids.shape == (3, 4) and (counts == 0).all()
        assert (ids == korvane.MISSING_ID).all()
        ids, scores = ix.search(queries[:0], k=4)
        assert ids.shape == (0, 4)


def test_closed_index_raises_value_error(empty_index, data, tmp_path):
    ids, vectors, queries = data
    ix = empty_index
    with ix as same:
        assert same is ix
        ix.add(ids[:3], vectors[:3])
        ix.search(queries[0])  # leaves a cached context behind
    assert ix.closed
    ix.close()  # idempotent
    calls = {
        "len": lambda: len(ix),
        "add": lambda: ix.add(1, vectors[0]),
        "add batch": lambda: ix.add(ids[:2], vectors[:2]),
        "remove": lambda: ix.remove(int(ids[0])),
        "search": lambda: ix.search(queries[0]),
        "search batch": lambda: ix.search(queries),
        "search_filtered": lambda: ix.search_filtered(queries[0], ids[:2]),
        "search_filtered, empty list": lambda: ix.search_filtered(queries[0], []),
        "search_filtered batch": lambda: ix.search_filtered(queries[:2], ids[:2]),
        "remove batch": lambda: ix.remove(ids[:2]),
        "in": lambda: int(ids[0]) in ix,
        "ids": lambda: ix.ids(),
        "nbytes": lambda: ix.nbytes,
        "stats": lambda: ix.stats(),
        "compact": lambda: ix.compact(),
        "save": lambda: ix.save(tmp_path / "closed.korvane"),
        "with": lambda: ix.__enter__(),
    }
    for name, call in calls.items():
        assert_raises(ValueError, name, call, match="closed")
    assert "closed" in repr(ix)


def test_copying_is_refused(small_index):
    for copy_it in (copy.copy, copy.deepcopy, pickle.dumps):
        with pytest.raises(TypeError):
            copy_it(small_index)
    assert len(small_index) == 200


def test_file_errors_raise_os_error_with_path(index, tmp_path):
    missing_dir = tmp_path / "no" / "such" / "dir" / "x.korvane"
    with pytest.raises(OSError) as err:
        index.save(missing_dir)
    assert err.value.filename == str(missing_dir)
    with pytest.raises(FileNotFoundError):
        korvane.Index.load(tmp_path / "absent.korvane")
    junk = tmp_path / "junk.korvane"
    junk.write_bytes(b"TQX5" + bytes(1000))
    with pytest.raises(OSError) as err:
        korvane.Index.load(junk)
    assert err.value.filename == str(junk) and str(junk) in str(err.value)
    # A truncated copy of a real file is refused too.
    good = tmp_path / "good.korvane"
    index.save(good)
    cut = tmp_path / "cut.korvane"
    cut.write_bytes(good.read_bytes()[: good.stat().st_size // 2])
    with pytest.raises(OSError):
        korvane.Index.load(cut)


def test_library_lookup(tmp_path):
    env_path = str(tmp_path / "missing" / "libkorvane.so")
    places = _native.candidate_paths({_native.ENV_VARIABLE: env_path})
    assert places == [(f"${_native.ENV_VARIABLE}", env_path)]
    with pytest.raises(OSError) as err:
        _native.load_library({_native.ENV_VARIABLE: env_path})
    assert env_path in str(err.value) and _native.ENV_VARIABLE in str(err.value)
    # Without the variable: next to the package, then the source tree's build/.
    package_dir = tmp_path / "src" / "python" / "korvane"
    package_dir.mkdir(parents=True)
    (tmp_path / "src" / "CMakeLists.txt").touch()  # what makes it a source tree
    paths = [p for _, p in _native.candidate_paths({}, package_dir)]
    assert paths[:2] == [str(package_dir / "libkorvane.so"),
                         str(tmp_path / "src" / "build" / "libkorvane.so")]
    assert paths[-1] == "libkorvane.so"
    # A file that is not a shared library is skipped with its reason.
    fake = tmp_path / "libkorvane.so"
    fake.write_bytes(b"not an ELF file")
    with pytest.raises(OSError) as err:
        _native.load_library({_native.ENV_VARIABLE: str(fake)})
    assert str(fake) in str(err.value)


# -- failures that say why --------------------------------------------------

def _flip_middle_byte(path):
    raw = bytearray(path.read_bytes())
    raw[len(raw) // 2] ^= 0x10
    path.write_bytes(bytes(raw))


def _truncate_by_100(path):
    path.write_bytes(path.read_bytes()[:-100])


@pytest.fixture(scope="module")
def saved_file(index, tmp_path_factory):
    """A file of the shared index, to copy and spoil."""
    path = tmp_path_factory.mktemp("saved") / "good.korvane"
    index.save(path)
    return path


@pytest.mark.parametrize("case, exception, code, words", [
    ("save into a missing directory", FileNotFoundError, errno.ENOENT, "cannot create a file"),
    ("save over a directory", IsADirectoryError, errno.EISDIR, "not a regular file"),
    ("save over a FIFO", korvane.IndexFileError, None, "not a regular file"),
    ("load a missing file", FileNotFoundError, errno.ENOENT, "cannot open"),
    ("load a directory", IsADirectoryError, errno.EISDIR, "not a regular file"),
    ("load a FIFO", korvane.IndexFileError, None, "not a regular file"),
    ("load a file that is no index", korvane.IndexFileError, None, "not a korvane index"),
    ("load a file for another dimension", korvane.IndexFileError, None, "another dimension"),
    ("load a file with a flipped byte", korvane.CorruptIndexError, None, "checksum mismatch"),
    ("load a truncated file", korvane.CorruptIndexError, None, "damaged"),
    ("load a file cut inside its trailer", korvane.CorruptIndexError, None,
     "the checksum trailer is cut short"),
])
def test_file_failures_say_why(case, exception, code, words, index, saved_file, tmp_path):
    target = tmp_path / "x.korvane"
    if case == "save into a missing directory":
        target = tmp_path / "no" / "such" / "x.korvane"
    elif case in ("save over a directory", "load a directory"):
        target.mkdir()
    elif case in ("save over a FIFO", "load a FIFO"):
        os.mkfifo(target)
    elif case == "load a file that is no index":
        target.write_bytes(b"NOPE" + bytes(1000))
    elif case == "load a file for another dimension":
        target.write_bytes(b"TQX5" + bytes(1000))  # the magic, then a header of zeros
    elif case.startswith("load a file with") or case == "load a truncated file":
        shutil.copy(saved_file, target)
        (_flip_middle_byte if "flipped" in case else _truncate_by_100)(target)
    elif case == "load a file cut inside its trailer":
        target.write_bytes(saved_file.read_bytes()[:-5])
    call = index.save if case.startswith("save") else korvane.Index.load
    with pytest.raises(OSError) as err:
        call(target)
    assert type(err.value) is exception, (case, err.value)
    assert err.value.errno == code, case
    assert err.value.filename == str(target), case
    assert words in err.value.strerror and str(target) in str(err.value), (case, str(err.value))
    assert "None" not in str(err.value), case
    if exception is korvane.CorruptIndexError:
        assert 0 < err.value.offset <= saved_file.stat().st_size, case
    # The exception survives a trip between processes (a Dask worker's, say).
    again = pickle.loads(pickle.dumps(err.value))
    assert (type(again), again.errno, again.strerror, again.filename) == (
        exception, code, err.value.strerror, err.value.filename), case


# Integers that a size_t or uint64_t cannot hold are refused, never wrapped
# modulo 2**64 on their way through ctypes.
@pytest.mark.parametrize("case, call", [
    ("m past 2**64", lambda ix, ids, v, q: ix.search(q[0], k=10, m=2**64 + 64)),
    ("batch m past 2**64", lambda ix, ids, v, q: ix.search(q[:2], k=10, m=2**64 + 64)),
    ("search threads past 2**64", lambda ix, ids, v, q: ix.search(q[:2], threads=2**64 + 1)),
    # (Ids already live: were the threads wrapped, the add would fail otherwise.)
    ("add threads past 2**64", lambda ix, ids, v, q: ix.add(ids[:2], v[:2], threads=2**64 + 1)),
    ("filtered k past 2**64", lambda ix, ids, v, q: ix.search_filtered(q[0], ids, k=2**64 + 3)),
    ("ef_construction past 2**64", lambda ix, ids, v, q: korvane.Index(ef_construction=2**64 + 40)),
])
def test_out_of_range_integers_raise_value_error(case, call, index, data):
    ids, vectors, queries = data
    before = len(index)
    with pytest.raises(ValueError):
        call(index, ids, vectors, queries)
    assert len(index) == before


def test_a_waiting_writer_is_not_starved_by_searching_threads(small_index, data):
    """Threads searching in a loop must let add(), remove() and close() in."""
    ids, vectors, queries = data
    ix = small_index
    stop = threading.Event()

    def search_forever():
        while not stop.is_set():
            try:
                ix.search(queries[0], k=5, m=32)
            except ValueError:  # closed under it: the last change below
                return

    searchers = [threading.Thread(target=search_forever, daemon=True) for _ in range(2)]
    for t in searchers:
        t.start()
    try:
        for name, change in [("add", lambda: ix.add(ids[200:210], vectors[200:210])),
                             ("remove", lambda: ix.remove(int(ids[0]))),
                             ("close", ix.close)]:
            writer = threading.Thread(target=change, daemon=True)
            writer.start()
            # A liveness bound, generous on a loaded machine: starved, the
            # writer would wait for as long as the searchers run.
            writer.join(timeout=120)
            assert not writer.is_alive(), f"{name} is still waiting for the searchers"
    finally:
        stop.set()
        for t in searchers:
            t.join()
        ix.close()


# -- rerank stores ----------------------------------------------------------

STORE_KINDS = ("sq8", "fp32", "none")
STORE_N = 400


@pytest.fixture(scope="module")
def by_store(data, tmp_path_factory):
    """Per store kind, two indexes of the same vectors: one created and
    built on one thread, one loaded from the first one's empty file (a
    rotation drawn once) and built on three. Each holds a batch, then one
    single addition."""
    ids, vectors, _ = data
    directory = tmp_path_factory.mktemp("stores")
    built = {}
    for store in STORE_KINDS:
        created = korvane.Index(ef_construction=64, seed=13, store=store)
        created.save(directory / f"{store}.korvane")
        pair = (created, korvane.Index.load(directory / f"{store}.korvane"))
        for ix, threads in zip(pair, (1, 3)):
            ix.add(ids[:STORE_N - 1], vectors[:STORE_N - 1], threads=threads)
            ix.add(ids[STORE_N - 1], vectors[STORE_N - 1])
        built[store] = pair
    yield built
    for pair in built.values():
        for ix in pair:
            ix.close()


def _relative_errors(store_index, data):
    """|score - exact| / |exact| of the top 10 of every query, the exact
    inner products taken in float64."""
    ids, vectors, queries = data
    found, scores, counts = store_index.search(queries, k=K, m=64, return_counts=True)
    assert (counts == K).all()
    exact = np.einsum("qd,qkd->qk", queries.astype(np.float64),
                      vectors[np.searchsorted(ids, found)].astype(np.float64))
    return np.abs(scores - exact) / np.abs(exact)


@pytest.mark.parametrize("store", STORE_KINDS)
def test_store_round_trip(store, by_store, data, tmp_path):
    ids, vectors, queries = data
    ix = by_store[store][0]
    assert ix.store == store and len(ix) == STORE_N
    path = tmp_path / f"{store}.korvane"
    ix.save(path)
    with korvane.Index.load(path) as loaded:
        assert loaded.store == store
        want = ix.search(queries, k=K, m=48, return_counts=True)
        got = loaded.search(queries, k=K, m=48, return_counts=True)
        for w, g in zip(want, got):
            np.testing.assert_array_equal(w, g)
        for w, g in zip(ix.search(queries[0], k=K), loaded.search(queries[0], k=K)):
            np.testing.assert_array_equal(w, g)
        for w, g in zip(ix.search_filtered(queries[1], ids[:STORE_N:3]),
                        loaded.search_filtered(queries[1], ids[:STORE_N:3])):
            np.testing.assert_array_equal(w, g)


@pytest.mark.parametrize("store", STORE_KINDS)
def test_store_is_the_same_for_every_thread_count(store, by_store, data, tmp_path):
    _, _, queries = data
    one, three = by_store[store]
    got = [ix.search(queries, k=K, m=64, threads=t, return_counts=True)
           for ix, t in ((one, 1), (three, 3))]
    for a, b in zip(*got):
        np.testing.assert_array_equal(a, b)
    one.save(tmp_path / "one.korvane")
    three.save(tmp_path / "three.korvane")
    assert (tmp_path / "one.korvane").read_bytes() == (tmp_path / "three.korvane").read_bytes()


def test_store_scores(by_store, data):
    errors = {store: _relative_errors(by_store[store][0], data) for store in STORE_KINDS}
    # fp32: the exact inner products, up to float32 rounding.
    assert errors["fp32"].max() <= 1e-4
    # sq8: close approximations, further off than fp32.
    assert errors["sq8"].mean() > 10 * errors["fp32"].mean()
    assert errors["sq8"].max() <= 0.05
    # none: the payload estimates, close but not exact, and rougher still.
    assert errors["none"].mean() > errors["sq8"].mean()
    assert errors["none"].mean() <= 0.2


def test_store_is_checked_and_told(by_store, data):
    for bad in ("SQ8", "fp16", "", None, 2):
        with pytest.raises(ValueError, match="store"):
            korvane.Index(store=bad)
    sizes = {store: by_store[store][0].nbytes for store in STORE_KINDS}
    # Per vector: fp32 keeps 12 KiB more than none, sq8 3 KiB more.
    assert sizes["fp32"] - sizes["none"] >= STORE_N * 12288
    assert sizes["sq8"] - sizes["none"] >= STORE_N * 3072
    assert sizes["fp32"] > sizes["sq8"]
    assert "store='fp32'" in repr(by_store["fp32"][0]) and "seed=13" in repr(by_store["fp32"][0])


def test_default_breadth_lets_k_results_come_back(index, data):
    _, _, queries = data
    for k in (100, 300):
        ids, scores, counts = index.search(queries[:4], k=k, return_counts=True)
        assert (counts == k).all(), k
        one_ids, one_scores = index.search(queries[0], k=k)
        np.testing.assert_array_equal(one_ids, ids[0])
        np.testing.assert_array_equal(one_scores, scores[0])
        # None means max(64, k).
        for w, g in zip(index.search(queries[:4], k=k, m=k), (ids, scores)):
            np.testing.assert_array_equal(w, g)
    for w, g in zip(index.search(queries, k=K), index.search(queries, k=K, m=64)):
        np.testing.assert_array_equal(w, g)


# -- what a new user reaches for --------------------------------------------

def test_membership_ids_and_batch_remove(small_index, data):
    ids, vectors, _ = data
    ix = small_index
    assert ix.dim == DIM == 3072
    np.testing.assert_array_equal(ix.ids(), ids[:200])
    assert ix.ids().dtype == np.uint64
    assert int(ids[3]) in ix and np.uint64(ids[3]) in ix
    for absent in (int(ids[250]), 12345, -1, 2**64, "7", 3.0, None):
        assert absent not in ix, absent
    # All or nothing: an absent id, or one listed twice, removes none.
    for bad, culprit in (([int(ids[1]), 12345, int(ids[2])], 12345),
                         (np.array([ids[1], ids[2], ids[1]]), int(ids[1]))):
        with pytest.raises(KeyError) as err:
            ix.remove(bad)
        assert err.value.args == (culprit,)
        assert len(ix) == 200 and int(ids[1]) in ix
    assert ix.remove(ids[[1, 2, 5]]) == 3
    assert ix.remove([int(ids[7])]) == 1
    assert ix.remove(np.int64(ids[9])) == 1  # one id, of any integer type
    assert ix.remove([]) == 0
    gone = ids[[1, 2, 5, 7, 9]]
    assert len(ix) == 195 and not any(int(i) in ix for i in gone)
    np.testing.assert_array_equal(ix.ids(), np.setdiff1d(ids[:200], gone, assume_unique=True))
    # Added again, an id goes to the end of the order.
    ix.add(ids[5], vectors[5])
    assert ix.ids()[-1] == ids[5] and int(ids[5]) in ix
    before = ix.nbytes
    ix.add(ids[200:260], vectors[200:260])
    assert ix.nbytes > before > 200 * 4000  # about 5 KB a vector


def test_search_filtered_on_a_batch(index, data):
    ids, _, queries = data
    allowed = ids[::5]
    for k in (K, 1000):
        width = min(k, 256)
        found, scores, counts = index.search_filtered(queries, allowed, k=k, return_counts=True)
        assert found.shape == scores.shape == (len(queries), width)
        assert (counts == min(width, allowed.size)).all()
        for q in (0, 17, len(queries) - 1):
            one_ids, one_scores = index.search_filtered(queries[q], allowed, k=k)
            np.testing.assert_array_equal(found[q, :counts[q]], one_ids)
            np.testing.assert_array_equal(scores[q, :counts[q]], one_scores)
        for threads in (2, 3, 100):
            for a, b in zip(index.search_filtered(queries, allowed, k=k, threads=threads,
                                                  return_counts=True), (found, scores, counts)):
                np.testing.assert_array_equal(a, b)
    # Rows past their count are padded, as search() pads them.
    found, scores, counts = index.search_filtered(queries[:3], ids[:4], k=K, return_counts=True)
    assert (counts == 4).all()
    assert (found[:, 4:] == korvane.MISSING_ID).all() and (scores[:, 4:] == -np.inf).all()
    found, scores = index.search_filtered(queries[:3], [], k=K)
    assert found.shape == (3, K) and (found == korvane.MISSING_ID).all()


def test_swapped_add_arguments_say_which_comes_first(index, data):
    ids, vectors, _ = data
    before = len(index)
    for vecs, id_args in ((vectors[:3], ids[:3]), (vectors[0], 7)):
        with pytest.raises(ValueError, match="ids first"):
            index.add(vecs, id_args)
    assert len(index) == before


class _Where(os.PathLike):
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return str(self.path)


def test_paths_and_repr(index, small_index, tmp_path):
    assert repr(index) == (f"<korvane.Index of {N} vectors, store='sq8', "
                           "rotation='structured', seed=7>")
    small_index.save(_Where(tmp_path / "like.korvane"))
    with korvane.Index.load(_Where(tmp_path / "like.korvane")) as loaded:
        assert len(loaded) == 200 and loaded.seed is None
        assert repr(loaded) == ("<korvane.Index of 200 vectors, store='sq8', "
                                "rotation='structured', seed=None>")
    with pytest.raises(FileNotFoundError) as err:
        korvane.Index.load(_Where(tmp_path / "absent.korvane"))
    assert err.value.filename == str(tmp_path / "absent.korvane")


# -- every reason code of the library ----------------------------------------

def _header_codes():
    """The korvane_error_code enum of include/korvane.h, name -> value."""
    text = (pathlib.Path(__file__).resolve().parents[2] / "include" / "korvane.h").read_text()
    body = text[text.index("enum korvane_error_code {"):]
    body = body[:body.index("};")]
    codes = {}
    for line in body.splitlines():
        line = line.strip()
        if line.startswith("KORVANE_ERROR_"):
            name, _, value = line.partition("=")
            number = value.split("/*")[0].strip().rstrip(",")
            codes[name.strip().removeprefix("KORVANE_ERROR_")] = int(number)
    return codes


class _AfterAFailure:
    """Stands for the library just after a call failed with `code`."""

    def __init__(self, code, errno=0, offset=-1, id=0, position=-1):
        self.details = (code, errno, offset, id, position)

    def korvane_last_error(self):
        return b"why it failed"

    def korvane_last_error_code(self):
        return self.details[0]

    def korvane_last_error_errno(self):
        return self.details[1]

    def korvane_last_error_offset(self):
        return self.details[2]

    def korvane_last_error_id(self):
        return self.details[3]

    def korvane_last_error_position(self):
        return self.details[4]


# Every code, with its details, and what Python raises for it: (code name,
# details, exception type, attributes it must carry).
EVERY_CODE = [
    ("NONE", {}, RuntimeError, {}),
    ("OUT_OF_MEMORY", {}, MemoryError, {}),
    ("INVALID_ARGUMENT", {}, ValueError, {}),
    ("DUPLICATE_ID", {"id": 42, "position": 3}, korvane.DuplicateIdError,
     {"id": 42, "position": 3}),
    ("DUPLICATE_ID", {"id": 2**64 - 1}, korvane.DuplicateIdError,
     {"id": 2**64 - 1, "position": None}),
    ("NOT_FOUND", {}, KeyError, {"args": (7,)}),
    ("IO", {"errno": errno.ENOENT}, FileNotFoundError,
     {"errno": errno.ENOENT, "filename": "x.korvane"}),
    ("IO", {"errno": errno.EACCES}, PermissionError, {"errno": errno.EACCES}),
    ("IO", {"errno": errno.EISDIR}, IsADirectoryError, {"errno": errno.EISDIR}),
    ("IO", {"errno": errno.ENOSPC}, OSError, {"errno": errno.ENOSPC}),
    ("IO", {}, korvane.IndexFileError, {"errno": None, "filename": "x.korvane"}),
    ("NOT_AN_INDEX", {}, korvane.IndexFileError, {"errno": None, "filename": "x.korvane"}),
    ("CORRUPT", {"offset": 1234}, korvane.CorruptIndexError,
     {"offset": 1234, "filename": "x.korvane"}),
    ("CORRUPT", {}, korvane.CorruptIndexError, {"offset": None}),
    ("INCOMPATIBLE", {}, korvane.IndexFileError, {"errno": None}),
    ("THREAD", {}, RuntimeError, {}),
    ("DIMENSION", {}, ValueError, {}),
    ("INTERNAL", {}, RuntimeError, {}),
    ("a code newer than the package", {}, RuntimeError, {}),
]


def test_python_knows_every_code_of_the_header():
    assert _errors.CODES == _header_codes()
    assert {row[0] for row in EVERY_CODE} >= set(_header_codes())


@pytest.mark.parametrize("name, details, exception, attributes", EVERY_CODE,
                         ids=[f"{r[0]}-{r[1]}" for r in EVERY_CODE])
def test_every_code_maps_to_its_exception(name, details, exception, attributes):
    code = _errors.CODES.get(name, 1000)
    err = _errors.failure(_AfterAFailure(code, **details), path=b"x.korvane", id=7)
    assert type(err) is exception, (name, err)
    for attribute, value in attributes.items():
        assert getattr(err, attribute) == value, (name, attribute)
    if not isinstance(err, KeyError):
        assert "why it failed" in str(err), name
    # Raised on a Dask worker, it reaches the client whole.
    again = pickle.loads(pickle.dumps(err))
    assert type(again) is exception
    for attribute, value in attributes.items():
        assert getattr(again, attribute) == value, (name, attribute)


def _oom_in_a_child():
    """korvane.Index(rotation="dense") in a child process whose address space leaves no room
    for the 36 MiB rotation: what does it raise?"""
    script = (
        "import resource, korvane\n"
        "from korvane import _native\n"
        "_native.library()\n"
        "pages = int(open('/proc/self/statm').read().split()[0])\n"
        "limit = pages * resource.getpagesize() + (16 << 20)\n"
        "resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))\n"
        "try:\n"
        "    korvane.Index(seed=1, rotation='dense')\n"
        "except BaseException as err:\n"
        "    print(type(err).__name__, err)\n")
    tree = pathlib.Path(__file__).resolve().parents[1]
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          cwd=tree, timeout=600)
    return done.stdout.strip() + done.stderr.strip()


def test_reachable_codes_through_the_library(index, tmp_path):
    """The codes that this package's own checks do not stop before the
    library, each made by the real library and classified by its code."""
    lib = _native.library()
    handle = index._handle
    # INVALID_ARGUMENT: a context of breadth 0, an unknown store.
    assert not lib.korvane_context_create(handle, 0)
    assert lib.korvane_last_error_code() == _errors.INVALID_ARGUMENT
    assert type(_errors.failure(lib)) is ValueError
    assert not lib.korvane_index_create_with_store(64, 0, 99)
    assert type(_errors.failure(lib)) is ValueError
    # NOT_FOUND: removing an id that is not live.
    assert lib.korvane_index_remove(handle, 12345) != 0
    assert lib.korvane_last_error_code() == _errors.NOT_FOUND
    err = _errors.failure(lib, id=12345)
    assert type(err) is KeyError and err.args == (12345,)
    # OUT_OF_MEMORY: in a child process with a small address space.
    assert _oom_in_a_child().startswith("MemoryError korvane: out of memory")


def test_compact_drops_removed_records_and_keeps_the_answers(small_index, data, tmp_path):
    ids, vectors, queries = data
    ix = small_index
    assert ix.stats()["removed"] == 0
    assert ix.compact(threads=2) == 0  # nothing removed: nothing changes
    gone = ids[:200:3]
    ix.remove(gone)
    live = np.setdiff1d(ids[:200], gone)
    before = ix.stats()
    assert before["live"] == live.size and before["records"] == 200
    assert before["removed"] == gone.size and before["removed_bytes"] > gone.size * 4096
    exhaustive = ix.search_filtered(queries, live, k=10, exact=True)
    ix.search(queries[0])  # leaves a context made before compaction in the pool

    assert ix.compact(threads=2) == gone.size
    after = ix.stats()
    assert after == {**after, "live": live.size, "records": live.size, "removed": 0,
                     "removed_bytes": 0}
    assert after["nbytes"] < before["nbytes"]
    assert set(ix.ids().tolist()) == set(live.tolist())
    # Exhaustive answers are those of the same records: equal to the bit.
    again = ix.search_filtered(queries, live, k=10, exact=True)
    np.testing.assert_array_equal(again[0], exhaustive[0])
    assert again[1].tobytes() == exhaustive[1].tobytes()
    found, _ = ix.search(queries, k=10, m=64)
    assert np.isin(found, live).all()
    # Saved and loaded, then grown with a removed id and a new one.
    ix.save(tmp_path / "compacted.korvane")
    with korvane.Index.load(tmp_path / "compacted.korvane") as loaded:
        assert loaded.stats()["records"] == live.size
        loaded.add(gone[:2], vectors[200:202])
        assert len(loaded) == live.size + 2
        found, _ = loaded.search(vectors[200], k=1)
        assert found[0] == gone[0]


@pytest.mark.parametrize("threads", [-1, 1.5, "2", None])
def test_compact_rejects_bad_thread_counts(small_index, threads):
    with pytest.raises(ValueError):
        small_index.compact(threads=threads)
# -- rotations --------------------------------------------------------------

@pytest.mark.parametrize("rotation", korvane.ROTATIONS)
def test_rotation_is_kept_by_a_file_and_told(rotation, data, tmp_path):
    ids, vectors, queries = data
    # (Without a centre, which would put the dense index in the tagged
    # layout too.)
    with korvane.Index(seed=21, rotation=rotation, centre=None) as ix:
        assert ix.rotation == rotation and f"rotation={rotation!r}" in repr(ix)
        # The dense matrix is 36 MiB; the structured rotation holds its signs.
        empty = ix.nbytes
        assert (empty > 36 << 20) if rotation == "dense" else (empty < 64 << 10)
        ix.add(ids[:300], vectors[:300], threads=2)
        found, _ = ix.search(vectors[:20], k=1)
        assert (found[:, 0] == ids[:20]).all(), "a stored vector finds itself"
        path = tmp_path / f"{rotation}.korvane"
        ix.save(path)
        head = path.read_bytes()[:4]
        assert head == (b"TQX5" if rotation == "dense" else b"TQX6")
        with korvane.Index.load(path) as loaded:
            assert loaded.rotation == rotation
            for want, got in zip(ix.search(queries, k=K), loaded.search(queries, k=K)):
                np.testing.assert_array_equal(want, got)


def test_rotation_is_checked(data):
    assert korvane.Index().rotation == "structured"
    for bad in ("sparse", "", 1, None, b"dense"):
        with pytest.raises(ValueError, match="rotation"):
            korvane.Index(rotation=bad)


def test_damaged_structured_files_are_refused(data, tmp_path):
    """The layout of structured indexes requires its checksum trailer; any
    cut or changed byte is a CorruptIndexError naming the file."""
    ids, vectors, _ = data
    path = tmp_path / "s.korvane"
    with korvane.Index(seed=4) as ix:
        ix.add(ids[:50], vectors[:50])
        ix.save(path)
    raw = path.read_bytes()
    cases = {
        "no trailer": raw[:-24],
        "cut in the middle": raw[: len(raw) // 2],
        "a flipped bit": raw[:1000] + bytes([raw[1000] ^ 4]) + raw[1001:],
        "a changed settings length": raw[:16] + (40).to_bytes(4, "little") + raw[20:],
    }
    for name, damaged in cases.items():
        bad = tmp_path / "bad.korvane"
        bad.write_bytes(damaged)
        with pytest.raises(korvane.CorruptIndexError) as err:
            korvane.Index.load(bad)
        assert err.value.filename == str(bad), name
