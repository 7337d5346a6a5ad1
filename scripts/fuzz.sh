#!/usr/bin/env bash
# The libFuzzer targets, built with clang (address and undefined-behaviour sanitizers) in
# build-fuzz/ and run on corpora seeded from committed inputs.
#
#   scripts/fuzz.sh <target|all> [seconds] [libFuzzer arguments...]
#       runs one target (or each in turn) for `seconds` (default 60); its corpus grows in
#       build-fuzz/<target>-corpus/ from run to run (`make fuzz` runs all for longer).
#   scripts/fuzz.sh --check [seconds]
#       runs each target for `seconds` (default 4) from its committed seeds only, in a
#       fresh corpus; fails when one finds a crash (`make test` runs this).
#   scripts/fuzz.sh --list
#
# Crashing inputs are written to build-fuzz/<target>-artifacts/. CC and CXX pick the
# compilers (clang-14 by default); without clang, --check says so and passes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
cc=${CC:-clang-14}
cxx=${CXX:-clang++-14}

# name  cmake-target  binary  max-len  seed directories (relative to the root; the mp4 and
# mp42ts seeds are also made from the committed fixtures)
targets=(
  "mp4 mp4_fuzz mp4/fuzz/mp4_fuzz 65536 mp4/fuzz/seeds"
  "avc-slice-header avc_slice_header_fuzz mp4/fuzz/avc_slice_header_fuzz 16384 mp4/fuzz/seeds-avc-slice-header"
  "url url_fuzz edgecast/fuzz/url_fuzz 4096 edgecast/fuzz/seeds"
  "mp42ts mp42ts_fuzz edgecast/fuzz/mp42ts_fuzz 65536"
  "key-answer key_answer_fuzz edgecast/fuzz/key_answer_fuzz 16384 edgecast/fuzz/seeds-key-answer"
  "framegrab framegrab_fuzz framegrab/fuzz/framegrab_fuzz 65536 framegrab/fuzz/seeds"
  "push-frame push_frame_fuzz transport/fuzz/push_frame_fuzz 65536 transport/fuzz/seeds-frame"
  "storage-api storage_api_fuzz transport/fuzz/storage_api_fuzz 4096 transport/fuzz/seeds-api"
  "ts ts_fuzz ts/fuzz/ts_fuzz 65536 ts/fuzz/seeds"
  "program-tables program_tables_fuzz ts/fuzz/program_tables_fuzz 65536 ts/fuzz/seeds-program-tables"
  "ts-stream-info ts_stream_info_fuzz edgecast/fuzz/ts_stream_info_fuzz 65536 edgecast/fuzz/seeds-ts-stream-info"
  "ts-processor processor_fuzz feedtap/fuzz/processor_fuzz 65536 feedtap/fuzz/seeds/processor"
  "http-header header_fuzz feedtap/fuzz/header_fuzz 4096 feedtap/fuzz/seeds/header"
)

usage() {
  sed -n '5,14p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
}

names() { for t in "${targets[@]}"; do echo "${t%% *}"; done; }

find_target() {
  for t in "${targets[@]}"; do
    if [ "${t%% *}" = "$1" ]; then
      echo "$t"
      return 0
    fi
  done
  echo "unknown fuzz target: $1 (one of: $(names | tr '\n' ' '))" >&2
  exit 2
}

# Configures build-fuzz/ and builds the cmake targets given. One run at a time uses
# build-fuzz/ (`make test` of a sanitizer build beside the normal one, say): a second waits
# for the first to end.
build_targets() {
  mkdir -p "$build"
  exec 9> "$build/.lock"
  flock 9
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DVEXA_FUZZ=ON -DVEXA_BUILD_TESTS=OFF -DVEXA_BUILD_BENCH=OFF >/dev/null
  if ! cmake --build "$build" --target "$@" -j "${JOBS:-3}" > "$build/build.log" 2>&1; then
    grep -E "error|FAILED" -A5 "$build/build.log" | head -n 60
    echo "FUZZ CHECK: FAIL - the fuzz targets do not build (build-fuzz/build.log)"
    exit 1
  fi
}

