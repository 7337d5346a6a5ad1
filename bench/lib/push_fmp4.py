#!/usr/bin/env python3
# Pushes fragmented MP4 files into a chunkvault as push frames, one track per file (track
# ids from 1 in argument order): each track's init data, then its first <count> fragments
# of <duration> (1/10000 s) each from t0 = one minute ago. Prints t0.
#
#   push_fmp4.py <push port> <resource> <count> <duration> <file>...
import socket
import struct
import sys
import time


def boxes(data):
    at = 0
    while at + 8 <= len(data):
        size = struct.unpack(">I", data[at:at + 4])[0]
        yield data[at + 4:at + 8], data[at:at + size]
        at += size


def frame(resource, track, sequence, t, duration, payload):
    head = struct.pack("<9sQ50siBBBIQQQQQ", b"tra-ta-ta", len(payload), resource.encode(), 1, track, 0, 0,
                       sequence, t, t, duration, 0, 0)
    return head + payload


def main():
    port, resource, count, duration = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    t0 = (int(time.time()) - 60) * 10000
    s = socket.create_connection(("127.0.0.1", port))
    for track, name in enumerate(sys.argv[5:], start=1):
        data = open(name, "rb").read()
        init = b"".join(b for kind, b in boxes(data) if kind in (b"ftyp", b"moov"))
        fragments = []
        for kind, b in boxes(data):
            if kind == b"moof":
                fragments.append(b)
            elif kind == b"mdat":
                fragments[-1] += b
        s.sendall(frame(resource, track, 0, t0, 0, init))
        for i, fragment in enumerate(fragments[:count]):
            s.sendall(frame(resource, track, i + 1, t0 + i * duration, duration, fragment))
    s.close()
    print(t0)


main()
