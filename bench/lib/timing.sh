# Sourced by the benchmark drivers that time commands themselves.

# now: seconds since the epoch with nanoseconds.
now() { date +%s.%N; }
# median: the median of the numbers on standard input, one per line.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
