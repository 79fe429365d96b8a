#!/usr/bin/env bash
# Builds every libFuzzer program with clang 14 in build/fuzz and runs each one
# for a bounded number of inputs, starting from its seed corpus in fuzz/corpus/.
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
  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DORVANE_SHARED_LIBS=ON -DORVANE_TESTS=OFF -DORVANE_FUZZ=ON
cmake --build build/fuzz -j "$(nproc)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=${FUZZ_ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
failed=0; ran=0
for bin in build/fuzz/fuzz/*_fuzz; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  # Work on a copy: new inputs the run finds must not land in the repository.
  mkdir -p "$work/$name"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/$name/"
  echo "fuzz: $name ($runs inputs or ${secs} s)"
  if "$bin" -runs="$runs" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 \
       -artifact_prefix="$work/$name-" "$work/$name" >"$work/$name.log" 2>&1; then
    tail -n 1 "$work/$name.log"
    ran=$((ran + 1))
  else
    echo "fuzz: $name FAILED" >&2
    tail -n 60 "$work/$name.log" >&2
    for a in "$work/$name-"*; do [ -f "$a" ] && { echo "input:"; xxd "$a" | head -n 20; } >&2; done
    failed=$((failed + 1))
  fi
done
echo "fuzz: $ran programs passed, $failed failed"
[ "$failed" -eq 0 ]
