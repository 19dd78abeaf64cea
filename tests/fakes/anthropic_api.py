"""A fake Anthropic Messages API on 127.0.0.1 for tests that run the real Claude Code program.

Binds port 0, prints the port on the first line of standard output, then logs to standard error.

  POST /v1/messages               a streamed answer (server-sent events) when the body asks for
                                  "stream", else one JSON message
  POST /v1/messages/count_tokens  {"input_tokens": N}

What it answers, decided per request:
  --tool NAME --tool-input JSON   a tool_use of NAME with that input, while NAME is among the
                                  offered tools and the conversation holds no tool_result yet
                                  (repeat the pair for more tools; the first that applies wins)
  --tool-times N                  ask for the tool call again while the conversation holds fewer
                                  than N tool results (default 1)
  --reply TEXT                    otherwise this text (default "Hello from the fake model.")
  --thinking TEXT                 put a thinking block with this text before every text answer
  --hold-on WORD                  when the newest user text holds WORD, the stream stops after its
                                  first text piece and stays open until the client goes (at most
                                  --hold-seconds, default 60)
  --fail-on WORD                  when the newest user text holds WORD, answer 400 with an
                                  invalid_request_error
  --record FILE                   every request body, one compact JSON line each, with its path
  --verbose                       log each request to standard error

Unknown paths get 404 with an Anthropic-style error body.
"""

import argparse
import json
import select
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", action="append", default=[])
    parser.add_argument("--tool-input", action="append", default=[])
    parser.add_argument("--tool-times", type=int, default=1)
    parser.add_argument("--reply", default="Hello from the fake model.")
    parser.add_argument("--thinking", default=None)
    parser.add_argument("--hold-on", default=None)
    parser.add_argument("--hold-seconds", type=float, default=60.0)
    parser.add_argument("--fail-on", default=None)
    parser.add_argument("--record", default=None)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    if len(args.tool) != len(args.tool_input):
        parser.error("every --tool needs one --tool-input")
    args.tools = [(name, json.loads(text)) for name, text in zip(args.tool, args.tool_input)]
    return args


ARGS = None
RECORD_LOCK = threading.Lock()
COUNTER_LOCK = threading.Lock()
COUNTER = [0]


def next_id(prefix):
    with COUNTER_LOCK:
        COUNTER[0] += 1
        return f"{prefix}_fake{COUNTER[0]:06d}"


def log(text):
    if not ARGS.verbose:
        return
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def record(path, body):
    if not ARGS.record:
        return
    with RECORD_LOCK:
        with open(ARGS.record, "a", encoding="utf-8") as f:
            f.write(json.dumps({"path": path, "body": body}, separators=(",", ":")) + "\n")


def blocks_of(message):
    content = message.get("content")
    if isinstance(content, str):
        return [{"type": "text", "text": content}]
    if isinstance(content, list):
        return [b for b in content if isinstance(b, dict)]
    return []


def tool_results(messages):
    count = 0
    for message in messages:
        if message.get("role") == "user":
            for block in blocks_of(message):
                if block.get("type") == "tool_result":
                    count += 1
    return count


def newest_user_text(messages):
    for message in reversed(messages):
        if message.get("role") != "user":
            continue
        texts = [b.get("text", "") for b in blocks_of(message) if b.get("type") == "text"]
        if texts:
            return "\n".join(t for t in texts if isinstance(t, str))
    return ""


def decide(body):
    """("tool", name, input) or ("text", text)."""
    messages = body.get("messages") if isinstance(body.get("messages"), list) else []
    offered = {t.get("name") for t in body.get("tools") or [] if isinstance(t, dict)}
    if tool_results(messages) < ARGS.tool_times:
        for name, tool_input in ARGS.tools:
            if name in offered:
                return ("tool", name, tool_input)
    return ("text", ARGS.reply)


