#!/usr/bin/env bash
# Mutation check: applies each one-token change below to a copy of the tree,
# rebuilds, runs the CTest suite (less the packaging tests, which test no
# arithmetic) and reports which tests caught it. Every mutation must be
# caught by at least one test; one that is not shows a blind spot of the
# suite. A test that hangs under a mutation (a tie rule that loops, say)
# fails after 300 s and counts as catching it. Slow (a rebuild and a full
# test run per mutation): run by hand, not in CI.
#
#   tests/mutations.sh [work-dir]        (default /tmp/korvane-mutations)
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-/tmp/korvane-mutations}"

# file # sed expression # what it changes
mutations=(
  "src/util/random.cc#s/std::rotl(s\[0\] + s\[3\], 23)/std::rotl(s[0] + s[3], 22)/#xoshiro256++ output rotation 23 -> 22"
  "src/util/random.cc#s/std::rotl(s\[3\], 45)/std::rotl(s[3], 44)/#xoshiro256++ state rotation 45 -> 44"
  "src/util/random.h#s/3.654152885361009/3.654152885361008/#ziggurat tail constant, last digit"
  "src/graph/graph.h#s/-0.28853900817779266/-0.28853900817779260/#level factor, last digit (6 -> 0)"
  "src/codes/dot.h#s/return ((((((lane\[0\] + lane\[1\]) + lane\[2\])/return ((((((lane[0] + lane[2]) + lane[1])/#lane order of dot"
  "src/util/heap.h#s/if (right < len \&\& Order(items\[right\], items\[best\])) best = right;/if (right < len \&\& !Order(items[best], items[right])) best = right;/#heap tie rule: the right child wins ties"
  "src/index/top_k.h#s/if (ranksBelow(heap.items\[0\].score, result.score)) {/if (!ranksBelow(result.score, heap.items[0].score)) {/#top-k tie rule: a tie displaces the kept result"
  "src/graph/insert.cc#s/if (d < c.dist || d == 0) {/if (d <= c.dist || d == 0) {/#diversity tie rule"
  "src/graph/search.cc#s/if (d < cur_dist) {/if (d <= cur_dist) {/#greedy descent tie rule"
  "src/codes/sq8.cc#s/std::round(rotated\[j\] \/ scale)/std::nearbyint(rotated[j] \/ scale)/#sq8 rounding: halves to even"
  "src/codes/turboquant.h#s/-1.748f, -1.05f, -0.5006f,/-1.748f, -1.05f, -0.5007f,/#payload threshold -0.5006 -> -0.5007"
  "src/codes/structured_rotation.cc#s/return round % 2 == 0 ? 0 : StructuredRotation::c_second_window;/return round % 2 == 0 ? 0 : 0;/#structured rotation: every round on the first window"
  "src/codes/structured_rotation.cc#s/w\[i\] = w\[i\] \* (negative ? -c_scale : c_scale);/w[i] = w[i] * (negative ? c_scale : -c_scale);/#structured rotation, scalar twin: sign bits read inverted"
  "src/codes/structured_rotation.cc#s/_mm256_storeu_ps(w + j + 2 \* h, _mm256_sub_ps(y0, y2));/_mm256_storeu_ps(w + j + 2 * h, _mm256_sub_ps(y2, y0));/#structured rotation, AVX2 butterfly: b - a for a - b"
  "src/codes/structured_rotation.cc#s/stageInRegister512<0xFF00>/stageInRegister512<0x00FF>/#structured rotation, AVX-512: stage 8 differences in the wrong lanes"
  "src/codes/structured_rotation.cc#s/for (std::uint64_t\& w : words->span()) w = rng.next();/for (std::uint64_t\& w : words->span()) w = rng.next() >> 1;/#structured rotation: sign words drawn differently"
  "src/format/image_reader.cc#s/if (e.offset % c_section_alignment != 0)/if (e.offset % 8 != 0)/#tagged layout: sections aligned to 8 bytes accepted"
  "src/format/image_reader.cc#s/std::all_of(in + c_settings_bytes, in + length/std::all_of(in + length, in + length/#tagged layout: settings of a newer version accepted"
)

mkdir -p "$work"
rm -rf "$work/src-tree"
mkdir -p "$work/src-tree"
(cd "$root" && tar --exclude='./build*' --exclude=./.git -cf - .) | tar -xf - -C "$work/src-tree"
cmake -S "$work/src-tree" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVANE_BUILD_BENCH=OFF >/dev/null || exit 1
cmake --build "$work/build" >/dev/null || exit 1

uncaught=0
for m in "${mutations[@]}"; do
  IFS='#' read -r file expr what <<<"$m"
  target="$work/src-tree/$file"
  cp "$target" "$target.orig"
  sed -i "$expr" "$target"
  if cmp -s "$target" "$target.orig"; then
    echo "NOT APPLIED: $what ($file)"
    uncaught=$((uncaught + 1))
    rm "$target.orig"
    continue
  fi
  # (restored files are touched so that the next build recompiles them)
  if ! cmake --build "$work/build" >"$work/build.log" 2>&1; then
    echo "DOES NOT BUILD: $what"
    mv "$target.orig" "$target"
    touch "$target"
    continue
  fi
  failed=$(cd "$work/build" && ctest -j "$(nproc)" --timeout 300 -E "install_test|pkgconfig_test|wheel_test" 2>&1 |
           sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\) .*/\1/p' | tr '\n' ' ')
  if [ -z "$failed" ]; then
    echo "UNCAUGHT: $what"
    uncaught=$((uncaught + 1))
  else
    echo "caught:   $what  <-  $failed"
  fi
  mv "$target.orig" "$target"
  touch "$target"
done
cmake --build "$work/build" >/dev/null
[ "$uncaught" -eq 0 ]
