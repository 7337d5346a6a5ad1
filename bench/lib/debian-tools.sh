# Sourced by the benchmark drivers: reference tools from Debian packages without
# installing them system-wide. When a tool is not on PATH its .deb files are fetched with
# `apt-get download` and unpacked under <build>/bench-tools, so no service is started.

# bench_tool <binary> <path inside the package> <package...>: prints the tool's path.
bench_tool() {
  local name=$1 inner=$2
  shift 2
  local found
  found=$(command -v "$name" || true)
  if [ -n "$found" ]; then
    echo "$found"
    return 0
  fi
  local tools="$build/bench-tools"
  if [ ! -x "$tools/root/$inner" ]; then
    mkdir -p "$tools/debs" "$tools/root"
    (cd "$tools/debs" && apt-get download "$@" >/dev/null 2>&1) || {
      echo "apt-get download $* failed" >&2
      return 1
    }
    for deb in "$tools"/debs/*.deb; do dpkg-deb -x "$deb" "$tools/root"; done
  fi
  echo "$tools/root/$inner"
}