def input_tokens(body):
    return max(1, len(json.dumps(body.get("messages", []))) // 4)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        log("fake anthropic: " + (fmt % args))

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length > 0 else b""
        try:
            return json.loads(raw.decode("utf-8")) if raw else {}
        except ValueError:
            return None

    def send_json(self, status, value):
        data = json.dumps(value).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("request-id", next_id("req"))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.send_json(404, {"type": "error", "error": {"type": "not_found_error", "message": "not here"}})

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        path = self.path.split("?", 1)[0]
        body = self.read_body()
        if body is None or not isinstance(body, dict):
            self.send_json(400, {"type": "error", "error": {"type": "invalid_request_error", "message": "bad JSON"}})
            return
        record(path, body)
        if path == "/v1/messages/count_tokens":
            self.send_json(200, {"input_tokens": input_tokens(body)})
        elif path == "/v1/messages":
            self.messages(body)
        else:
            self.send_json(404, {"type": "error", "error": {"type": "not_found_error", "message": "not here"}})

    def messages(self, body):
        messages = body.get("messages") if isinstance(body.get("messages"), list) else []
        if ARGS.fail_on and ARGS.fail_on in newest_user_text(messages):
            self.send_json(400, {"type": "error", "error": {"type": "invalid_request_error",
                                                            "message": "the fake refuses this request"}})
            return
        model = body.get("model") if isinstance(body.get("model"), str) else "claude-fake"
        decision = decide(body)
        message_id = next_id("msg")
        usage_in = {"input_tokens": input_tokens(body), "cache_creation_input_tokens": 0,
                    "cache_read_input_tokens": 0, "output_tokens": 1}
        thinking = None
        if decision[0] == "tool":
            block = {"type": "tool_use", "id": next_id("toolu"), "name": decision[1], "input": decision[2]}
            stop_reason = "tool_use"
        else:
            block = {"type": "text", "text": decision[1]}
            stop_reason = "end_turn"
            if ARGS.thinking:
                thinking = {"type": "thinking", "thinking": ARGS.thinking, "signature": "fake-signature"}
        output_tokens = 7

        if not body.get("stream"):
            self.send_json(200, {
                "id": message_id, "type": "message", "role": "assistant", "model": model,
                "content": ([thinking] if thinking else []) + [block], "stop_reason": stop_reason,
                "stop_sequence": None, "usage": dict(usage_in, output_tokens=output_tokens)})
            return

        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.send_header("request-id", next_id("req"))
        self.end_headers()
        self.close_connection = True

        def event(name, data):
            self.wfile.write(f"event: {name}\ndata: {json.dumps(data)}\n\n".encode("utf-8"))
            self.wfile.flush()

        try:
            event("message_start", {"type": "message_start", "message": {
                "id": message_id, "type": "message", "role": "assistant", "model": model, "content": [],
                "stop_reason": None, "stop_sequence": None, "usage": usage_in}})
            index = 0
            if thinking:
                event("content_block_start", {"type": "content_block_start", "index": 0,
                                              "content_block": {"type": "thinking", "thinking": "", "signature": ""}})
                event("content_block_delta", {"type": "content_block_delta", "index": 0,
                                              "delta": {"type": "thinking_delta", "thinking": thinking["thinking"]}})
                event("content_block_delta", {"type": "content_block_delta", "index": 0,
                                              "delta": {"type": "signature_delta", "signature": thinking["signature"]}})
                event("content_block_stop", {"type": "content_block_stop", "index": 0})
                index = 1
            if block["type"] == "tool_use":
                event("content_block_start", {"type": "content_block_start", "index": index, "content_block": {
                    "type": "tool_use", "id": block["id"], "name": block["name"], "input": {}}})
                text = json.dumps(block["input"])
                half = len(text) // 2
                for piece in (text[:half], text[half:]):
                    event("content_block_delta", {"type": "content_block_delta", "index": index,
                                                  "delta": {"type": "input_json_delta", "partial_json": piece}})
            else:
                event("content_block_start", {"type": "content_block_start", "index": index,
                                              "content_block": {"type": "text", "text": ""}})
                words = block["text"].split(" ")
                pieces = [w + (" " if i + 1 < len(words) else "") for i, w in enumerate(words)]
                for i, piece in enumerate(pieces):
                    event("content_block_delta", {"type": "content_block_delta", "index": index,
                                                  "delta": {"type": "text_delta", "text": piece}})
                    if i == 0 and self.should_hold(body):
                        self.hold()
                        return
            event("content_block_stop", {"type": "content_block_stop", "index": index})
            event("message_delta", {"type": "message_delta",
                                    "delta": {"stop_reason": stop_reason, "stop_sequence": None},
                                    "usage": {"output_tokens": output_tokens}})
            event("message_stop", {"type": "message_stop"})
        except (BrokenPipeError, ConnectionResetError):
            log("fake anthropic: the client went away mid-stream")

    def should_hold(self, body):
        if not ARGS.hold_on:
            return False
        messages = body.get("messages") if isinstance(body.get("messages"), list) else []
        return ARGS.hold_on in newest_user_text(messages)

    def hold(self):
        log("fake anthropic: holding the stream open")
        deadline = time.monotonic() + ARGS.hold_seconds
        sock = self.connection
        while time.monotonic() < deadline:
            ready, _, _ = select.select([sock], [], [], 0.1)
            if ready:
                try:
                    if not sock.recv(1, socket.MSG_PEEK):
                        log("fake anthropic: the client closed the held stream")
                        return
                except OSError:
                    return
        log("fake anthropic: hold ran out")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global ARGS
    ARGS = parse_args()
    with Server(("127.0.0.1", 0), Handler) as server:
        print(server.server_address[1], flush=True)
        server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
