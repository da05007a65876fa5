#!/usr/bin/python3
"""A small stand-in for the model's Responses API, for runs of the real Codex
program that must stay on this machine.

Usage: mock_responses_api.py PORT_FILE [LOG_FILE]
Listens on 127.0.0.1 at a free port, writes the port to PORT_FILE (written whole
and renamed into place, so a reader never sees half of it) and serves until it is
killed. With LOG_FILE every request body is appended to it as one JSON line.

It answers POST /v1/responses (streamed server-sent events) with an answer chosen
from the newest input item of the request:
  - a function call's output                -> the text "Done: <first line of the output>"
  - a user text "run-command: <command>"     -> an exec_command call of that command (asking
                                              for escalated permissions, so that Codex asks)
  - a user text with "slow-answer"           -> text pieces, one every 0.5 s for 60 s (chunked,
                                              as they come), until the client hangs up
  - anything else                           -> the text "Hello from the mock model."
Any other request gets 404.
"""
import json
import threading
import time

from mock_api import MockHandler, serve

COUNTER = [0]
COUNTER_LOCK = threading.Lock()


def next_id(prefix):
    with COUNTER_LOCK:
        COUNTER[0] += 1
        return "%s_%d" % (prefix, COUNTER[0])


def newest_item(items):
    for item in reversed(items or []):
        if not isinstance(item, dict):
            continue
        kind = item.get("type")
        if kind in ("function_call_output", "custom_tool_call_output"):
            return item
        if kind == "message" and item.get("role") == "user":
            return item
    return {}


def item_text(item):
    content = item.get("content")
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "\n".join(c.get("text", "") for c in content if isinstance(c, dict))
    return ""


def output_text(item):
    output = item.get("output")
    if isinstance(output, dict):
        output = output.get("content") or output.get("output") or ""
    if isinstance(output, list):
        output = "\n".join(c.get("text", "") for c in output if isinstance(c, dict))
    return str(output or "")


class Handler(MockHandler):
    def do_POST(self):
        request = self.read_json()
        if not self.path.split("?")[0].endswith("/responses"):
            self.not_found()
            return
        item = newest_item(request.get("input"))
        if item.get("type") in ("function_call_output", "custom_tool_call_output"):
            first = (output_text(item).splitlines() or [""])[0]
            output = [self.text_item("Done: " + first)]
        else:
            text = item_text(item)
            marker = "run-command: "
            if "slow-answer" in text:
                self.slow_stream(request)
                return
            if marker in text:
                command = text.split(marker, 1)[1].strip().splitlines()[0]
                output = [self.shell_call(command)]
            else:
                output = [self.text_item("Hello from the mock model.")]
        self.stream(request, output)

    def text_item(self, text):
        return {"type": "message", "id": next_id("msg"), "role": "assistant", "status": "completed",
                "content": [{"type": "output_text", "text": text, "annotations": []}]}

    def shell_call(self, command):
        arguments = {"cmd": command, "sandbox_permissions": "require_escalated",
                     "justification": "The test asks for this command."}
        return {"type": "function_call", "id": next_id("fc"), "call_id": next_id("call"), "name": "exec_command",
                "arguments": json.dumps(arguments), "status": "completed"}

    def stream(self, request, output):
        response_id = next_id("resp")
        base = {"id": response_id, "object": "response", "model": request.get("model", "mock"), "output": []}
        events = [("response.created", {"response": dict(base, status="in_progress")})]
        for index, item in enumerate(output):
            events.append(("response.output_item.added", {"output_index": index, "item": item}))
            if item["type"] == "message":
                events.append(("response.output_text.delta", {"output_index": index, "item_id": item["id"],
                                                              "content_index": 0,
                                                              "delta": item["content"][0]["text"]}))
            events.append(("response.output_item.done", {"output_index": index, "item": item}))
        done = dict(base, status="completed", output=output,
                    usage={"input_tokens": 10, "output_tokens": 5, "total_tokens": 15,
                           "input_tokens_details": {"cached_tokens": 0},
                           "output_tokens_details": {"reasoning_tokens": 0}})
        events.append(("response.completed", {"response": done}))
        payload = b"".join(
            ("event: %s\ndata: %s\n\n" % (name, json.dumps(dict(data, type=name)))).encode() for name, data in events)
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)
        self.wfile.flush()


    def slow_stream(self, request):
        response_id = next_id("resp")
        item = self.text_item("")
        base = {"id": response_id, "object": "response", "model": request.get("model", "mock"), "output": []}
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()

        def event(name, data):
            body = ("event: %s\ndata: %s\n\n" % (name, json.dumps(dict(data, type=name)))).encode()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(body), body))
            self.wfile.flush()

        try:
            event("response.created", {"response": dict(base, status="in_progress")})
            event("response.output_item.added", {"output_index": 0, "item": dict(item, status="in_progress")})
            for _ in range(120):
                event("response.output_text.delta", {"output_index": 0, "item_id": item["id"], "content_index": 0,
                                                     "delta": "Thinking slowly. "})
                time.sleep(0.5)
        except (BrokenPipeError, ConnectionResetError):
            return
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()


if __name__ == "__main__":
    serve(Handler)
