#!/usr/bin/env python3
"""A stand-in for the cloud key service (and, over GET, for an AES-128 key server), for
tests: HTTPS on loopback with a test certificate. Every POST and GET is kept as
request-N.path / request-N.body (empty for GET) in the work directory and answered with
answer.status ("200 OK", "403 Forbidden", ...) and answer.data from it.

usage: https_key_service.py <port file> <cert.pem> <key.pem> <work dir>
"""
import http.server
import os
import ssl
import sys
import threading

port_file, cert, key, work = sys.argv[1:5]
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.keep_and_answer(b"")

    def do_POST(self):
        self.keep_and_answer(self.rfile.read(int(self.headers.get("Content-Length", "0"))))

    def keep_and_answer(self, body):
        with lock:
            n = len([f for f in os.listdir(work) if f.endswith(".body")])
            with open(os.path.join(work, f"request-{n}.path"), "w") as f:
                f.write(self.path)
            with open(os.path.join(work, f"request-{n}.body"), "wb") as f:
                f.write(body)
            with open(os.path.join(work, "answer.status")) as f:
                code, _, reason = f.read().strip().partition(" ")
            with open(os.path.join(work, "answer.data"), "rb") as f:
                answer = f.read()
        self.send_response(int(code), reason)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
