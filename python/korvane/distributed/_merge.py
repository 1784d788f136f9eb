"""Merging the answers of several shards into one, as one index would answer."""

from __future__ import annotations

from typing import Sequence, Tuple, Union

import numpy as np

from .._index import MISSING_ID, MISSING_SCORE

Answer = Tuple[np.ndarray, np.ndarray, np.ndarray]


def merge(parts: Sequence[Answer], n: int, width: int, ascending: bool = False) -> Answer:
    """The best `width` results per row of several (ids, scores, counts)
    answers of at least `width` columns each, by descending score (by
    ascending score, distances, when `ascending`), equal scores by
    ascending id, padded as a batch search pads. Returns (ids, scores,
    counts)."""
    if not parts:
        return (np.full((n, width), MISSING_ID, dtype=np.uint64),
                np.full((n, width), MISSING_SCORE, dtype=np.float32),
                np.zeros(n, dtype=np.uint64))
    ids = np.concatenate([p[0] for p in parts], axis=1)
    scores = np.concatenate([p[1] for p in parts], axis=1)
    missing = np.concatenate(
        [np.arange(p[0].shape[1])[None, :] >= p[2].astype(np.intp)[:, None] for p in parts], axis=1)
    # Present entries first, then better scores, then smaller ids. A NaN
    # score sorts after every number either way.
    top = np.lexsort((ids, scores if ascending else -scores, missing), axis=1)[:, :width]
    out_ids = np.take_along_axis(ids, top, axis=1)
    out_scores = np.take_along_axis(scores, top, axis=1)
    counts = np.minimum((~missing).sum(axis=1), width).astype(np.uint64)
    unused = np.arange(width)[None, :] >= counts.astype(np.intp)[:, None]
    out_ids[unused] = MISSING_ID
    out_scores[unused] = MISSING_SCORE
    return out_ids, out_scores, counts


def single_or_batch(answer: Answer, single: bool, return_counts: bool
                    ) -> Union[Tuple[np.ndarray, np.ndarray], Answer]:
    """What a search returns: the found entries of the one row for one
    query, else the batch, with the counts when asked."""
    ids, scores, counts = answer
    if single:
        found = int(counts[0])
        return ids[0, :found], scores[0, :found]
    return (ids, scores, counts) if return_counts else (ids, scores)
