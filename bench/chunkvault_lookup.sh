#!/usr/bin/env bash
# chunkvault "/time" lookups against archives of 10^3, 10^4 and 10^5 entries per track, each
# labelled by what it measures:
#   search alone:  the entries of a 6 s archive request (ordered search + range walk) next to
#                  the same search and walk on a bare std::map of the same size;
#   full answer:   the whole "/time" answer text for that request next to the map search plus
#                  a copy of an answer text of the same bytes (the least any answer costs);
#   live answer:   the answer for the last three sequence groups next to the map's last three
#                  entries plus a copy of that answer text;
#   archive:       the answer listing every entry of a 10^5-entry track next to a copy of the
#                  same answer bytes into fresh memory;
#   absent track:  over 100 and 1000 items on disk with their indexes dropped from memory, a
#                  6 s request of a track announced but never filed next to the same request
#                  of the filed track (no index is read for the items walked past).
# Project and reference are separate runs of the benchmark binary, alternating over the rounds.
# A logarithmic cost shows as project times growing by about 1.3x and 1.7x from 10^3 entries.
set -euo pipefail
build=${BUILD_DIR:-build}
bin="$build/bench/chunkvault_lookup_bench"
[ -x "$bin" ] || { echo "missing $bin (build with benchmarks)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(cd "$(dirname "$0")" && pwd)/lib/rounds.sh"
rounds_init "$work"

for r in $(seq "$rounds"); do
  if project_first "$r"; then
    filters=('^BM_[A-Za-z]+Lookup/|^BM_Archive(Answer|Entries)/' '^BM_Map|^BM_ArchiveAnswerCopy/|^BM_FiledTrackOverItems/')
  else
    filters=('^BM_Map|^BM_ArchiveAnswerCopy/|^BM_FiledTrackOverItems/' '^BM_[A-Za-z]+Lookup/|^BM_Archive(Answer|Entries)/')
  fi
  for filter in "${filters[@]}"; do round_gbench "$r" "$bin" "$filter" --benchmark_min_time=0.2; done
done

for n in 1000 10000 100000; do
  rounds_pair time "BM_EntriesLookup/$n:cpu_ns" "BM_MapSearch/$n:cpu_ns" \
    "search alone, $n entries: entries for a 6 s request vs std::map search + walk, ns per lookup" ns
done
for n in 1000 10000 100000; do
  rounds_pair time "BM_TimeLookup/$n:cpu_ns" "BM_MapSearchAnswerCopy/$n:cpu_ns" \
    "full answer, $n entries: \"/time\" answer text vs map search + copy of the same answer bytes, ns per lookup" ns
done
for n in 1000 10000 100000; do
  rounds_pair time "BM_LiveGroupsLookup/$n:cpu_ns" "BM_MapLiveAnswerCopy/$n:cpu_ns" \
    "live answer, $n entries: last three groups vs map's last three + copy of the same answer bytes, ns per lookup" ns
done
rounds_pair time "BM_ArchiveAnswer/100000:cpu_ns" "BM_ArchiveAnswerCopy/100000:cpu_ns" \
  "archive, 100000 entries: the whole track's \"/time\" answer vs a copy of the same answer bytes, ms per answer" ms 1e-6
rounds_show "BM_ArchiveEntries/100000:cpu_ns" "archive, 100000 entries: the lookup alone, ms" ms 1e-6
for n in 100 1000; do
  rounds_pair time "BM_AbsentTrackLookup/$n:cpu_ns" "BM_FiledTrackOverItems/$n:cpu_ns" \
    "absent track, $n unloaded items on disk: a track never filed vs the filed track, ns per lookup" ns
done
rounds_report
