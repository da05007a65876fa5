#!/usr/bin/python3
"""A scripted JSON-RPC 2.0 child for the tests of the daemon's JSON-RPC client.

It reads one message per line on standard input and acts on each request's method:
  echo          answers {"id": <its id>, "params": <its params>}
  no_result     answers without a "result" member
  fail          answers an error with the message "nope"
  fail_plain    answers an error without a message
  silent        never answers
  exit          exits at once, leaving the request unanswered
  flood         sends params["count"] notifications "tick" {"n": i}, then answers
  ask           sends its own request "approve" (id "abc") and a notification "note"
                with "id": null, then answers "asked"
  garbage       writes lines the client must skip (not JSON, unknown, negative, string
                and fractional ids), then answers "crlf" on a line ended by "\r\n"
  stop_reading  answers "ok", then never reads again
  bad_utf8      writes a line that is not UTF-8, then waits
  endless_line  starts a line longer than 16 MiB without ever ending it, then waits
  pid           answers its process id
  grandchild    starts a `sleep` of its own (in its process group) and answers its pid
  log           writes params["lines"] to standard error (each character as one byte
                when params["latin1"] is true), then answers
A response from the daemon (a line without a method) comes back as the notification
"got_response" with the response as params. When standard input ends the child
sends the notification "bye" and exits, unless it was started with "stubborn", in
which case it waits until it is killed.
"""
import json
import os
import subprocess
import sys
import time

out = sys.stdout.buffer


def raw(data):
    out.write(data)
    out.flush()


def send(message):
    raw(json.dumps(message, separators=(",", ":")).encode() + b"\n")


def answer(rid, result):
    send({"id": rid, "jsonrpc": "2.0", "result": result})


def main():
    stubborn = len(sys.argv) > 1 and sys.argv[1] == "stubborn"
    for line in sys.stdin.buffer:
        message = json.loads(line)
        method = message.get("method")
        rid = message.get("id")
        params = message.get("params")
        if method is None:
            send({"jsonrpc": "2.0", "method": "got_response", "params": message})
        elif method == "echo":
            answer(rid, {"id": rid, "params": params})
        elif method == "no_result":
            send({"id": rid, "jsonrpc": "2.0"})
        elif method == "fail":
            send({"id": rid, "error": {"code": 1, "message": "nope"}})
        elif method == "fail_plain":
            send({"id": rid, "error": {"code": 1}})
        elif method == "silent":
            pass
        elif method == "exit":
            os._exit(0)
        elif method == "flood":
            for n in range(params["count"]):
                send({"jsonrpc": "2.0", "method": "tick", "params": {"n": n}})
            answer(rid, "flooded")
        elif method == "ask":
            send({"id": "abc", "jsonrpc": "2.0", "method": "approve", "params": {"x": 1}})
            send({"id": None, "jsonrpc": "2.0", "method": "note"})
            answer(rid, "asked")
        elif method == "garbage":
            raw(b"not json\n")
            raw(b"[1, 2]\n")
            answer(999, "unknown id")
            answer(-rid, "negative")
            answer(str(rid), "string")
            raw(b'{"id": %d.5, "result": "fraction"}\n' % rid)
            raw(b'{"id": %d, "result": "crlf"}\r\n' % rid)
        elif method == "stop_reading":
            answer(rid, "ok")
            time.sleep(3600)
        elif method == "bad_utf8":
            raw(b'{"method": "x\xff"}\n')
            time.sleep(3600)
        elif method == "endless_line":
            raw(b'{"method": "x", "params": "' + b"a" * (17 << 20))
            time.sleep(3600)
        elif method == "pid":
            answer(rid, os.getpid())
        elif method == "grandchild":
            sleeper = subprocess.Popen(["sleep", "60"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            answer(rid, sleeper.pid)
        elif method == "log":
            for text in params["lines"]:
                encoding = "latin-1" if params.get("latin1") else "utf-8"
                sys.stderr.buffer.write(text.encode(encoding) + b"\n")
            sys.stderr.flush()
            answer(rid, "logged")
    send({"jsonrpc": "2.0", "method": "bye"})
    if stubborn:
        time.sleep(3600)


main()
