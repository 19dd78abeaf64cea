"""A fake of Tavik Workspace's MCP endpoint on the scriptable HTTP fake (http_fake.py), reached
through ORBRAND_WORKSPACE_MCP or the port written into a state.db.

Every request is one bare JSON-RPC POST, without an initialisation exchange:
  tools/list   {"result": {"tools": [...]}}: the full-access client's tools (create_thread among
               them), or with --read-only only the reading tools
  tools/call   {"result": {"content": [{"type": "text", "text": --answer}]}}
  anything     a JSON-RPC error {"error": {"code": -32601, "message": "Method not found"}}
With --token, any other bearer token gets a 401 with a plain-text body.

Queued answers (POST /__fake__/script) come first, so a test scripts text content, "isError",
an "error" member, a 401, plain text or a delay per call; requests are recorded.
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_fake  # noqa: E402

READING = ["symbols", "history", "why", "search_threads", "error_origin", "changes_by_instruction",
           "list_projects", "list_threads", "read_thread", "wait_for_thread"]
WRITING = ["ask_author", "who_broke_it", "undo_instruction", "create_thread", "send_message"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--token")
    parser.add_argument("--read-only", action="store_true")
    parser.add_argument("--answer", default="ok")
    http_fake.add_arguments(parser)
    args = parser.parse_args()

    def header(request, name):
        for key, value in request["headers"]:
            if key.lower() == name.lower():
                return value
        return None

    def default(request):
        if args.token is not None and header(request, "Authorization") != "Bearer " + args.token:
            return {"status": 401, "body": "Unauthorized", "headers": {"Content-Type": "text/plain"}}
        try:
            call = json.loads(request["body"] or "null")
        except ValueError:
            call = None
        method = call.get("method") if isinstance(call, dict) else None
        if method == "tools/list":
            names = READING if args.read_only else READING + WRITING
            tools = [{"name": name, "inputSchema": {"type": "object"}} for name in names]
            return {"status": 200, "json": {"jsonrpc": "2.0", "id": 1, "result": {"tools": tools}}}
        if method == "tools/call":
            content = [{"type": "text", "text": args.answer}]
            return {"status": 200, "json": {"jsonrpc": "2.0", "id": 1, "result": {"content": content}}}
        return {"status": 200, "json": {"jsonrpc": "2.0", "id": 1,
                                        "error": {"code": -32601, "message": "Method not found"}}}

    http_fake.serve(default, args)


if __name__ == "__main__":
    sys.exit(main())
