"""A fake Gemini API on 127.0.0.1 for tests that run the real Gemini CLI.

Binds port 0, prints the port on the first line of standard output, then logs to standard error.

  POST /v1beta/models/<model>:streamGenerateContent?alt=sse   the answer as server-sent events:
                                   one "data:" line per piece, each with
                                   candidates[0].content.parts[].text, the last one also with
                                   finishReason "STOP" and usageMetadata
  POST /v1beta/models/<model>:generateContent                 the same answer as one JSON body
  POST /v1beta/models/<model>:countTokens                     {"totalTokens": N}

  --reply TEXT     the answer (default "Hello from the fake Gemini."); streamed in two pieces
  --tool NAME --tool-args JSON   instead a functionCall of NAME with those arguments, while a
                   function of that name is declared and the contents hold no functionResponse yet
  --record FILE    every request, one compact JSON line each: {"path":..., "body":...}

Any other path gets 404 with a Google-style error body.
"""

import argparse
import json
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ARGS = None
RECORD_LOCK = threading.Lock()
MODEL_CALL = re.compile(r"^/v1beta/models/([^/:]+):(streamGenerateContent|generateContent|countTokens)$")


def log(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def record(path, body):
    if not ARGS.record:
        return
    with RECORD_LOCK:
        with open(ARGS.record, "a", encoding="utf-8") as f:
            f.write(json.dumps({"path": path, "body": body}, separators=(",", ":")) + "\n")


def count_words(body):
    words = 0
    for content in body.get("contents", []) if isinstance(body, dict) else []:
        for part in content.get("parts", []) if isinstance(content, dict) else []:
            if isinstance(part, dict) and isinstance(part.get("text"), str):
                words += len(part["text"].split())
    return max(words, 1)


def usage(prompt_tokens, reply):
    answer_tokens = max(len(reply.split()), 1)
    return {
        "promptTokenCount": prompt_tokens,
        "candidatesTokenCount": answer_tokens,
        "totalTokenCount": prompt_tokens + answer_tokens,
    }


def wants_tool(body):
    """The function call to answer with, or None."""
    if not ARGS.tool or not isinstance(body, dict):
        return None
    declared = set()
    for group in body.get("tools") or []:
        for declaration in (group.get("functionDeclarations") or []) if isinstance(group, dict) else []:
            if isinstance(declaration, dict):
                declared.add(declaration.get("name"))
    if ARGS.tool not in declared:
        return None
    for content in body.get("contents") or []:
        for part in (content.get("parts") or []) if isinstance(content, dict) else []:
            if isinstance(part, dict) and "functionResponse" in part:
                return None
    return {"functionCall": {"name": ARGS.tool, "args": json.loads(ARGS.tool_args)}}


def candidate(text, finished):
    out = {"content": {"role": "model", "parts": [{"text": text}]}, "index": 0}
    if finished:
        out["finishReason"] = "STOP"
    return out


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        log("gemini_api: " + (fmt % args))

    def send_json(self, status, value):
        data = json.dumps(value).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def not_found(self):
        self.send_json(404, {"error": {"code": 404, "message": f"no such path {self.path}", "status": "NOT_FOUND"}})

    def do_GET(self):
        self.not_found()

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            body = None
        path = self.path.split("?", 1)[0]
        record(self.path, body)
        match = MODEL_CALL.match(path)
        if not match:
            self.not_found()
            return
        method = match.group(2)
        prompt_tokens = count_words(body)
        reply = ARGS.reply
        call = wants_tool(body) if method != "countTokens" else None
        if call is not None:
            chunk = {"candidates": [{"content": {"role": "model", "parts": [call]}, "index": 0,
                                     "finishReason": "STOP"}], "usageMetadata": usage(prompt_tokens, "call")}
            if method == "generateContent":
                self.send_json(200, chunk)
            else:
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Cache-Control", "no-cache")
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(b"data: " + json.dumps(chunk).encode("utf-8") + b"\r\n\r\n")
                self.wfile.flush()
                self.close_connection = True
        elif method == "countTokens":
            self.send_json(200, {"totalTokens": prompt_tokens})
        elif method == "generateContent":
            self.send_json(200, {"candidates": [candidate(reply, True)], "usageMetadata": usage(prompt_tokens, reply)})
        else:
            self.stream(reply, prompt_tokens)

    def stream(self, reply, prompt_tokens):
        cut = len(reply) // 2
        pieces = [reply[:cut], reply[cut:]] if cut > 0 else [reply]
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        for i, piece in enumerate(pieces):
            last = i == len(pieces) - 1
            chunk = {"candidates": [candidate(piece, last)]}
            if last:
                chunk["usageMetadata"] = usage(prompt_tokens, reply)
            self.wfile.write(b"data: " + json.dumps(chunk).encode("utf-8") + b"\r\n\r\n")
            self.wfile.flush()
        self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--reply", default="Hello from the fake Gemini.")
    parser.add_argument("--record", default=None)
    parser.add_argument("--tool", default=None)
    parser.add_argument("--tool-args", default="{}")
    ARGS = parser.parse_args()
    with Server(("127.0.0.1", 0), Handler) as server:
        print(server.server_address[1], flush=True)
        server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
