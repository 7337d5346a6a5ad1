#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git
  libboost1.74-dev libboost-system1.74-dev libboost-program-options1.74-dev
  libboost-filesystem1.74-dev libboost-date-time1.74-dev libboost-thread1.74-dev
  libssl-dev openssl libjsoncpp-dev libdvbpsi-dev libjemalloc-dev
  libopenh264-dev libturbojpeg0-dev libjpeg62-turbo-dev
  libgtest-dev libgmock-dev libbenchmark-dev libavformat-dev
  ffmpeg tstools curl python3 socat clang libxml2-utils
  chromium vlc-bin vlc-plugin-base
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js runs the browser player tests; a machine may already have a newer one than Debian's.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: all ${#PACKAGES[@]} packages present"
else
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The players and the browser driver for tests/players, exactly as the lock file pins them;
# reinstalled only when the lock file changed.
players="$(cd "$(dirname "$0")/.." && pwd)/tests/players"
stamp="$players/node_modules/.lock-stamp"
if [ ! -f "$stamp" ] || ! cmp -s "$players/package-lock.json" "$stamp"; then
  echo "deps: npm ci in tests/players"
  (cd "$players" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$players/package-lock.json" "$stamp"
fi
