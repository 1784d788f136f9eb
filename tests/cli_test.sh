#!/usr/bin/env bash
# The command-line tool end to end: generate -> build -> info -> search,
# and a clear message with the documented exit status for each bad input
# (0 success, 1 a failure while running, 2 a usage error).
set -u
K="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
passed=0
failed=0
# check NAME EXPECTED_STATUS PATTERN... -- command...
# Each PATTERN is a grep (basic) regular expression that some line of the
# command's standard output and error must match; with a leading '!', one
# that no line may match. Several patterns check one run of the command.
check() {
  local name=$1 want=$2 patterns=() pattern
  shift 2
  while [ "$1" != -- ]; do
    patterns+=("$1")
    shift
  done
  shift
  local out status found=1
  out=$("$@" 2>&1 </dev/null)
  status=$?
  for pattern in "${patterns[@]}"; do
    if [ "${pattern:0:1}" = "!" ]; then
      ! grep -q -- "${pattern:1}" <<<"$out" || found=0
    else
      grep -q -- "$pattern" <<<"$out" || found=0
    fi
  done
  if [ "$status" -eq "$want" ] && [ "$found" -eq 1 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name (status $status, wanted $want; patterns ${patterns[*]@Q})"
    echo "$out" | tail -5
  fi
}

# npy FILE DESCR SHAPE BODY: a version 1.0 .npy file with the given header
# fields whose data is the bytes of the Python expression BODY.
npy() {
  python3 - "$@" <<'EOF'
import struct, sys
path, descr, shape, body = sys.argv[1:5]
header = "{'descr': '%s', 'fortran_order': False, 'shape': %s, }" % (descr, shape)
header += ' ' * (-(10 + len(header) + 1) % 64) + '\n'
data = eval(body, {'struct': struct})
with open(path, 'wb') as f:
    f.write(b'\x93NUMPY\x01\x00' + struct.pack('<H', len(header)) + header.encode() + data)
EOF
}

check generate 0 "wrote 300 vectors" -- "$K" generate --n 300 --output "$dir/d.npy"
check generate-queries 0 "wrote 5 vectors" -- "$K" generate --n 5 --for-queries --output "$dir/q.npy"
# i.korvane has the dense rotation and no centre, so the classic layout (the
# damage rows below cut into its matrix); s.korvane the default, structured
# one with a centre learnt from the input.
check build 0 "built 300 vectors" -- "$K" build --input "$dir/d.npy" --output "$dir/i.korvane" --threads 2 --rotation dense --centre none
check build-structured 0 "built 300 vectors" -- "$K" build --input "$dir/d.npy" --output "$dir/s.korvane" --threads 2
check info 0 "live vectors    300" -- "$K" info "$dir/i.korvane"
check info-checksum 0 "checksum        verified" -- "$K" info "$dir/i.korvane"
check search-csv 0 "^4,2," -- "$K" search --index "$dir/i.korvane" --queries "$dir/q.npy" --k 3
check search-npy 0 "scores.npy" -- "$K" search --index "$dir/i.korvane" --queries "$dir/q.npy" --output "$dir/r.npy"
check help 0 "usage: korvane build" -- "$K" build --help

# Bad inputs.
check no-command 2 "usage" -- "$K"
check unknown-command 2 "unknown command" -- "$K" frobnicate
check missing-file 1 "cannot open" -- "$K" build --input "$dir/none.npy" --output "$dir/x.korvane"
check missing-flag 2 "missing --output" -- "$K" build --input "$dir/d.npy"
printf '\x02\x00\x00\x00\x0a\x00\x00\x00' >"$dir/small.fbin"
head -c 80 /dev/zero >>"$dir/small.fbin"
check wrong-dimension 1 "dimension 10, not 3072" -- "$K" build --input "$dir/small.fbin" --output "$dir/x.korvane" --dim 3072
check dimension-past-bound 2 "16385" -- "$K" build --input "$dir/small.fbin" --output "$dir/x.korvane" --dim 16385
# Any dimension a file says, and squared Euclidean distances, smallest first.
npy "$dir/line.npy" '<f4' '(4, 3)' "struct.pack('<12f', 0,0,0, 1,0,0, 5,0,0, 10,0,0)"
npy "$dir/line-q.npy" '<f4' '(1, 3)' "struct.pack('<3f', 4.5,0,0)"
check build-l2 0 "built 4 vectors" -- "$K" build --input "$dir/line.npy" --output "$dir/l2.korvane" --metric l2 --store fp32
check info-dimension 0 "dimension       3" -- "$K" info "$dir/l2.korvane"
check info-l2 0 "squared Euclidean distance" -- "$K" info "$dir/l2.korvane"
check search-l2-nearest 0 "^0,0,2,0.2" -- "$K" search --index "$dir/l2.korvane" --queries "$dir/line-q.npy" --k 4
check search-l2-farthest-last 0 "^0,3,3,30.2" -- "$K" search --index "$dir/l2.korvane" --queries "$dir/line-q.npy" --k 4
check search-other-dimension 1 "dimension 3072, not 3" -- "$K" search --index "$dir/l2.korvane" --queries "$dir/q.npy"
check bad-number 2 "non-negative integer" -- "$K" search --index "$dir/i.korvane" --queries "$dir/q.npy" --k abc
check not-an-index 1 "not an index file" -- "$K" info "$dir/d.npy"
head -c 37748000 "$dir/i.korvane" >"$dir/cut.korvane"
check truncated-index 1 "cut.korvane' is damaged: the rotation runs past the end (at byte 46)" -- "$K" info "$dir/cut.korvane"
check truncated-no-checksum 1 "checksum        absent" -- "$K" info "$dir/cut.korvane"
check search-damaged 1 "cut.korvane' is damaged" -- "$K" search --index "$dir/cut.korvane" --queries "$dir/q.npy"
cp "$dir/i.korvane" "$dir/flipped.korvane"
printf '\x01' | dd of="$dir/flipped.korvane" bs=1 seek=20000000 conv=notrunc status=none
check flipped-bit 1 "checksum        wrong" -- "$K" info "$dir/flipped.korvane"
check flipped-bit-reason 1 "damaged: checksum mismatch" -- "$K" info "$dir/flipped.korvane"
# After the last section: nothing (an older version's file, which loads
# unverified) or one valid trailer; a trailer cut or damaged is damage.
head -c -24 "$dir/i.korvane" >"$dir/old.korvane"
check no-trailer-unverified 0 "its contents are unverified" -- "$K" info "$dir/old.korvane"
check no-trailer-valid 0 "valid           yes, but unverified" -- "$K" info "$dir/old.korvane"
head -c -1 "$dir/i.korvane" >"$dir/cut1.korvane"
check trailer-cut 1 "checksum        damaged: 23 bytes after" -- "$K" info "$dir/cut1.korvane"
check trailer-cut-reason 1 "cut1.korvane' is damaged: the checksum trailer is cut short" -- "$K" info "$dir/cut1.korvane"
check search-trailer-cut 1 "cut1.korvane' is damaged: the checksum trailer is cut short" -- "$K" search --index "$dir/cut1.korvane" --queries "$dir/q.npy"
cp "$dir/i.korvane" "$dir/magic.korvane"
printf 'X' | dd of="$dir/magic.korvane" bs=1 seek=$(($(stat -c %s "$dir/i.korvane") - 24)) conv=notrunc status=none
check trailer-magic 1 "damaged: the checksum trailer's magic is wrong" -- "$K" info "$dir/magic.korvane"

# Usage errors: the command line itself is wrong (exit 2, nothing is run).
x="$dir/x.npy"
check unknown-short-option 2 "unknown option '-n'" -- "$K" generate -n 5 --output "$x"
check unknown-option 2 "unknown option '--sed'" -- "$K" generate --sed 3 --output "$x"
check misspelt-option 2 "unknown option '--thread' (did you mean --threads?)" -- "$K" build --input "$dir/d.npy" --output "$dir/x.korvane" --thread 1
check stray-positional 2 "unexpected argument 'extra'" -- "$K" generate --n 5 --output "$x" extra
check stray-positional-info 2 "unexpected argument 'extra'" -- "$K" info "$dir/i.korvane" extra
check info-no-file 2 "missing FILE" -- "$K" info
check repeated-option 2 "given more than once" -- "$K" generate --n 5 --n 6 --output "$x"
check malformed-number 2 "'1e3'" -- "$K" generate --n 1e3 --output "$x"
check hex-number 2 "'0x10'" -- "$K" generate --n 0x10 --output "$x"
check negative-number 2 "'-5'" -- "$K" generate --n -5 --output "$x"
check negative-spaced-k 2 "' -5'" -- "$K" search --index "$dir/i.korvane" --queries "$dir/q.npy" --k " -5"
check past-uint64 2 "'18446744073709551616'" -- "$K" generate --n 5 --seed 18446744073709551616 --output "$x"
check overflowing-n 2 "n 18014398509481984 is too large" -- "$K" generate --n 18014398509481984 --output "$x"
check overflowing-clusters 2 "clusters 18014398509481984 is too large" -- "$K" generate --n 5 --clusters 18014398509481984 --output "$x"
check zero-clusters 2 "--clusters must be at least 1" -- "$K" generate --n 5 --clusters 0 --output "$x"
check huge-k 2 "--k 100000000000 is too large: at most 4294967295" -- "$K" search --index "$dir/i.korvane" --queries "$dir/q.npy" --k 100000000000
check zero-k 2 "--k must be at least 1" -- "$K" search --index "$dir/i.korvane" --queries "$dir/q.npy" --k 0
check search-zero-m 2 "--m must be at least 1" -- "$K" search --index "$dir/i.korvane" --queries "$dir/q.npy" --m 0
check bench-zero-k 2 "--k must be at least 1" -- "$K" bench --n 300 --nq 5 --k 0
check bench-zero-m 2 "--m must be at least 1" -- "$K" bench --n 300 --nq 5 --m 16,0
check bench-bad-m-list 2 "16,,32" -- "$K" bench --n 300 --nq 5 --m 16,,32
check bench-zero-nq 2 "--nq must be at least 1" -- "$K" bench --n 300 --nq 0
check bench-zero-n 2 "--n must be at least 1" -- "$K" bench --n 0 --nq 5
check bench-data-alone 2 "data needs --queries" -- "$K" bench --data "$dir/d.npy"
check bench-queries-alone 2 "queries needs --data" -- "$K" bench --queries "$dir/q.npy"
check bench-data-and-n 2 "data.*--n\|--n.*data" -- "$K" bench --data "$dir/d.npy" --queries "$dir/q.npy" --n 300

# --version, --quiet, and progress on standard error when it is not a terminal.
check version 0 "^korvane [0-9][0-9]*\.[0-9][0-9]*\.[0-9][0-9]*$" -- "$K" --version
check quiet 0 "!building" -- "$K" build --quiet --input "$dir/d.npy" --output "$dir/quiet.korvane"
check quiet-first 0 "!building" -- "$K" --quiet build --input "$dir/d.npy" --output "$dir/quiet.korvane"
# Progress to a pipe: plain lines, never redrawn with a carriage return.
check progress-plain 0 "^building .*300/300" "!"$'\r' -- "$K" build --input "$dir/d.npy" --output "$dir/plain.korvane"
check bench 0 "recall@5" -- "$K" bench --n 300 --nq 5 --k 5 --m 8,300 --quiet

# Every write is checked: a full device is a failure (exit 1) with the reason.
check generate-full 1 "/dev/full.*No space left on device" -- "$K" generate --n 5 --output /dev/full
check search-csv-full 1 "/dev/full.*No space left on device" -- "$K" search --index "$dir/i.korvane" --queries "$dir/q.npy" --output /dev/full
check search-stdout-full 1 "standard output.*No space left on device" -- bash -c '"$0" search --index "$1" --queries "$2" >/dev/full' "$K" "$dir/i.korvane" "$dir/q.npy"
check build-index-full 1 "/dev/full.*not a regular file" -- "$K" build --input "$dir/d.npy" --output /dev/full
check help-full 1 "standard output.*No space left on device" -- bash -c '"$0" --help >/dev/full' "$K"
check command-help-full 1 "standard output.*No space left on device" -- bash -c '"$0" search --help >/dev/full' "$K"
check version-full 1 "standard output.*No space left on device" -- bash -c '"$0" --version >/dev/full' "$K"

# A reader that closes the output early wanted no more: a quiet success
# (status 0, nothing on standard error), not death by SIGPIPE (141).
check closed-pipe 0 "!." -- bash -c 'set -o pipefail; "$0" search --index "$1" --queries "$2" | true' "$K" "$dir/i.korvane" "$dir/q.npy"
check closed-pipe-head 0 "!." -- bash -c 'set -o pipefail; "$0" search --index "$1" --queries "$2" --k 300 --quiet | head -c 10 >/dev/null' "$K" "$dir/i.korvane" "$dir/d.npy"
check closed-pipe-info 0 "!." -- bash -c 'set -o pipefail; "$0" info "$1" | true' "$K" "$dir/i.korvane"

# Unusable input files: a failure while running (exit 1) with the reason;
# a query file without vectors is answered with no rows.
mkdir "$dir/dir.npy"
check input-directory 1 "dir.npy': not a regular file" -- "$K" build --input "$dir/dir.npy" --output "$dir/x.korvane"
check input-directory-plain 1 "not a regular file" -- "$K" build --input "$dir" --output "$dir/x.korvane"
mkfifo "$dir/fifo.npy"
# A reader that waited for a writer would hang; the timeout only turns
# such a hang into a failure of this row.
check input-fifo 1 "fifo.npy': not a regular file" -- timeout 60 "$K" build --input "$dir/fifo.npy" --output "$dir/x.korvane"
npy "$dir/huge.npy" '<f4' '(4503599627370496, 3072)' "bytes(64)"
check npy-huge-shape 1 "huge.npy': the shape (4503599627370496, 3072) needs more bytes than the file holds" -- "$K" build --input "$dir/huge.npy" --output "$dir/x.korvane"
npy "$dir/empty.npy" '<f4' '(0, 3072)' "b''"
check build-no-vectors 1 "no vectors in '$dir/empty.npy'" -- "$K" build --input "$dir/empty.npy" --output "$dir/x.korvane"
check bench-no-vectors 1 "no vectors in '$dir/empty.npy'" -- "$K" bench --data "$dir/empty.npy" --queries "$dir/q.npy"
check search-no-queries 0 "^query,rank,id,score$" -- "$K" search --index "$dir/i.korvane" --queries "$dir/empty.npy"
npy "$dir/neg-ids.npy" '<i8' '(300,)' "struct.pack('<300q', *[-5 if i == 7 else i for i in range(300)])"
check negative-ids 1 "id -5 at position 7 is negative" -- "$K" build --input "$dir/d.npy" --ids "$dir/neg-ids.npy" --output "$dir/x.korvane"
npy "$dir/dup-ids.npy" '<u8' '(300,)' "struct.pack('<300Q', *[5 if i == 290 else i for i in range(300)])"
check duplicate-ids 1 "id 5 at position 290 repeats position 5" -- "$K" build --input "$dir/d.npy" --ids "$dir/dup-ids.npy" --output "$dir/x.korvane"

# The rotation chosen at build time, as info shows it; damage to a file in
# the layout of the structured kind.
check bad-rotation 2 "rotation must be structured or dense, got .sparse." -- "$K" build --input "$dir/d.npy" --output "$dir/x.korvane" --rotation sparse
check info-rotation-dense 0 "rotation        dense" -- "$K" info "$dir/i.korvane"
check info-rotation-default 0 "rotation        structured, 3 rounds" -- "$K" info "$dir/s.korvane"
check info-structured-magic 0 "magic           TQX6" -- "$K" info "$dir/s.korvane"
check info-structured-valid 0 "live vectors    300" -- "$K" info "$dir/s.korvane"
check info-structured-layers 0 "layer  0      300 nodes" -- "$K" info "$dir/s.korvane"
check search-structured 0 "^4,2," -- "$K" search --index "$dir/s.korvane" --queries "$dir/q.npy" --k 3
size=$(stat -c %s "$dir/s.korvane")
head -c $((size - 24)) "$dir/s.korvane" >"$dir/s-no-trailer.korvane"
check structured-no-trailer 1 "has no checksum trailer" -- "$K" info "$dir/s-no-trailer.korvane"
head -c 5000 "$dir/s.korvane" >"$dir/s-cut.korvane"
check structured-truncated 1 "s-cut.korvane' is damaged\|s-cut.korvane' has no checksum" -- "$K" info "$dir/s-cut.korvane"
cp "$dir/s.korvane" "$dir/s-flipped.korvane"
printf '\x01' | dd of="$dir/s-flipped.korvane" bs=1 seek=100000 conv=notrunc status=none
check structured-flipped-bit 1 "damaged: checksum mismatch" -- "$K" info "$dir/s-flipped.korvane"
# The centre: learnt from an input of 256 vectors or more (in the tagged
# layout whatever the rotation), none from a smaller one or when asked.
check bad-centre 2 "centre must be learn or none, got .mean." -- "$K" build --input "$dir/d.npy" --output "$dir/x.korvane" --centre mean
check info-centre-none 0 "centre          none" -- "$K" info "$dir/i.korvane"
check info-centre-learned 0 "centre          yes (learned)" -- "$K" info "$dir/s.korvane"
check build-dense-centred 0 "built 300 vectors" -- "$K" build --input "$dir/d.npy" --output "$dir/dc.korvane" --rotation dense
check info-dense-centred 0 "centre          yes (learned)" -- "$K" info "$dir/dc.korvane"
check info-dense-centred-magic 0 "magic           TQX6" -- "$K" info "$dir/dc.korvane"
check info-dense-centred-valid 0 "live vectors    300" -- "$K" info "$dir/dc.korvane"
check search-dense-centred 0 "^4,2," -- "$K" search --index "$dir/dc.korvane" --queries "$dir/q.npy" --k 3
check generate-small 0 "wrote 100 vectors" -- "$K" generate --n 100 --output "$dir/d100.npy"
check build-small 0 "built 100 vectors" -- "$K" build --input "$dir/d100.npy" --output "$dir/small.korvane"
check info-small-no-centre 0 "centre          none" -- "$K" info "$dir/small.korvane"
# The metric chosen at build time, as info shows it; a vector of norm 0 is
# refused by a cosine index.
check bad-metric 2 "metric must be inner_product, cosine or l2, got .euclid." -- "$K" build --input "$dir/d.npy" --output "$dir/x.korvane" --metric euclid
check info-metric-default 0 "metric          inner product" -- "$K" info "$dir/s.korvane"
check build-cosine 0 "built 300 vectors" -- "$K" build --input "$dir/d.npy" --output "$dir/cos.korvane" --metric cosine
check info-metric-cosine 0 "metric          cosine" -- "$K" info "$dir/cos.korvane"
check search-cosine 0 "^4,2," -- "$K" search --index "$dir/cos.korvane" --queries "$dir/q.npy" --k 3
npy "$dir/zero.npy" '<f4' '(2, 3072)' "bytes(4 * 2 * 3072)"
check cosine-zero-vector 1 "id 0 (position 0 of the batch) has norm 0" -- "$K" build --input "$dir/zero.npy" --output "$dir/x.korvane" --metric cosine
check bench-dense 0 "recall@5" -- "$K" bench --n 300 --nq 5 --k 5 --m 8,300 --quiet --rotation dense

# The rerank store chosen at build time, as info shows it.
check bad-store 2 "store must be sq8, fp32 or none, got .sq4." -- "$K" build --input "$dir/d.npy" --output "$dir/x.korvane" --store sq4
check info-store-default 0 "rerank store    sq8" -- "$K" info "$dir/i.korvane"
check build-fp32 0 "built 300 vectors" -- "$K" build --store fp32 --input "$dir/d.npy" --output "$dir/f.korvane"
check info-store-fp32 0 "rerank store    fp32" -- "$K" info "$dir/f.korvane"
check build-none 0 "built 300 vectors" -- "$K" build --store none --input "$dir/d.npy" --output "$dir/n.korvane"
check info-store-none 0 "rerank store    none" -- "$K" info "$dir/n.korvane"

# Compaction: an index with deleted vectors (removed through the library the
# tool runs on) shrinks to its live ones, and says what it dropped.
lib=$(ldd "$K" | awk '/libkorvane/ {print $3}')
# A sanitizer build's library needs its runtime loaded first into Python.
asan=$(ldd "$lib" | awk '/libasan/ {print $3}')
LD_PRELOAD=$asan ASAN_OPTIONS=detect_leaks=0 python3 - "$lib" "$dir/i.korvane" "$dir/del.korvane" <<'EOF'
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
lib.korvane_index_load.restype = ctypes.c_void_p
lib.korvane_index_load.argtypes = [ctypes.c_char_p]
lib.korvane_index_remove.argtypes = [ctypes.c_void_p, ctypes.c_uint64]
lib.korvane_index_save.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
lib.korvane_index_destroy.argtypes = [ctypes.c_void_p]
h = lib.korvane_index_load(sys.argv[2].encode())
assert all(lib.korvane_index_remove(h, i) == 0 for i in range(0, 300, 3))
assert lib.korvane_index_save(h, sys.argv[3].encode()) == 0
lib.korvane_index_destroy(h)
EOF
check info-reclaimable 0 "reclaimable     [1-9][0-9]* bytes of 100 deleted records" -- "$K" info "$dir/del.korvane"
check info-nothing-reclaimable 0 "reclaimable     0 bytes of 0 deleted records" -- "$K" info "$dir/i.korvane"
check compact 0 "dropped 100 deleted records" -- "$K" compact "$dir/del.korvane" "$dir/comp.korvane" --threads 2
check compact-info 0 "live vectors    200" -- "$K" info "$dir/comp.korvane"
check compact-info-deleted 0 "deleted         0" -- "$K" info "$dir/comp.korvane"
check compact-in-place 0 "dropped 100 deleted records" -- "$K" compact "$dir/del.korvane" "$dir/del.korvane"
check compact-in-place-info 0 "vectors         200" -- "$K" info "$dir/del.korvane"
check compact-nothing 0 "dropped 0 deleted records" -- "$K" compact "$dir/i.korvane" "$dir/same.korvane"
check compact-search 0 "^4,2," -- "$K" search --index "$dir/comp.korvane" --queries "$dir/q.npy" --k 3
check compact-no-out 2 "missing IN or OUT" -- "$K" compact "$dir/i.korvane"
check compact-zero-threads 2 "--threads must be at least 1" -- "$K" compact "$dir/i.korvane" "$dir/x.korvane" --threads 0
check compact-missing 1 "cannot open" -- "$K" compact "$dir/none.korvane" "$dir/x.korvane"
check compact-damaged 1 "cut.korvane' is damaged" -- "$K" compact "$dir/cut.korvane" "$dir/x.korvane"
check compact-full 1 "/dev/full.*not a regular file" -- "$K" compact "$dir/i.korvane" /dev/full

# The search breadth m: max(64, k) unless given, results at most min(k, m).
check default-m-follows-k 0 "^4,99," -- "$K" search --index "$dir/i.korvane" --queries "$dir/q.npy" --k 100
check explicit-m-caps-k 0 "!^4,50," -- "$K" search --index "$dir/i.korvane" --queries "$dir/q.npy" --k 100 --m 50
check search-help-m 0 "higher recall" -- "$K" search --help
# m beyond the index's size changes nothing and costs nothing: the library
# holds min(m, vectors) candidates.
check search-huge-m 0 "^4,2," -- "$K" search --index "$dir/i.korvane" --queries "$dir/q.npy" --k 3 --m 4294967295
check bench-huge-m 0 "^ *4294967295  *[01]\.[0-9]" -- "$K" bench --n 300 --nq 5 --k 5 --m 4294967295 --quiet
check bench-default-sweep 0 "^ *100  *[01]\.[0-9]" -- "$K" bench --n 300 --nq 5 --k 100 --quiet

# Filtered search: results only among the allowed ids, by every strategy;
# a bad allow-list file or strategy is refused.
npy "$dir/allow.npy" '<u8' '(4,)' "struct.pack('<4Q', 5, 17, 250, 17)"
npy "$dir/allow-i8.npy" '<i8' '(2,)' "struct.pack('<2q', 5, 9999)"
npy "$dir/allow-neg.npy" '<i8' '(2,)' "struct.pack('<2q', 5, -1)"
npy "$dir/allow-2d.npy" '<u8' '(1, 2)' "struct.pack('<2Q', 5, 6)"
npy "$dir/allow-f4.npy" '<f4' '(2,)' "struct.pack('<2f', 5, 6)"
npy "$dir/allow-cut.npy" '<u8' '(4,)' "struct.pack('<2Q', 5, 6)"
npy "$dir/allow-none.npy" '<u8' '(0,)' "b''"
# "inside" when every result row's id is 5, 17 or 250 and query 4 has three
# of them.
inside='NR > 1 && $3 != 5 && $3 != 17 && $3 != 250 { bad = 1 } $1 == 4 { n++ }
        END { print (bad || n != 3) ? "outside" : "inside" }'
for how in auto scan graph; do
  check "filter-$how" 0 "^inside$" -- bash -c '"$0" search --index "$1" --queries "$2" --allowed "$3" --filter "$4" --k 10 | awk -F, "$5"' "$K" "$dir/i.korvane" "$dir/q.npy" "$dir/allow.npy" "$how" "$inside"
done
check filter-int64 0 "^4,0,5," -- "$K" search --index "$dir/i.korvane" --queries "$dir/q.npy" --allowed "$dir/allow-i8.npy"
check filter-empty 0 "!^4," -- "$K" search --index "$dir/i.korvane" --queries "$dir/q.npy" --allowed "$dir/allow-none.npy"
check filter-bad-strategy 2 "--filter must be auto, scan or graph, got 'fast'" -- "$K" search --index "$dir/i.korvane" --queries "$dir/q.npy" --allowed "$dir/allow.npy" --filter fast
check filter-needs-allowed 2 "--filter needs --allowed" -- "$K" search --index "$dir/i.korvane" --queries "$dir/q.npy" --filter scan
check filter-negative 1 "allow-neg.npy.*is negative" -- "$K" search --index "$dir/i.korvane" --queries "$dir/q.npy" --allowed "$dir/allow-neg.npy"
check filter-2d 1 "one-dimensional" -- "$K" search --index "$dir/i.korvane" --queries "$dir/q.npy" --allowed "$dir/allow-2d.npy"
check filter-float 1 "int64 or uint64" -- "$K" search --index "$dir/i.korvane" --queries "$dir/q.npy" --allowed "$dir/allow-f4.npy"
check filter-truncated 1 "allow-cut.npy.*truncated" -- "$K" search --index "$dir/i.korvane" --queries "$dir/q.npy" --allowed "$dir/allow-cut.npy"
check filter-missing 1 "nothing-here.npy" -- "$K" search --index "$dir/i.korvane" --queries "$dir/q.npy" --allowed "$dir/nothing-here.npy"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
