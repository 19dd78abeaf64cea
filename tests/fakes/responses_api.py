"""A fake model service speaking the Responses API, for the real Codex program.

Binds port 0 on 127.0.0.1, prints the port on the first line of standard output and logs to
standard error. Routes:

  GET  /v1/models     one model, "fake-model"
  POST /v1/responses  a streamed (SSE) answer: response.created, response.output_item.added,
                      response.output_text.delta, response.output_item.done, response.completed
                      with usage

What it answers:
  - a request whose newest input item is a tool call's output: the text "Done."
  - a user message that begins with "run: ": a call of the shell tool the request offers (the
    first function tool whose name mentions "shell" or "exec"), running the rest of the message
  - any other user message: "Hello from the fake model."

With the argument --record FILE every request body is appended to FILE as one JSON line, so a
test can see what the program sent.

With --tool NAME (and --tool-args JSON, default {}) every user message is answered instead with a
call of the tool NAME with those arguments, so a test can make the program call one of its MCP
tools: a function offered by that name, or "SPACE__TOOL" for the function TOOL inside an offered
namespace SPACE. The tool's output is still answered with "Done."
"""

import argparse
import http.server
import json
import sys
import threading

ANSWER = "Hello from the fake model."
AFTER_TOOL = "Done."

record_lock = threading.Lock()
record_path = None
counter_lock = threading.Lock()
counter = [0]
named_tool = None
named_arguments = {}


def next_number():
    with counter_lock:
        counter[0] += 1
        return counter[0]


def text_of_content(content):
    if isinstance(content, str):
        return content
    out = []
    if isinstance(content, list):
        for part in content:
            if isinstance(part, dict) and isinstance(part.get("text"), str):
                out.append(part["text"])
    return "\n".join(out)


def last_user_text(items):
    for item in reversed(items):
        if isinstance(item, dict) and item.get("role") == "user":
            return text_of_content(item.get("content"))
    return ""


def shell_tool(tools):
    """The name and argument style of the shell tool offered in the request."""
    for tool in tools or []:
        if not isinstance(tool, dict) or tool.get("type") != "function":
            continue
        name = tool.get("name") or ""
        if "shell" in name or "exec" in name:
            props = ((tool.get("parameters") or {}).get("properties") or {})
            return name, props
    return None, {}


def shell_arguments(props, command):
    """Arguments for the offered shell tool, whatever its parameter is called."""
    if "cmd" in props:
        return {"cmd": command}
    if "command" in props:
        kind = props["command"].get("type") if isinstance(props["command"], dict) else None
        if kind == "array":
            return {"command": ["bash", "-lc", command]}
        return {"command": command}
    return {"command": command}


def offered_call(tools, wanted):
    """Name (and namespace) of the call for the tool a test named: a top-level function, or one
    inside an offered namespace when the name is the namespace's name, "__" and the tool's."""
    for tool in tools or []:
        if not isinstance(tool, dict):
            continue
        if tool.get("type") == "function" and tool.get("name") == wanted:
            return {"name": wanted}
        if tool.get("type") == "namespace":
            prefix = (tool.get("name") or "") + "__"
            for inner in tool.get("tools") or []:
                if isinstance(inner, dict) and wanted == prefix + (inner.get("name") or ""):
                    return {"name": inner["name"], "namespace": tool["name"]}
    sys.stderr.write("responses_api: %s is not among the offered tools\n" % wanted)
    return {"name": wanted}


def plan_answer(body):
    items = body.get("input") or []
    newest = items[-1] if items else {}
    if isinstance(newest, dict) and newest.get("type") in ("function_call_output", "custom_tool_call_output"):
        return {"kind": "text", "text": AFTER_TOOL}
    if named_tool:
        return dict({"kind": "call", "arguments": named_arguments}, **offered_call(body.get("tools"), named_tool))
    text = last_user_text(items)
    marker = text.find("run: ")
    if marker >= 0:
        command = text[marker + len("run: "):].strip().splitlines()[0]
        name, props = shell_tool(body.get("tools"))
        if name:
            return {"kind": "call", "name": name, "arguments": shell_arguments(props, command)}
    return {"kind": "text", "text": ANSWER}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("responses_api: " + (fmt % args) + "\n")

    def send_json(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path = self.path.split("?")[0]
        if path.endswith("/models"):
            self.send_json(200, {"object": "list", "data": [
                {"id": "fake-model", "object": "model", "created": 0, "owned_by": "fake"}]})
            return
        self.send_json(404, {"error": {"message": "no route " + path}})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        path = self.path.split("?")[0]
        if not path.endswith("/responses"):
            self.send_json(404, {"error": {"message": "no route " + path}})
            return
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            self.send_json(400, {"error": {"message": "not JSON"}})
            return
        if record_path:
            with record_lock, open(record_path, "a", encoding="utf-8") as out:
                out.write(json.dumps(body) + "\n")
        self.stream(body, plan_answer(body))

    def stream(self, body, answer):
        number = next_number()
        response_id = "resp_%d" % number
        model = body.get("model") or "fake-model"
        if answer["kind"] == "text":
            item_id = "msg_%d" % number
            started = {"type": "message", "id": item_id, "role": "assistant", "status": "in_progress", "content": []}
            done = {"type": "message", "id": item_id, "role": "assistant", "status": "completed",
                    "content": [{"type": "output_text", "text": answer["text"], "annotations": []}]}
        else:
            item_id = "fc_%d" % number
            arguments = json.dumps(answer["arguments"])
            started = {"type": "function_call", "id": item_id, "call_id": "call_%d" % number,
                       "name": answer["name"], "arguments": "", "status": "in_progress"}
            if answer.get("namespace"):
                started["namespace"] = answer["namespace"]
            done = dict(started, arguments=arguments, status="completed")
        usage = {"input_tokens": 12, "input_tokens_details": {"cached_tokens": 2},
                 "output_tokens": 5, "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 17}
        events = [
            ("response.created", {"type": "response.created",
                                  "response": {"id": response_id, "object": "response", "status": "in_progress",
                                               "model": model, "output": []}}),
            ("response.output_item.added", {"type": "response.output_item.added", "output_index": 0, "item": started}),
        ]
        if answer["kind"] == "text":
            events.append(("response.output_text.delta", {"type": "response.output_text.delta", "item_id": item_id,
                                                          "output_index": 0, "content_index": 0,
                                                          "delta": answer["text"]}))
        events.append(("response.output_item.done", {"type": "response.output_item.done", "output_index": 0,
                                                     "item": done}))
        events.append(("response.completed", {"type": "response.completed",
                                              "response": {"id": response_id, "object": "response",
                                                           "status": "completed", "model": model,
                                                           "output": [done], "usage": usage}}))
        payload = b"".join(
            ("event: %s\ndata: %s\n\n" % (name, json.dumps(data))).encode() for name, data in events)
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)
        self.wfile.flush()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global record_path, named_tool, named_arguments
    parser = argparse.ArgumentParser()
    parser.add_argument("--record")
    parser.add_argument("--tool")
    parser.add_argument("--tool-args", default="{}")
    args = parser.parse_args()
    record_path = args.record
    named_tool = args.tool
    named_arguments = json.loads(args.tool_args)
    with Server(("127.0.0.1", 0), Handler) as server:
        print(server.server_address[1], flush=True)
        server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
