#!/usr/bin/env bash
# Installs what the build needs, builds vantreld with its tests and runs them.
#   SANITIZE=address,undefined|thread  build with sanitizers (default: none)
#   BUILD_DIR=<dir>                    build folder (default: build, or build-<sanitizer>)
#   CTEST_ARGS="..."                   extra arguments for ctest (a -R filter, say)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

sanitize="${SANITIZE:-}"
default_dir=build
if [[ -n "$sanitize" ]]; then
  default_dir="build-${sanitize//,/-}"
fi
build_dir="${BUILD_DIR:-$default_dir}"

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE="$sanitize" >/dev/null
cmake --build "$build_dir"

jobs=$(nproc 2>/dev/null || echo 2)
# shellcheck disable=SC2086
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" ${CTEST_ARGS:-}
