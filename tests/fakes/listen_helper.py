#!/usr/bin/python3
"""A stand-in for orbrand-listen that says what a test scripted. It reads the JSON file named by
FAKE_LISTEN_SCRIPT: {"record": path, "lines": [text, ...], "pause": seconds, "then": what}.
It writes its arguments to the record file, then each line (a raw text; a trailing line feed is
added unless the text is {"raw": text}), pausing between them, and then, by "then":
  "exit"     ends at once (status 0)
  "final"    waits for a line or the end of its input and "final_pause" seconds, then writes
             {"final": <"final" of the script>}
  "quit"     waits for a line or the end of its input and ends without a word
  "ignore"   takes its input to the end and keeps running (at most two minutes)
Everything it reads on its input is appended to <record>.stdin."""

import json
import os
import sys
import time

script = json.load(open(os.environ["FAKE_LISTEN_SCRIPT"], encoding="utf-8"))
record = script["record"]
with open(record, "w", encoding="utf-8") as out:
    json.dump({"args": sys.argv[1:]}, out)

for number, line in enumerate(script.get("lines", [])):
    if number > 0:
        time.sleep(script.get("pause", 0))
    if isinstance(line, dict):
        sys.stdout.buffer.write(line["raw"].encode("latin-1"))
    else:
        sys.stdout.buffer.write(line.encode("utf-8") + b"\n")
    sys.stdout.flush()

then = script.get("then", "exit")
if then == "exit":
    sys.exit(0)


def read_a_line():
    got = b""
    while not got.endswith(b"\n"):
        piece = os.read(0, 1)
        if not piece:
            break
        got += piece
    with open(record + ".stdin", "ab") as out:
        out.write(got)
    return got


read_a_line()
if then == "final":
    time.sleep(script.get("final_pause", 0))
    sys.stdout.write(json.dumps({"final": script.get("final", "")}) + "\n")
    sys.stdout.flush()
    sys.exit(0)
if then == "quit":
    sys.exit(0)
# "ignore": the rest of the input, then stay until killed.
while read_a_line():
    pass
time.sleep(120)
