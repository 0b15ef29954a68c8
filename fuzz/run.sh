#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and UndefinedBehaviorSanitizer
# and runs each for a while from its seeds; any crash or broken invariant fails the run.
#   FUZZ_SECONDS=<n>    time per target (default 5)
#   FUZZ_RUNS=<n>       stop each target after n inputs instead (0: no limit, the default)
#   BUILD_DIR=<dir>     build folder (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${BUILD_DIR:-build-fuzz}"
seconds="${FUZZ_SECONDS:-5}"
runs="${FUZZ_RUNS:-0}"

CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSANITIZE=address,undefined -DVANTRELD_BUILD_FUZZ=ON -DVANTRELD_BUILD_TESTS=OFF \
  -DVANTRELD_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" --target fuzz_url fuzz_http_head

export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

# Longest inputs: past the URL limit (8192) and past the head limit (64 KiB).
declare -A max_len=([url]=9000 [http_head]=70000)

for name in url http_head; do
  # New inputs go to a scratch folder; the seeds in fuzz/corpus stay as committed.
  scratch="$build_dir/fuzz-corpus/$name"
  mkdir -p "$scratch" "$build_dir/fuzz-artifacts"
  limit=(-max_total_time="$seconds")
  if [[ "$runs" != 0 ]]; then limit=(-runs="$runs"); fi
  echo "== fuzz_$name ${limit[*]}"
  "$build_dir/fuzz/fuzz_$name" "${limit[@]}" -max_len="${max_len[$name]}" -timeout=10 -rss_limit_mb=2048 \
    -dict="fuzz/$name.dict" -artifact_prefix="$build_dir/fuzz-artifacts/$name-" \
    -print_final_stats=1 "$scratch" "fuzz/corpus/$name"
done

# The streaming recognition protocol's messages; inputs past the 64 KiB message limit.
cmake --build "$build_dir" --target fuzz_stream_message
scratch="$build_dir/fuzz-corpus/stream_message"
mkdir -p "$scratch" "$build_dir/fuzz-artifacts"
limit=(-max_total_time="$seconds")
if [[ "$runs" != 0 ]]; then limit=(-runs="$runs"); fi
echo "== fuzz_stream_message ${limit[*]}"
"$build_dir/fuzz/fuzz_stream_message" "${limit[@]}" -max_len=70000 -timeout=10 -rss_limit_mb=2048 \
  -dict=fuzz/stream_message.dict -artifact_prefix="$build_dir/fuzz-artifacts/stream_message-" \
  -print_final_stats=1 "$scratch" fuzz/corpus/stream_message
