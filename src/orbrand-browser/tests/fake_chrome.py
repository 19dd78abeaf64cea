"""A stand-in browser program for the launch tests, on the DevTools pipe (descriptors 3 and 4).

Usage: fake_chrome.py MODE ARGS...  (the browser's own arguments follow the mode)
  --version in ARGS: prints "FakeChrome 77.0.1" and exits.
  MODE "no-targets": Target.getTargets lists no target; every method received is appended to
      methods.txt in the --user-data-dir folder, one a line.
  MODE "eager": as "no-targets", and events arrive before the replies that enable them: two
      Fetch.requestPaused (a listed page and a file: address) before the reply to Fetch.enable,
      a Network.requestWillBeSent for http://asked.test/x.png before the reply to Network.enable.
      Fetch.continueRequest and Fetch.failRequest are logged with their requestId.
  MODE "exit": exits at once.
  MODE "silent": reads commands and never answers.
"""

import json
import os
import sys


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    if "--version" in args:
        print("FakeChrome 77.0.1")
        return 0
    if mode == "exit":
        return 0
    profile = next(a.split("=", 1)[1] for a in args if a.startswith("--user-data-dir="))
    commands = os.fdopen(3, "rb", buffering=0)
    replies = os.fdopen(4, "wb", buffering=0)
    data = b""
    while True:
        chunk = commands.read(65536)
        if not chunk:
            return 0
        data += chunk
        while b"\0" in data:
            message, data = data.split(b"\0", 1)
            command = json.loads(message)
            method = command["method"]
            line = method
            if method in ("Fetch.continueRequest", "Fetch.failRequest"):
                line += " " + command["params"]["requestId"]
            with open(os.path.join(profile, "methods.txt"), "a") as log:
                log.write(line + "\n")
            if mode == "silent":
                continue
            if mode == "eager":
                session = command.get("sessionId")
                if method == "Fetch.enable":
                    for request_id, url in (("listed", "http://example.org/"), ("file", "file:///etc/hostname")):
                        paused = {"method": "Fetch.requestPaused", "sessionId": session,
                                  "params": {"requestId": request_id, "request": {"url": url, "method": "GET"},
                                             "resourceType": "Document"}}
                        replies.write(json.dumps(paused).encode() + b"\0")
                elif method == "Network.enable":
                    sent = {"method": "Network.requestWillBeSent", "sessionId": session,
                            "params": {"requestId": "r1", "request": {"url": "http://asked.test/x.png"}}}
                    replies.write(json.dumps(sent).encode() + b"\0")
            result = {}
            if method == "Target.getTargets":
                result = {"targetInfos": [{"type": "browser_ui", "targetId": "ui"}]}
            elif method == "Target.createTarget":
                result = {"targetId": "made-" + command["params"]["url"]}
            elif method == "Target.attachToTarget":
                result = {"sessionId": "session-of-" + command["params"]["targetId"]}
            replies.write(json.dumps({"id": command["id"], "result": result}).encode() + b"\0")


if __name__ == "__main__":
    sys.exit(main())
