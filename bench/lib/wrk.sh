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
  taskset -c "${bench_load_cpus:-0-$(( $(nproc) - 1 ))}" "$wrk_bin" -t2 -c"$2" -d"$3s" --latency "$1" | awk '
    /Requests\/sec:/ { rps = $2 }
    $1 == "99%" {
      v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v);
      if (unit == "us") v = v / 1000; else if (unit == "s") v = v * 1000; else if (unit == "m") v = v * 60000;
      p99 = v
    }
    END { printf "%.1f %.2f\n", rps, p99 }'
}

# wrk_record <name> <url> <round> <connections> <seconds>: one wrk run, recorded as
# <name>:rps and <name>:p99 of the round (rounds.sh).
wrk_record() {
  local rps p99
  read -r rps p99 < <(wrk_measure "$2" "$4" "$5")
  round_value "$1:rps" "$3" "$rps"
  round_value "$1:p99" "$3" "$p99"
}

# wrk_alternate <name> <url> <reference name> <reference url> <connections> <seconds> [warm-up s]:
# a warm-up run of each (default 1 s), then $rounds rounds in which the two take turns
# going first (rounds.sh), each run recorded with wrk_record.
wrk_alternate() {
  local name=$1 url=$2 ref=$3 ref_url=$4 connections=$5 seconds=$6 warm=${7:-1} r
  local cpus=${bench_load_cpus:-0-$(( $(nproc) - 1 ))}
  taskset -c "$cpus" "$wrk_bin" -t2 -c"$connections" -d"${warm}s" "$url" > /dev/null
  taskset -c "$cpus" "$wrk_bin" -t2 -c"$connections" -d"${warm}s" "$ref_url" > /dev/null
  for r in $(seq "$rounds"); do
    round_value load "$r" "$(cut -d' ' -f1 /proc/loadavg)"  # the machine's load as the round starts
    if project_first "$r"; then
      wrk_record "$name" "$url" "$r" "$connections" "$seconds"
      wrk_record "$ref" "$ref_url" "$r" "$connections" "$seconds"
    else
      wrk_record "$ref" "$ref_url" "$r" "$connections" "$seconds"
      wrk_record "$name" "$url" "$r" "$connections" "$seconds"
    fi
  done
}
