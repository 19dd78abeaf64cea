#!/usr/bin/python3
"""The agent of the load tool's simulated day: a stand-in for the maker's agent in RPC mode that
does what the last line of each prompt asks, through the bot's tools over the gateway's MCP
server, as the real agent would.

The line is "day: " and a JSON object, every member optional:

  "read":    how many mails of the test mailbox to list and read
  "propose": mails to propose, each {"to": address, "subject": text, "body": text}
  "exit":    end the program once the turn is over, as an agent does that its user closes

A prompt without such a line is answered with a few words and nothing else.
"""

import json
import os
import re
import sys

sys.dont_write_bytecode = True
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "fixtures"))
sys.path.insert(0, os.path.join(here, "..", "..", "tavik-provider", "tests", "fixtures"))
import mcp_http  # noqa: E402
from mailing_tavik import PREFIX, message, server  # noqa: E402
from tavik_stand_in import emit, serve  # noqa: E402


def call(number, name, arguments):
    """One tool call with its events; the answer's text."""
    ident = "call_%d" % number
    emit({"type": "tool_execution_start", "toolCallId": ident, "toolName": PREFIX + name, "args": arguments})
    url, headers = server()
    if url is None:
        text, failed = "no MCP server", True
    else:
        text, failed = mcp_http.call_tool(url, headers, name, arguments)
    emit({"type": "tool_execution_end", "toolCallId": ident, "toolName": PREFIX + name,
          "result": {"content": [{"type": "text", "text": text}]}, "isError": failed})
    return text


def turn(prompt):
    asked = {}
    for line in reversed(prompt.splitlines()):
        if line.startswith("day: "):
            try:
                asked = json.loads(line[5:])
            except ValueError:
                pass
            break
    emit({"type": "agent_start"})
    said = []
    number = 0
    inbox = ""
    if asked.get("read"):
        number += 1
        inbox = call(number, "testpost_list_inbox", {})
    for n, found in enumerate(re.findall(r"\[(m\d+)\]", inbox)[: asked.get("read", 0)]):
        number += 1
        call(number, "testpost_read_message", {"id": found})
    for mail in asked.get("propose", []):
        number += 1
        call(number, "testpost_send", {"to": [mail["to"]], "subject": mail["subject"], "body": mail["body"]})
    usage = {"input": 900 + 400 * number, "output": 120, "cacheRead": 0, "cacheWrite": 0, "cost": {"total": 0.002}}
    said.append(message(["Done: %d calls." % number], usage))
    emit({"type": "message_end", "message": said[-1]})
    emit({"type": "agent_end", "messages": said})
    return bool(asked.get("exit"))


def main():
    def on_prompt(text):
        if turn(text):
            sys.exit(0)

    return serve(on_prompt)


if __name__ == "__main__":
    sys.exit(main())
