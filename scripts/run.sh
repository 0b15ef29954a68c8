#!/usr/bin/env bash
# Installs what the build needs, builds vantreld and runs it in the foreground.
#   run.sh [config.json]   (default: the example configuration in config/); a relative path is
#                          taken from the directory run.sh was called from
#   BUILD_DIR=<dir>        build folder (default: build-release)
set -euo pipefail

config="${1:-}"
if [[ -n "$config" && "$config" != /* ]]; then
  config="$PWD/$config"
fi
cd "$(dirname "$0")/.."
config="${config:-$PWD/config/vantreld_conf.json}"
if [[ ! -r "$config" ]]; then
  echo "run: error: cannot read the configuration $config" >&2
  exit 1
fi

bash scripts/install-deps.sh

build_dir="${BUILD_DIR:-build-release}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRELD_BUILD_TESTS=OFF \
  -DVANTRELD_BUILD_BENCH=OFF >/dev/null
if ! cmake --build "$build_dir" --target vantreld; then
  echo "run: error: the daemon (target vantreld) did not build in $build_dir; see the errors above" >&2
  exit 1
fi

exec "$build_dir/service/vantreld" "$config"
