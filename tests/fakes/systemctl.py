#!/usr/bin/python3
"""A fake systemctl for the tests of the app's login item: records every call and answers as a
script says.

  /usr/bin/python3 tests/fakes/systemctl.py --script S --record R [arguments systemctl gets...]

A test places a small wrapper where the app looks for systemctl, which runs this file with its
own --script and --record before the arguments the app passes.

The record gets one JSON line a call: {"argv": [every argument after the program's name]}.

The script (a JSON object) holds "answers": {"<key>": [answer, ...]}. The key is the call's
words after "--user" joined by spaces ("is-enabled no.orbrand.orbrandd.service"), else only its
first word ("link"). The first call with a key gets the first answer, the next the next, and the
last answer repeats. A call without a key succeeds and writes nothing. An answer's members, all
optional:
  "out" / "err"            text written to standard output / error ("out_hex" / "err_hex": bytes)
  "status"                 the exit status (0)
  "sleep"                  seconds to wait before answering (a hanging systemctl)
  "spawn"                  a command started in the background, detached, before answering
"""

import fcntl
import json
import os
import sys
import time


def next_answer(script, words, state_path):
    answers = script.get("answers", {})
    key = " ".join(words)
    if key not in answers and words:
        key = words[0]
    if key not in answers:
        return {}
    # The calls made so far per key, kept beside the record; one call at a time.
    with open(state_path, "a+", encoding="utf-8") as state:
        fcntl.flock(state, fcntl.LOCK_EX)
        state.seek(0)
        text = state.read()
        counts = json.loads(text) if text else {}
        used = counts.get(key, 0)
        counts[key] = used + 1
        state.seek(0)
        state.truncate()
        state.write(json.dumps(counts))
    listed = answers[key]
    return listed[min(used, len(listed) - 1)] if listed else {}


def spawn(argv):
    # Two forks: the started program is nobody's child here and outlives this call.
    if os.fork() == 0:
        os.setsid()
        if os.fork() == 0:
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
            os.execv(argv[0], argv)
        os._exit(0)
    os.wait()


def main():
    # Taken by position: the app's own arguments follow, and an option parser could mistake them.
    if len(sys.argv) < 5 or sys.argv[1] != "--script" or sys.argv[3] != "--record":
        print("usage: systemctl.py --script S --record R [arguments...]", file=sys.stderr)
        return 2
    script_path, record_path, rest = sys.argv[2], sys.argv[4], sys.argv[5:]
    with open(record_path, "a", encoding="utf-8") as record:
        record.write(json.dumps({"argv": rest}) + "\n")
    with open(script_path, encoding="utf-8") as source:
        script = json.load(source)
    words = rest[1:] if rest[:1] == ["--user"] else rest
    answer = next_answer(script, words, record_path + ".state")
    if "spawn" in answer:
        spawn(answer["spawn"])
    if "sleep" in answer:
        time.sleep(answer["sleep"])
    out = bytes.fromhex(answer["out_hex"]) if "out_hex" in answer else answer.get("out", "").encode("utf-8")
    err = bytes.fromhex(answer["err_hex"]) if "err_hex" in answer else answer.get("err", "").encode("utf-8")
    sys.stdout.buffer.write(out)
    sys.stdout.buffer.flush()
    sys.stderr.buffer.write(err)
    sys.stderr.buffer.flush()
    return answer.get("status", 0)


if __name__ == "__main__":
    sys.exit(main())
