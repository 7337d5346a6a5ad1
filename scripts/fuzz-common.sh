# Sourced by the scripts/fuzz-*.sh scripts: builds one libFuzzer target with clang
# (address and undefined-behaviour sanitizers) in build-fuzz/ and sets the sanitizer
# options for the run.
#   . "$(dirname "$0")/fuzz-common.sh"; fuzz_build <target>   # sets $root and $build
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-fuzz"

fuzz_build() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="${CC:-clang-14}" -DCMAKE_CXX_COMPILER="${CXX:-clang++-14}" \
    -DVEXA_FUZZ=ON -DVEXA_BUILD_TESTS=OFF -DVEXA_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" --target "$1" -j "${JOBS:-3}"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
}
