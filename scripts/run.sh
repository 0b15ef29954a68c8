#!/usr/bin/env bash
# Installs what the build needs, builds vantreld and runs it in the foreground.
#   run.sh [config.json]   (default: the example configuration in config/)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir="${BUILD_DIR:-build-release}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRELD_BUILD_TESTS=OFF \
  -DVANTRELD_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir"

if [[ ! -x "$build_dir/service/vantreld" ]]; then
  echo "run: error: the build finished without the daemon $build_dir/service/vantreld" >&2
  exit 1
fi

config="${1:-config/vantreld_conf.json}"
exec "$build_dir/service/vantreld" "$config"
