#!/usr/bin/python3
"""A small stand-in for the model's Messages API, for runs of the real Claude Code
program that must stay on this machine.

Usage: mock_messages_api.py PORT_FILE [LOG_FILE]
Listens on 127.0.0.1 at a free port, writes the port to PORT_FILE (written whole
and renamed into place, so a reader never sees half of it) and serves until it is
killed. With LOG_FILE every request body is appended to it as one JSON line.

It answers only POST /v1/messages (any query) with a streamed answer chosen from
the text of the newest user or assistant message of the request (the request also
carries "system" entries, which are skipped):
  - a message that carries a tool result   -> the text "Done: <first line of the result>"
  - "run-command: <command>"               -> a Bash tool call of that command,
                                              described "Run test command"
  - "slow-answer"                          -> text pieces, one every 0.5 s, for 60 s
  - anything else                          -> the text "Hello from the mock model."
"""
import json
import time

from mock_api import MockHandler, serve
COUNTER = [0]


def last_chat_message(messages):
    for message in reversed(messages or []):
        if message.get("role") in ("user", "assistant"):
            return message
    return {}


def blocks_of(message):
    content = message.get("content")
    if isinstance(content, str):
        return [{"type": "text", "text": content}]
    return content if isinstance(content, list) else []


def message_text(message):
    return "\n".join(b.get("text", "") for b in blocks_of(message) if b.get("type") == "text")


def tool_result_text(message):
    for block in blocks_of(message):
        if block.get("type") == "tool_result":
            content = block.get("content")
            if isinstance(content, list):
                content = "\n".join(c.get("text", "") for c in content if isinstance(c, dict))
            return str(content or "")
    return None


class Handler(MockHandler):
    def do_POST(self):
        request = self.read_json(lambda path, body: {"path": path, "body": body})
        if not self.path.startswith("/v1/messages") or "count_tokens" in self.path:
            answer = b'{"input_tokens": 10}' if "count_tokens" in self.path else b"{}"
            self.send_response(200 if "count_tokens" in self.path else 404)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)
            return
        try:
            self.answer(request)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up (an interrupted turn)

    def event(self, name, data):
        chunk = ("event: %s\ndata: %s\n\n" % (name, json.dumps(data))).encode()
        self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        self.wfile.flush()

    def answer(self, request):
        message = last_chat_message(request.get("messages"))
        result = tool_result_text(message)
        text = message_text(message)
        model = request.get("model") or "claude-mock"
        COUNTER[0] += 1
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.event("message_start", {"type": "message_start", "message": {
            "id": "msg_mock_%d" % COUNTER[0], "type": "message", "role": "assistant", "model": model,
            "content": [], "stop_reason": None, "stop_sequence": None,
            "usage": {"input_tokens": 10, "output_tokens": 1}}})
        self.event("ping", {"type": "ping"})
        stop = "end_turn"
        marker = "run-command:"
        if result is not None:
            self.text_block(0, ["Done: " + (result.splitlines() or [""])[0]])
        elif marker in text:
            command = text.split(marker, 1)[1].strip().splitlines()[0]
            self.tool_block(0, "toolu_mock_%d" % COUNTER[0], "Bash",
                            {"command": command, "description": "Run test command"})
            stop = "tool_use"
        elif "slow-answer" in text:
            self.text_block(0, ["Thinking slowly. "] * 120, delay=0.5)
        else:
            self.text_block(0, ["Hello ", "from the ", "mock model."])
        self.event("message_delta", {"type": "message_delta",
                                     "delta": {"stop_reason": stop, "stop_sequence": None},
                                     "usage": {"output_tokens": 5}})
        self.event("message_stop", {"type": "message_stop"})
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def text_block(self, index, pieces, delay=0.0):
        self.event("content_block_start", {"type": "content_block_start", "index": index,
                                           "content_block": {"type": "text", "text": ""}})
        for piece in pieces:
            self.event("content_block_delta", {"type": "content_block_delta", "index": index,
                                               "delta": {"type": "text_delta", "text": piece}})
            if delay:
                time.sleep(delay)
        self.event("content_block_stop", {"type": "content_block_stop", "index": index})

    def tool_block(self, index, tool_id, name, tool_input):
        self.event("content_block_start", {"type": "content_block_start", "index": index,
                                           "content_block": {"type": "tool_use", "id": tool_id,
                                                             "name": name, "input": {}}})
        self.event("content_block_delta", {"type": "content_block_delta", "index": index,
                                           "delta": {"type": "input_json_delta",
                                                     "partial_json": json.dumps(tool_input)}})
        self.event("content_block_stop", {"type": "content_block_stop", "index": index})


if __name__ == "__main__":
    serve(Handler)
