# Sourced by the benchmark drivers that load an HTTP server with wrk.
# Needs $build (the build directory); sets $wrk_bin (a Debian package unpacked under
# <build>/bench-tools when wrk is not installed).
. "$(dirname "${BASH_SOURCE[0]}")/debian-tools.sh"
wrk_bin=$(bench_tool wrk usr/bin/wrk wrk libluajit2-5.1-2) || exit 1
case "$wrk_bin" in
  "$build/bench-tools"/*)
    export LD_LIBRARY_PATH="$build/bench-tools/root/usr/lib/x86_64-linux-gnu${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" ;;
esac

# wrk_measure <url> <connections> <seconds>: prints "requests_per_second p99_ms".
wrk_measure() {
  "$wrk_bin" -t2 -c"$2" -d"$3s" --latency "$1" | awk '
    /Requests\/sec:/ { rps = $2 }
    $1 == "99%" {
      v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v);
      if (unit == "us") v = v / 1000; else if (unit == "s") v = v * 1000; else if (unit == "m") v = v * 60000;
      p99 = v
    }
    END { printf "%.1f %.2f\n", rps, p99 }'
}
