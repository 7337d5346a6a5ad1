#!/usr/bin/env bash
# make demo: a live test stream from ffmpeg goes over UDP on loopback into feedtap, which
# cuts it into 2-second segments and pushes them to a local chunkvault. The script shows
# what is being stored as it arrives, until you press Ctrl-C.
set -euo pipefail
build_dir=${1:-build}
feedtap="$build_dir/feedtap/feedtap"
chunkvault="$build_dir/chunkvault/chunkvault"

say() { echo "demo: $*"; }

if [ ! -x "$feedtap" ]; then
  say "feedtap is not built ($feedtap is missing); run 'make build' first."
  exit 1
fi
for tool in ffmpeg python3; do
  command -v "$tool" >/dev/null || { say "$tool is needed (make deps installs it)."; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vexa-demo.XXXXXX")
pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  echo
  say "stopped; temporary files removed."
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# Free loopback ports: the kernel picks them (port 0), for TCP pairs p and p+1.
free_ports() {
  python3 - "$@" <<'PY'
import socket, sys
def free(kind, port=0):
    s = socket.socket(socket.AF_INET, kind)
    try:
        s.bind(("127.0.0.1", port)); return s.getsockname()[1]
    except OSError:
        return None
    finally:
        s.close()
while True:
    http = free(socket.SOCK_STREAM)
    if http and http < 65535 and free(socket.SOCK_STREAM, http + 1):
        break
print(http, free(socket.SOCK_STREAM), free(socket.SOCK_DGRAM))
PY
}
read -r http_port push_port udp_port < <(free_ports)

have_vault=0
if [ -x "$chunkvault" ]; then
  have_vault=1
  mkdir -p "$work/store"
  cat >"$work/chunkvault.json" <<JSON
{"http_port": $http_port, "tcp_port": $push_port,
 "data_models": [{"id": "demo", "type": "file", "path": "$work/store"}]}
JSON
  "$chunkvault" -c "$work/chunkvault.json" >"$work/chunkvault.log" 2>&1 &
  pids+=($!)
  ready=0
  for _ in $(seq 50); do
    if curl -fsS "http://127.0.0.1:$http_port/ping" >/dev/null 2>&1; then ready=1; break; fi
    sleep 0.2
  done
  if [ "$ready" != 1 ]; then
    say "chunkvault did not answer on port $http_port; its log:"
    tail -n 20 "$work/chunkvault.log"
    exit 1
  fi
  say "chunkvault is storing under $work/store (HTTP $http_port, push $push_port)."
else
  say "chunkvault is not built yet: an in-script receiver takes feedtap's pushes instead"
  say "and shows each frame it gets (nothing is stored)."
fi

cat >"$work/feedtap.json" <<JSON
{"http_port": 0,
 "resources": [{"id": "demo", "url": "udp://127.0.0.1:$udp_port", "target_duration": 2}],
 "nodes": [{"id": "vault", "server": "127.0.0.1", "port": $push_port}]}
JSON

if [ "$have_vault" = 1 ]; then
  # Every stored segment is announced as one "new_entry" line on the port after the
  # HTTP port; print them readably.
  python3 -u - "$http_port" <<'PY' &
import json, socket, sys, time
port = int(sys.argv[1]) + 1
while True:
    try:
        s = socket.create_connection(("127.0.0.1", port)); break
    except OSError:
        time.sleep(0.2)
print("demo: listening to chunkvault's announcements of stored segments")
for line in s.makefile("r"):
    try:
        e = json.loads(line)
    except ValueError:
        continue
    if e.get("type") != "new_entry":
        continue
    t = int(e["syncTime"]) / 10000
    print("stored: resource %s track %s segment #%s at %s, %.2f s" % (
        e["rid"], e["trackId"], e.get("sequence", "?"),
        time.strftime("%H:%M:%S", time.localtime(t)), int(e["duration"]) / 10000), flush=True)
PY
  pids+=($!)
else
  python3 -u - "$push_port" "$work/receiver.ready" <<'PY' &
import socket, struct, sys, time
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", int(sys.argv[1]))); srv.listen(1)
open(sys.argv[2], "w").close()
HEADER = struct.Struct("<9sQ50siHxIQQQQQ")
while True:
    conn, _ = srv.accept(); buf = b""
    print("receiver: feedtap connected", flush=True)
    while True:
        chunk = conn.recv(1 << 16)
        if not chunk:
            print("receiver: connection closed", flush=True); break
        buf += chunk
        while len(buf) >= HEADER.size:
            at = buf.find(b"tra-ta-ta")
            if at < 0: buf = buf[-8:]; break
            buf = buf[at:]
            if len(buf) < HEADER.size: break
            _, size, rid, session, track, seq, sync, _, dur, _, _ = HEADER.unpack_from(buf)
            if len(buf) < HEADER.size + size: break
            rid = rid.rstrip(b"\0").decode(errors="replace")
            if dur == 0:
                print("pushed: init frame of %s (MPEG-TS track)" % rid, flush=True)
            else:
                print("pushed: resource %s segment #%d at %s, %.2f s, %d bytes" % (
                    rid, seq, time.strftime("%H:%M:%S", time.localtime(sync / 10000)),
                    dur / 10000, size), flush=True)
            buf = buf[HEADER.size + size:]
PY
  pids+=($!)
  for _ in $(seq 50); do [ -e "$work/receiver.ready" ] && break; sleep 0.1; done
fi

"$feedtap" -c "$work/feedtap.json" >"$work/feedtap.log" 2>&1 &
pids+=($!)
say "feedtap reads udp://127.0.0.1:$udp_port and pushes to 127.0.0.1:$push_port (log: $work/feedtap.log)."
for _ in $(seq 100); do
  grep -q "Successfully connected to TCP server" "$work/feedtap.log" 2>/dev/null && break
  sleep 0.1
done

ffmpeg -hide_banner -nostdin -loglevel fatal -re \
  -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -map 0:v -map 1:a -c:v libx264 -preset ultrafast -tune zerolatency -g 50 -c:a aac \
  -f mpegts -pcr_period 40 "udp://127.0.0.1:$udp_port?pkt_size=1316" &
pids+=($!)
say "ffmpeg sends a live H.264 + AAC test stream."
say "playback is not there yet (edgecast runs but does not package media in this version),"
say "so the demo shows what is stored, not a player. Press Ctrl-C to stop."

if [ "$have_vault" = 1 ]; then
  # Every 10 s, the resources chunkvault lists and what its store holds on disk.
  while true; do
    sleep 10
    listed=$(curl -fsS "http://127.0.0.1:$http_port/list" 2>/dev/null | tr -d ' \n' || true)
    echo "--- chunkvault /list: ${listed:-(no answer)}; store: $(du -sh "$work/store" | cut -f1)" \
         "in $(find "$work/store" -type f | wc -l) files"
  done
else
  wait
fi
