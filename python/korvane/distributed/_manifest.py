"""manifest.json: what a save of a sharded index holds, written last and
atomically, read and checked against itself before any shard file is."""

from __future__ import annotations

import datetime
import errno
import json
import math
import os
import uuid
from typing import Any, Dict, List, Optional

from .. import _validate
from .._index import DIM, MAX_DIM, METRICS, ROTATIONS, STORES
from ._errors import ManifestError
from ._files import NotRegularFile, open_regular, read_all

FORMAT = "korvane-sharded-index"
#: The version save() writes. Version 1 recorded a blake2b digest of each
#: shard file, which took a second read of every file to compute; version 2
#: records the file's own checksum trailer instead.
FORMAT_VERSION = 2
#: The versions load() reads.
READ_VERSIONS = (1, 2)
MANIFEST = "manifest.json"
#: Bytes at the end of a shard file holding its checksum trailer.
TRAILER_BYTES = 24
# A manifest holds a few hundred bytes per shard; anything past this is not one.
_MANIFEST_LIMIT = 64 << 20
_SHARD_PREFIX = "shard-"
_SHARD_SUFFIX = ".korvane"
_HEX = frozenset("0123456789abcdef")


def shard_file_name(shard: int, tag: str) -> str:
    return f"{_SHARD_PREFIX}{shard:05d}-{tag}{_SHARD_SUFFIX}"


def _is_shard_file_name(name: Any) -> bool:
    """shard-NNNNN-<12 hex digits>.korvane, NNNNN five digits or more."""
    if not isinstance(name, str) or not (name.startswith(_SHARD_PREFIX)
                                         and name.endswith(_SHARD_SUFFIX)):
        return False
    number, _, tag = name[len(_SHARD_PREFIX):-len(_SHARD_SUFFIX)].partition("-")
    return (len(number) >= 5 and number.isascii() and number.isdigit()
            and len(tag) == 12 and set(tag) <= _HEX)


def _is_hex(value: Any, digits: int) -> bool:
    return isinstance(value, str) and len(value) == digits and set(value) <= _HEX


def make(seed: int, ef_construction: int, store: str, shards: int,
         files: List[Dict[str, Any]], rotation: str = "dense",
         centre: Any = None, metric: str = "inner_product", dim: int = DIM) -> Dict[str, Any]:
    """`centre`: None, "learn" (none yet: the first add() decides) or the
    `dim` numbers of the shards' centre."""
    return {
        "format": FORMAT,
        "version": FORMAT_VERSION,
        "seed": seed,
        "ef_construction": ef_construction,
        "store": store,
        "rotation": rotation,
        "centre": centre,
        "metric": metric,
        "dim": dim,
        "shards": shards,
        "routing": "splitmix64-finaliser(id) mod shards",
        "saved": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "vectors": sum(f["vectors"] for f in files),
        "files": files,
    }


def dumps(manifest: Dict[str, Any]) -> str:
    return json.dumps(manifest, indent=1) + "\n"


def write_atomically(path: str, text: str) -> None:
    """Writes `text` to `path` through a synced temporary file renamed over it."""
    directory = os.path.dirname(path)
    tmp = os.path.join(directory, f".{os.path.basename(path)}.{uuid.uuid4().hex}.tmp")
    try:
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def read(directory: str) -> Dict[str, Any]:
    """The checked manifest of the save in `directory`. Raises ManifestError
    when it is missing, not a regular file (never blocking on a FIFO or a
    device), unreadable, not JSON, or not valid."""
    path = os.path.join(directory, MANIFEST)
    try:
        with open_regular(path) as fd:
            raw = read_all(fd, _MANIFEST_LIMIT)
    except FileNotFoundError:
        raise ManifestError(f"no manifest {path!r}: not a saved sharded index", path,
                            errno.ENOENT) from None
    except NotRegularFile as err:
        raise ManifestError(f"manifest {path!r} {err.strerror}", path) from None
    except OSError as err:
        raise ManifestError(f"manifest {path!r} cannot be read: {err.strerror or err}", path,
                            err.errno) from None
    except ValueError as err:
        raise ManifestError(f"manifest {path!r} is too large: {err}", path) from None
    try:
        manifest = json.loads(raw.decode("utf-8"))
    except RecursionError:
        raise ManifestError(f"manifest {path!r} cannot be read: nested too deeply", path) from None
    except ValueError as err:  # UnicodeDecodeError and JSONDecodeError among them
        raise ManifestError(f"manifest {path!r} cannot be read: {err}", path) from None
    try:
        check(manifest)
    except (KeyError, TypeError, ValueError) as err:
        raise ManifestError(f"manifest {path!r} is not valid: {err}", path) from None
    return manifest


