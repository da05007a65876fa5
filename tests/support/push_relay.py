#!/usr/bin/python3
"""A push relay stand-in for tests: answers POST /v1/push on 127.0.0.1.

It ends when its standard input closes, so it never outlives the test that
started it, not even one that crashed.

Usage: push_relay.py RECORD_FILE STATUS_FILE [CERT KEY]

With CERT and KEY it speaks HTTPS, else plain HTTP. It prints "port N" once it
listens. Every request is appended to RECORD_FILE as one JSON line
{"method", "path", "contentType", "body"}. The answer's status is the number in
STATUS_FILE when that file exists (read for every request), else 200.
"""
import http.server
import json
import os
import ssl
import sys
import threading

record_file, status_file = sys.argv[1], sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace")
        with open(record_file, "a", encoding="utf-8") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "contentType": self.headers.get("Content-Type"),
                                "body": body}) + "\n")
        status = 200
        try:
            with open(status_file, encoding="utf-8") as f:
                status = int(f.read().strip() or 200)
        except FileNotFoundError:
            pass
        answer = b"ok" if status == 200 else b"device gone" if status == 410 else b"relay trouble"
        self.send_response(status)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    do_POST = _answer
    do_GET = _answer

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("port", server.server_address[1], flush=True)


def end_with_input():
    sys.stdin.buffer.read()
    os._exit(0)


threading.Thread(target=end_with_input, daemon=True).start()
server.serve_forever()
