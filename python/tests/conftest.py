import pathlib
import sys

import pytest

# Test the package in this source tree, whether or not one is installed.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))


@pytest.fixture(scope="session")
def empty_index_file(tmp_path_factory):
    """The file of an empty index (seed 3), for tests that need a fresh
    index of their own: loading it costs a read of the rotation where
    korvane.Index() would draw one (about a second each)."""
    import korvane

    path = tmp_path_factory.mktemp("empty") / "empty.korvane"
    with korvane.Index(seed=3) as ix:
        ix.save(path)
    return path