def _integer(value: Any, what: str, minimum: int, maximum: int) -> int:
    if type(value) is not int or not minimum <= value <= maximum:
        raise ValueError(f"{what} is {value!r}, not an integer in [{minimum}, {maximum}]")
    return value


def check(m: Any) -> None:
    """Raises ValueError (or KeyError, TypeError) unless `m` is a manifest
    that agrees with itself: a known format and version, every number in
    the range its field takes, one entry per shard in shard order, distinct
    file names, and per-shard counts that add up to the total."""
    if not isinstance(m, dict):
        raise TypeError(f"a JSON {type(m).__name__}, not an object")
    if m["format"] != FORMAT:
        raise ValueError(f"format {m['format']!r}, not {FORMAT!r}")
    if m["version"] not in READ_VERSIONS:
        raise ValueError(f"version {m['version']!r}; this korvane reads versions "
                         f"{', '.join(map(str, READ_VERSIONS))}")
    if not isinstance(m["store"], str) or m["store"] not in STORES:
        raise ValueError(f"unknown store {m['store']!r}")
    # Absent in manifests written before the rotation could be chosen.
    rotation = m.get("rotation", "dense")
    if not isinstance(rotation, str) or rotation not in ROTATIONS:
        raise ValueError(f"unknown rotation {rotation!r}")
    # Absent in manifests written before metrics: the inner product.
    metric = m.get("metric", "inner_product")
    if not isinstance(metric, str) or metric not in METRICS:
        raise ValueError(f"unknown metric {metric!r}")
    # Absent in manifests written before dimensions could be chosen: 3072.
    dim = _integer(m.get("dim", DIM), "dim", 1, MAX_DIM)
    # Absent in manifests written before centres: none.
    centre = m.get("centre")
    if centre == "learn":
        if m["vectors"] != 0:
            raise ValueError("a centre still to learn, but the shards hold vectors")
    elif centre is not None:
        if (not isinstance(centre, list) or len(centre) != dim
                or not all(type(c) in (int, float) and math.isfinite(c) for c in centre)):
            raise ValueError(f"the centre is not {dim} finite numbers")
    _integer(m["seed"], "seed", 0, _validate.MAX_ID)
    _integer(m["ef_construction"], "ef_construction", 0, _validate.MAX_SIZE)
    shards = _integer(m["shards"], "shards", 1, _validate.MAX_SIZE)
    files = m["files"]
    if not isinstance(files, list) or len(files) != shards:
        raise ValueError(f"{len(files) if isinstance(files, list) else files!r} files for "
                         f"{shards} shards")
    seen = {}
    for s, entry in enumerate(files):
        if not isinstance(entry, dict):
            raise TypeError(f"entry {s} is a JSON {type(entry).__name__}, not an object")
        if entry["shard"] != s or type(entry["shard"]) is not int:
            raise ValueError(f"entry {s} is for shard {entry['shard']!r}")
        name = entry["name"]
        if not _is_shard_file_name(name):
            raise ValueError(f"shard {s} has the file name {name!r}")
        if name in seen:
            raise ValueError(f"shards {seen[name]} and {s} name the same file {name!r}")
        seen[name] = s
        _integer(entry["bytes"], f"shard {s} bytes", 0, 1 << 62)
        _integer(entry["vectors"], f"shard {s} vectors", 0, 1 << 62)
        if m["version"] == 1:
            if not _is_hex(entry["blake2b"], 64):
                raise ValueError(f"shard {s} has the checksum {entry['blake2b']!r}")
        elif not _is_hex(entry["trailer"], 2 * TRAILER_BYTES):
            raise ValueError(f"shard {s} has the trailer {entry['trailer']!r}")
    # Every shard is made with the same seed, so with the same rotation.
    rotations = {repr(entry["rotation"]) for entry in files if "rotation" in entry}
    if len(rotations) > 1:
        raise ValueError(f"the shards name different rotations: {', '.join(sorted(rotations))}")
    total = _integer(m["vectors"], "vectors", 0, 1 << 62)
    counted = sum(entry["vectors"] for entry in files)
    if total != counted:
        raise ValueError(f"vectors is {total}, but the shards hold {counted}")


def read_previous(directory: str) -> Optional[Dict[str, Any]]:
    """The manifest of an earlier save in `directory`, or None when there
    is none or no valid one (save() then has no old files to remove).
    Raises ManifestError when manifest.json is not a regular file (a
    directory, FIFO or device, or a link to one), which save() must not
    replace, as the library never replaces such a file with an index."""
    path = os.path.join(directory, MANIFEST)
    try:
        with open_regular(path):
            pass
    except NotRegularFile as err:
        raise ManifestError(f"manifest {path!r} {err.strerror}: save() replaces only a "
                            "regular file", path) from None
    except OSError:
        return None
    try:
        return read(directory)
    except ManifestError:
        return None
