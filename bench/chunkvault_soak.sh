#!/usr/bin/env bash
# chunkvault under hostile and idle peers at once, on loopback: 2000 idle HTTP connections
# (reopened as the server drops them), 500 push connections that stall inside a frame which
# claims 50 MiB, and one steady pusher, for SOAK_SECONDS (default 60). Reports the service's
# peak memory (VmHWM), its threads and descriptors, and checks afterwards that every announced
# fragment is served byte for byte. No reference tool: this run checks bounds and correctness,
# not speed.
set -euo pipefail
build=${BUILD_DIR:-build}
vault="$build/chunkvault/chunkvault"
[ -x "$vault" ] || { echo "missing $vault"; exit 1; }
command -v python3 >/dev/null || { echo "missing python3"; exit 1; }
build=$(cd "$build" && pwd)
. "$(cd "$(dirname "$0")" && pwd)/lib/services.sh"
bench_scratch "$build" chunkvault-soak
http=$(bench_free_port_pair)
tcp=$(bench_free_port)
mkdir -p "$work/store"
cat > "$work/chunkvault.json" <<JSON
{"http_port": $http, "tcp_port": $tcp, "admin_password": "bench", "log_folder": "$work",
 "data_models": [{"id": "disk", "type": "file", "path": "$work/store"}],
 "push_idle_timeout": 0,
 "resources": [{"id": "default", "depth": 86400, "file_limit": 600, "live_fragments": 20}]}
JSON
"$vault" -c "$work/chunkvault.json" > "$work/vault.out" 2>&1 & pid=$!; pids+=($pid)
for _ in $(seq 100); do python3 -c "import socket; socket.create_connection(('127.0.0.1',$http),1)" 2>/dev/null && break; sleep 0.1; done

status=0
python3 - "$pid" "$http" "$tcp" "${SOAK_SECONDS:-60}" <<'PY' || status=$?
import http.client, json, os, random, resource, select, socket, struct, sys, threading, time

pid, http_port, push_port, seconds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def frame(rid, seq, sync, duration, payload, claimed=None):
    fields = bytearray(109)
    struct.pack_into('<Q', fields, 0, len(payload) if claimed is None else claimed)
    fields[8:8 + len(rid)] = rid
    struct.pack_into('<iH', fields, 58, 1, 0)
    struct.pack_into('<IQQQ', fields, 65, seq, sync, sync, duration)
    return b'tra-ta-ta' + bytes(fields) + payload

def status(field):
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith(field + ':'):
                return int(line.split()[1])
    return 0

def connect(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    s.connect(('127.0.0.1', port))
    return s

stop = threading.Event()
announced = []
listener = connect(http_port + 1)
def listen():
    pending = b''
    listener.settimeout(0.2)
    while not stop.is_set():
        try:
            data = listener.recv(65536)
        except socket.timeout:
            continue
        if not data:
            break
        pending += data
        while b'\n' in pending:
            line, pending = pending.split(b'\n', 1)
            announced.append(json.loads(line))
threading.Thread(target=listen, daemon=True).start()
time.sleep(0.2)

# Idle HTTP clients, reopened when the server closes them (idle time-out or connection limit).
idle = {}
poller = select.poll()
def open_idle():
    s = connect(http_port)
    idle[s.fileno()] = s
    poller.register(s, select.POLLIN)
for _ in range(2000):
    open_idle()
reopened = [0]
def keep_idle():
    while not stop.is_set():
        for fd, _ in poller.poll(100):
            s = idle.pop(fd)
            poller.unregister(fd)
            s.close()  # the server closed it (idle time-out or connection limit)
            if not stop.is_set():
                open_idle()
                reopened[0] += 1
        time.sleep(0.5)  # idle clients, not a reconnect storm
threading.Thread(target=keep_idle, daemon=True).start()

# Push connections stalled inside a frame that claims 50 MiB (kept for the whole run:
# "push_idle_timeout" 0 above).
setup = time.monotonic()
stalled = []
for n in range(500):
    s = connect(push_port)
    s.sendall(frame(b'stall%d' % n, 1, int(time.time()) * 10000, 10000, b'x' * 1000, claimed=50 * 1024 * 1024))
    stalled.append(s)
    time.sleep(0.005)  # the push port listens with a backlog of 10

print('setup of the stalled pushers: %.1f s' % (time.monotonic() - setup), flush=True)
# The steady pusher: an MPEG-TS init, then a 64 KiB fragment every 50 ms, 1 s apart in media time.
t0 = (int(time.time()) - 7200) * 10000
def payload(seq):
    return random.Random(seq).randbytes(65536)
pusher = connect(push_port)
pusher.sendall(frame(b'soak', 0, t0, 0, b'\x47'))
pushed = 0
peak_rss = threads = fds = 0
start = time.monotonic()
while time.monotonic() - start < seconds:
    pushed += 1
    pusher.sendall(frame(b'soak', pushed, t0 + pushed * 10000, 10000, payload(pushed)))
    peak_rss = max(peak_rss, status('VmRSS'))
    threads = max(threads, status('Threads'))
    fds = max(fds, len(os.listdir('/proc/%d/fd' % pid)))
    time.sleep(0.05)
time.sleep(1)
hwm = status('VmHWM')
stop.set()
for s in list(idle.values()) + stalled:
    s.close()

deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    try:
        c = http.client.HTTPConnection('127.0.0.1', http_port, timeout=5)
        c.request('GET', '/ping')
        if c.getresponse().read() == b'pong':
            break
    except OSError:
        time.sleep(0.2)
c = http.client.HTTPConnection('127.0.0.1', http_port, timeout=30)
good = bad = 0
for entry in [e for e in announced if e['rid'] == 'soak']:
    body = json.dumps({'resource_id': 'soak', 'track_id': '0', 'has_init': '0',
                       'time': entry['syncTime'], 'duration': entry['duration']})
    c.request('POST', '/data', body)
    answer = c.getresponse().read()
    seq = (int(entry['syncTime']) - t0) // 10000
    if answer == payload(seq):
        good += 1
    else:
        bad += 1
print('soak: %ds, idle HTTP clients 2000 (reopened %d times), stalled pushers 500, steady fragments pushed %d'
      % (seconds, reopened[0], pushed))
print('chunkvault: peak memory (VmHWM) %.1f MiB, peak threads %d, peak descriptors %d'
      % (max(hwm, peak_rss) / 1024, threads, fds))
print('announced %d, served byte for byte %d, wrong or missing %d' % (good + bad, good, bad))
sys.exit(0 if bad == 0 and good + bad == pushed else 1)
PY
echo "log: $(grep -c "New client: " "$work/storage.log") push clients accepted, $(grep -c "Dropped client\|timed out" "$work/storage.log") dropped"
grep -E "connection limit|Connection limit|Open descriptor limit" "$work/storage.log" | cut -c1-200 | head -3 || true
exit $status
