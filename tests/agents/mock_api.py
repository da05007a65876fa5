"""What the stand-ins for the model APIs share: a request handler that reads a
JSON body (logging it when asked) and answers 404 to anything else, and the
server that writes its port to a file and serves until it is killed.

Usage of a stand-in built on it: STAND_IN PORT_FILE [LOG_FILE].
"""
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG_LOCK = threading.Lock()
LOG_FILE = sys.argv[2] if len(sys.argv) > 2 else None


class MockHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def not_found(self):
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        self.not_found()

    def do_HEAD(self):
        self.not_found()

    def read_json(self, log_entry=lambda path, request: request):
        """The request's JSON body ({} when it isn't JSON), appended to the log
        as the line that `log_entry` makes of it."""
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        try:
            request = json.loads(body or b"{}")
        except ValueError:
            request = {}
        if LOG_FILE:
            with LOG_LOCK, open(LOG_FILE, "a") as log:
                log.write(json.dumps(log_entry(self.path, request)) + "\n")
        return request


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that hangs up (an interrupted turn, a killed program) is no fault.
        if not isinstance(sys.exc_info()[1], (ConnectionResetError, BrokenPipeError)):
            super().handle_error(request, client_address)


def serve(handler):
    """Listens on 127.0.0.1 at a free port, writes the port to the file named
    first on the command line (whole, renamed into place) and serves."""
    server = Server(("127.0.0.1", 0), handler)
    port_file = sys.argv[1]
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    try:
        server.serve_forever()
    except BrokenPipeError:
        pass
