#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer test build (benchmarks compiled
# in it too, not run) and runs every test, then the bounded fuzz runs.
# Line tables only (-g1): sanitizer reports keep file and line, the build
# spends far less time on debug information. Unoptimised (-O0): with the
# sanitizers, -O1 doubled the compile time of the template-heavy units, while
# the tests spend their time waiting on peers and the network, not computing.
# The test programs' own units leave out UBSan (the code under test keeps it):
# a quarter of their compile time, for checks of test code alone.
# Precompiled headers (Boost, GoogleTest, ...): a third less compile time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
# Compiler cache: paths under the top hashed relative, the build folder not hashed, so a clone elsewhere reuses what another clone compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DORVANE_SANITIZE=address,undefined -DORVANE_SHARED_LIBS=ON -DORVANE_TESTS=ON -DORVANE_BENCH=ON \
  -DORVANE_TEST_RELATIVE_PATHS=ON -DORVANE_TEST_COMPILE_OPTIONS="-O0;-fno-sanitize=undefined" -DORVANE_PCH=ON
cmake --build build/test -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Most tests wait on peers, timers and the network: on a small machine more
# of them run than there are cores.
test_jobs=$(( jobs < 4 ? 4 : jobs ))
if ! ctest --test-dir build/test --output-on-failure -j "$test_jobs"; then
  python3 scripts/failed-tests.py build/test || true
  exit 8
fi

# libFuzzer programs, clang 14, a bounded run of each over its seed corpus.
bash scripts/fuzz.sh
