#!/usr/bin/env bash
# Installs what the build needs, builds vantreld with its tests and benchmarks and runs every test
# suite, the benchmarks' own among them (loadgen_tests, pipeline_bench_smoke). A run that finds no
# test fails: a folder configured earlier without the tests or the benchmarks (by run.sh,
# fuzz/run.sh or by hand) is reconfigured with them.
#   SANITIZE=address,undefined|thread  build with sanitizers (default: none)
#   BUILD_DIR=<dir>                    build folder (default: build-test, or build-test-<sanitizer>:
#                                      build-test-address-undefined, build-test-thread)
#   CTEST_ARGS="..."                   extra arguments for ctest (a -R filter, say)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

sanitize="${SANITIZE:-}"
default_dir=build-test
if [[ -n "$sanitize" ]]; then
  default_dir="build-test-${sanitize//,/-}"
fi
build_dir="${BUILD_DIR:-$default_dir}"

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE="$sanitize" \
  -DVANTRELD_BUILD_TESTS=ON -DVANTRELD_BUILD_BENCH=ON >/dev/null
cmake --build "$build_dir"

jobs=$(nproc 2>/dev/null || echo 2)
# shellcheck disable=SC2086
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j "$jobs" ${CTEST_ARGS:-}
