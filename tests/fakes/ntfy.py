"""A fake ntfy server on 127.0.0.1, on the scriptable HTTP fake (http_fake.py).

Publishing:
  POST /            a JSON message {"topic", "message", "title", "tags", "click", "actions", ...};
                    published on its topic and answered 200 with the stored message.
  POST /<topic>     the body is the message text (a "Title" or "X-Title" header its title).
Subscribing:
  GET /<topic>/json?since=all|<id>   a stream of JSON lines as ntfy writes them: first an "open"
                    line, then the stored messages (all of them, or those after the message <id>;
                    none without "since"), then each new message as it is published, and a
                    "keepalive" line whenever nothing came for --keepalive seconds. Every line
                    has "id", "time", "event" and "topic"; messages also "message" (and "title",
                    "tags", "click", "actions" when given).

Arguments, beside http_fake's --scenario and --log:
  --token TOKEN     every request must carry "Authorization: Bearer TOKEN", else 401.
  --keepalive SEC   seconds between keepalive lines (default 30).

Chosen statuses and stalls come from http_fake's scripting (/__fake__/script with "status" or
"delay"); every request, streams included, is recorded and listed at /__fake__/requests.
"""

import argparse
import json
import re
import secrets
import sys
import threading
import time

import http_fake

STREAM = re.compile(r"^/([-_A-Za-z0-9]{1,64})/json(?:\?(.*))?$")
TOPIC = re.compile(r"^/([-_A-Za-z0-9]{1,64})$")

changed = threading.Condition()
messages = []  # every published message, oldest first
options = None


def header(request, name):
    for key, value in request["headers"]:
        if key.lower() == name.lower():
            return value
    return None


def authorised(request):
    return options.token is None or header(request, "Authorization") == "Bearer " + options.token


def unauthorised():
    return {"status": 401, "json": {"code": 40101, "http": 401, "error": "unauthorized"}}


def publish(topic, text, extra):
    message = {"id": secrets.token_hex(6), "time": int(time.time()), "event": "message", "topic": topic,
               "message": text}
    for key in ("title", "tags", "click", "actions"):
        if extra.get(key) is not None:
            message[key] = extra[key]
    with changed:
        messages.append(message)
        changed.notify_all()
    return message


def answer(request):
    if not authorised(request):
        return unauthorised()
    if request["method"] != "POST":
        return None
    if request["path"] == "/":
        try:
            body = json.loads(request["body"])
        except ValueError:
            return {"status": 400, "json": {"code": 40024, "http": 400, "error": "invalid request: body not JSON"}}
        if not isinstance(body, dict) or not isinstance(body.get("topic"), str) or not body["topic"]:
            return {"status": 400, "json": {"code": 40009, "http": 400, "error": "invalid request: topic missing"}}
        text = body.get("message") if isinstance(body.get("message"), str) else ""
        return {"status": 200, "json": publish(body["topic"], text, body)}
    topic = TOPIC.match(request["path"])
    if topic:
        title = header(request, "Title") or header(request, "X-Title")
        return {"status": 200, "json": publish(topic.group(1), request["body"], {"title": title})}
    return None


def backlog(topic, since):
    with changed:
        mine = [m for m in messages if m["topic"] == topic]
        if since == "all":
            return mine, len(messages)
        if since:
            for index, message in enumerate(mine):
                if message["id"] == since:
                    return mine[index + 1:], len(messages)
            return mine, len(messages)
        return [], len(messages)


def make_handler():
    base = http_fake.make_handler(answer)

    class Handler(base):
        def do_GET(self):
            stream = STREAM.match(self.path)
            if not stream:
                return self.handle_any()
            request = {"method": "GET", "path": self.path,
                       "headers": [[name, value] for name, value in self.headers.items()], "body": ""}
            with http_fake.lock:
                http_fake.recorded.append(request)
            if not authorised(request):
                http_fake.write_log(request, 401)
                scripted = unauthorised()
                return self.answer(401, json.dumps(scripted["json"]).encode(), {"Content-Type": "application/json"})
            http_fake.write_log(request, 200)
            topic = stream.group(1)
            query = dict(part.split("=", 1) for part in (stream.group(2) or "").split("&") if "=" in part)
            self.stream(topic, query.get("since"))

        def stream(self, topic, since):
            self.close_connection = True
            self.send_response(200)
            self.send_header("Content-Type", "application/x-ndjson; charset=utf-8")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()

            def line(value):
                data = (json.dumps(value) + "\n").encode()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()

            def event(kind):
                return {"id": secrets.token_hex(6), "time": int(time.time()), "event": kind, "topic": topic}

            try:
                line(event("open"))
                pending, seen = backlog(topic, since)
                for message in pending:
                    line(message)
                while True:
                    with changed:
                        changed.wait_for(lambda: len(messages) > seen, timeout=options.keepalive)
                        fresh = [m for m in messages[seen:] if m["topic"] == topic]
                        grew = len(messages) > seen
                        seen = len(messages)
                    for message in fresh:
                        line(message)
                    if not grew:
                        line(event("keepalive"))
            except (BrokenPipeError, ConnectionResetError, OSError):
                return

    return Handler


class Server(http_fake.Server):
    # A burst of pushes connects at once; the default backlog of 5 would refuse some.
    request_queue_size = 512


def main():
    global options
    parser = argparse.ArgumentParser()
    http_fake.add_arguments(parser)
    parser.add_argument("--token")
    parser.add_argument("--keepalive", type=float, default=30.0)
    options = parser.parse_args()
    if options.scenario:
        http_fake.load_scenario(options.scenario)
    http_fake.log_path = options.log
    with Server(("127.0.0.1", 0), make_handler()) as server:
        print(server.server_address[1], flush=True)
        server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
