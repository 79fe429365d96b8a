#!/usr/bin/env bash
# Builds every libFuzzer program with clang 14 in build/fuzz and runs each one
# for a bounded number of inputs, starting from its seed corpus in fuzz/corpus/,
# as many at a time as there are cores.
# FUZZ_RUNS (default 20000) and FUZZ_SECONDS (default 8) bound each program.
# Unoptimised: clang took three times as long on the template-heavy units at
# -O1, and each run is bounded by its inputs or its seconds either way.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
# Compiler cache as in scripts/test.sh: a clone elsewhere reuses what another compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
runs=${FUZZ_RUNS:-20000}
secs=${FUZZ_SECONDS:-8}

CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DORVANE_SHARED_LIBS=ON -DORVANE_TESTS=OFF -DORVANE_FUZZ=ON -DORVANE_PCH=ON
cmake --build build/fuzz -j "$(nproc)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=${FUZZ_ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export work runs secs
# One program's bounded run; its report is printed whole when it ends, so
# runs side by side do not interleave their lines.
fuzz_one() {
  bin=$1; name=$(basename "$bin")
  # Work on a copy: new inputs the run finds must not land in the repository.
  mkdir -p "$work/$name"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/$name/"
  if "$bin" -runs="$runs" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 \
       -artifact_prefix="$work/$name-" "$work/$name" >"$work/$name.log" 2>&1; then
    echo "fuzz: $name ($runs inputs or ${secs} s): $(tail -n 1 "$work/$name.log")"
    touch "$work/$name.passed"
  else
    { echo "fuzz: $name FAILED"
      tail -n 60 "$work/$name.log"
      for a in "$work/$name-"*; do [ -f "$a" ] && { echo "input:"; xxd "$a" | head -n 20; }; done
    } >&2
    touch "$work/$name.failed"
  fi
}
export -f fuzz_one
# Each run is bounded by its seconds, not by the machine: as many side by
# side as there are cores.
for bin in build/fuzz/fuzz/*_fuzz; do if [ -x "$bin" ]; then printf '%s\0' "$bin"; fi; done |
  xargs -0 -r -n 1 -P "$(nproc)" bash -c 'fuzz_one "$1"' _
ran=$(find "$work" -maxdepth 1 -name '*.passed' | wc -l)
failed=$(find "$work" -maxdepth 1 -name '*.failed' | wc -l)
echo "fuzz: $ran programs passed, $failed failed"
[ "$failed" -eq 0 ]
