#!/usr/bin/env bash
# Runs the whole path on loopback with what is built so far.
set -euo pipefail
build_dir=${1:-build}
missing=()
for bin in feedtap/feedtap chunkvault/chunkvault edgecast/edgecast; do
  [ -x "$build_dir/$bin" ] || missing+=("$(basename "$bin")")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "demo: not built yet: ${missing[*]}."
  echo "demo: the services above do not exist in this version, so the loopback path cannot run."
  exit 1
fi
