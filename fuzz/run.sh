#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and UndefinedBehaviorSanitizer
# and runs each for a while from its seeds; any crash or broken invariant fails the run.
#   FUZZ_SECONDS=<n>    time per target (default 5)
#   FUZZ_RUNS=<n>       stop each target after n inputs instead (0: no limit, the default)
#   FUZZ_TARGETS="a b"  run only these targets (names as in the table below; default all)
#   BUILD_DIR=<dir>     build folder (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${BUILD_DIR:-build-fuzz}"
seconds="${FUZZ_SECONDS:-5}"
runs="${FUZZ_RUNS:-0}"

# One line per target, name:longest input. A name stands for fuzz/fuzz_<name>.cpp, its dictionary
# fuzz/<name>.dict and its seeds in fuzz/corpus/<name>.
targets=(
  url:9000                  # past the URL limit (8192)
  http_head:70000           # past the head limit (64 KiB)
  frame_reader:140000       # two largest messages and the cut points
  pipeline_definition:8192  # definitions of up to 33 targets
  recognition_answer:4096
  translator_answer:8192
  synthesis_answer:20000    # several 3200-byte blocks
  stream_message:70000      # past the 64 KiB message limit
)
declare -A max_len=()
all=()
for entry in "${targets[@]}"; do
  max_len[${entry%%:*}]=${entry##*:}
  all+=("${entry%%:*}")
done
selected=(${FUZZ_TARGETS:-${all[*]}})

CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSANITIZE=address,undefined -DVANTRELD_BUILD_FUZZ=ON -DVANTRELD_BUILD_TESTS=OFF \
  -DVANTRELD_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" --target "${selected[@]/#/fuzz_}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

for name in "${selected[@]}"; do
  # New inputs go to a scratch folder; the seeds in fuzz/corpus stay as committed.
  scratch="$build_dir/fuzz-corpus/$name"
  mkdir -p "$scratch" "$build_dir/fuzz-artifacts"
  limit=(-max_total_time="$seconds")
  if [[ "$runs" != 0 ]]; then limit=(-runs="$runs"); fi
  echo "== fuzz_$name ${limit[*]}"
  # -close_fd_mask=1: the parsers' diagnostics on standard output are not the fuzzer's report.
  "$build_dir/fuzz/fuzz_$name" "${limit[@]}" -max_len="${max_len[$name]}" -timeout=10 \
    -rss_limit_mb=2048 -close_fd_mask=1 -dict="fuzz/$name.dict" \
    -artifact_prefix="$build_dir/fuzz-artifacts/$name-" -print_final_stats=1 \
    "$scratch" "fuzz/corpus/$name"
done