# Fills a corpus directory with the committed seeds of a target.
seed() {
  local corpus=$1 name=$2
  shift 2
  mkdir -p "$corpus"
  for s in "$@"; do cp -n "$root/$s"/* "$corpus/"; done
  local fx="$root/tests/fixtures"
  if [ "$name" = mp42ts ]; then
    # Stored track data: a video track, "--audio--", an audio track (fixture, segment).
    mux_seed() {
      local out="$corpus/seed-$1"
      [ -e "$out" ] && return
      {
        if [ -n "$2" ]; then cat "$fx/$2/init.mp4" "$fx/$2/seg-$4.m4s"; fi
        printf -- '--audio--'
        if [ -n "$3" ]; then cat "$fx/$3/init.mp4" "$fx/$3/seg-$4.m4s"; fi
      } > "$out"
    }
    mux_seed h264-aac h264_high aac_lc 1
    mux_seed hevc-ac3 hevc ac3 2
    mux_seed video h264_baseline "" 0
    mux_seed audio "" aac_lc 3
  fi
  if [ "$name" = mp4 ]; then
    # The init segments of the fixtures, alone and with their first fragment.
    for dir in "$fx"/*/; do
      [ -f "$dir/init.mp4" ] || continue
      local base
      base=$(basename "$dir")
      cp -n "$dir/init.mp4" "$corpus/$base-init.mp4"
      [ -f "$dir/seg-0.m4s" ] && cat "$dir/init.mp4" "$dir/seg-0.m4s" > "$corpus/$base-init-seg0.mp4"
    done
  fi
  return 0
}

# Runs one target: name, corpus, seconds, extra libFuzzer arguments.
run_target() {
  local t name binary maxlen seeds corpus=$2 seconds=$3
  t=$(find_target "$1")
  read -r name _ binary maxlen seeds <<< "$t"
  shift 3
  local artifacts="$build/$name-artifacts"
  mkdir -p "$artifacts"
  # shellcheck disable=SC2086
  seed "$corpus" "$name" $seeds
  local dict=()
  case "$name" in
    mp4) dict=(-dict="$root/mp4/fuzz/mp4.dict") ;;
    url) dict=(-dict="$root/edgecast/fuzz/url.dict") ;;
  esac
  # Standard output is closed: the libraries under test may log there.
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$build/$binary" "$corpus" -max_total_time="$seconds" -max_len="$maxlen" -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 -close_fd_mask=1 "${dict[@]}" "$@"
}

cmake_target_of() { local t; t=$(find_target "$1"); read -r _ target _ <<< "$t"; echo "$target"; }

[ $# -ge 1 ] || usage
case "$1" in
  --list)
    names
    ;;
  --check)
    seconds=${2:-4}
    if ! command -v "$cxx" >/dev/null; then
      echo "FUZZ CHECK: SKIPPED - $cxx not found"
      exit 0
    fi
    mapfile -t all < <(names)
    cmake_targets=()
    for n in "${all[@]}"; do cmake_targets+=("$(cmake_target_of "$n")"); done
    build_targets "${cmake_targets[@]}"
    failed=()
    for n in "${all[@]}"; do
      corpus="$build/$n-check-corpus"
      rm -rf "$corpus"
      if ! run_target "$n" "$corpus" "$seconds" > "$build/$n-check.log" 2>&1; then
        failed+=("$n")
        tail -n 40 "$build/$n-check.log"
      fi
    done
    if [ ${#failed[@]} -eq 0 ]; then
      echo "FUZZ CHECK: PASS - ${#all[@]} targets, ${seconds} s each"
    else
      echo "FUZZ CHECK: FAIL - ${failed[*]} (inputs in build-fuzz/<target>-artifacts/)"
      exit 1
    fi
    ;;
  -h|--help)
    usage
    ;;
  *)
    which=$1
    seconds=${2:-60}
    shift $(( $# >= 2 ? 2 : 1 ))
    if [ "$which" = all ]; then mapfile -t run < <(names); else run=("$which"); fi
    cmake_targets=()
    for n in "${run[@]}"; do cmake_targets+=("$(cmake_target_of "$n")"); done
    build_targets "${cmake_targets[@]}"
    for n in "${run[@]}"; do
      echo "== $n ($seconds s)"
      run_target "$n" "$build/$n-corpus" "$seconds" "$@"
    done
    ;;
esac
