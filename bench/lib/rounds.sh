# Sourced by every benchmark driver: the project and its reference take turns over
# $rounds rounds in one run (BENCH_ROUNDS, never fewer than 5), each round gives one paired
# ratio per measure, and the report prints the median of those ratios and their spread.
#
#   rounds_init <scratch dir>              start (values and pairs live in that directory)
#   for r in $(seq "$rounds"); do
#     project_first "$r" && run project, reference || run reference, project
#     round_value <series> <r> <value>      record one figure of one side in round r
#     round_seconds <series> <r> <cmd...>   run a command, record its wall time in seconds
#     round_rate <series> <r> <amount> <cmd...>   run a command, record amount / wall time
#     round_gbench <r> <binary> <filter> [args...]   one Google Benchmark run of the
#                                           benchmarks matching <filter>; every figure is
#                                           recorded as <name>:real_ns, :cpu_ns,
#                                           :items_per_s, :bytes_per_s or :<counter>
#   done
#   rounds_pair <rate|time> <project series> <reference series> <label> [unit [scale]]
#   rounds_show <series> <label> [unit [scale]]   a figure without a reference
#   rounds_report                          prints every pair; fails when a pair has no round
#   rounds_median <series>                 the median of one series' values
#
# A ratio is project speed / reference speed: project/reference for rates, the inverse for
# times, so above 1 always means the project is faster.

rounds=${BENCH_ROUNDS:-5}
if [ "$rounds" -lt 5 ]; then rounds=5; fi
rounds_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

rounds_init() {
  rounds_dir=$1
  : > "$rounds_dir/rounds.values"
  : > "$rounds_dir/rounds.pairs"
  rounds_load=$(cut -d' ' -f1 /proc/loadavg)
}

# project_first <round>: true in odd rounds.
project_first() { [ $(($1 % 2)) = 1 ]; }

round_value() { echo "$1 $2 $3" >> "$rounds_dir/rounds.values"; }

round_seconds() { round_rate "$1" "$2" -1 "${@:3}"; }

# The amount -1 records the seconds themselves.
round_rate() {
  local series=$1 round=$2 amount=$3 start end
  shift 3
  start=$(date +%s%N)
  "$@" > /dev/null
  end=$(date +%s%N)
  round_value "$series" "$round" "$(awk -v n="$amount" -v a="$start" -v z="$end" \
    'BEGIN { s = (z - a) / 1e9; if (n == -1) printf "%.9f", s; else printf "%.6g", n / s }')"
}

round_gbench() {
  local round=$1 bin=$2 filter=$3 json
  shift 3
  json="$rounds_dir/gbench-$round-$RANDOM.json"
  "$bin" --benchmark_filter="$filter" --benchmark_out="$json" --benchmark_out_format=json "$@" \
    > /dev/null 2> "$json.err" || { cat "$json.err" >&2; return 1; }
  python3 "$rounds_lib/paired.py" gbench "$json" "$round" >> "$rounds_dir/rounds.values"
  rm -f "$json" "$json.err"
}

rounds_pair() {
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "${5:-}" "${6:-1}" >> "$rounds_dir/rounds.pairs"
}

rounds_show() {
  printf 'show\t%s\t-\t%s\t%s\t%s\n' "$1" "$2" "${3:-}" "${4:-1}" >> "$rounds_dir/rounds.pairs"
}

rounds_report() {
  python3 "$rounds_lib/paired.py" report "$rounds_dir/rounds.values" "$rounds_dir/rounds.pairs" "$rounds" "$rounds_load"
}

rounds_median() {
  awk -v s="$1" '$1 == s { print $3 }' "$rounds_dir/rounds.values" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR) print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
