"""Checks a line the daemon wrote the way an independent client reads it.

Each line must load with json.loads(line, object_pairs_hook=list) as exactly one object, hold
no key twice at any depth, and keep its envelope's keys in the protocol's order: a reply
"kind", "id", then "result" (with "type", then "data" when there is one) or "error"; an event
"kind", "event", then the fields of its kind in the order of the golden event lines.

Used as a module by socket_client.py, and as a program: lines on standard input, the golden
events file as the one argument; prints "ok N" or the first fault.
"""

import json
import sys


def pairs(line):
    return json.loads(line, object_pairs_hook=list)


def _duplicates(value, path="$"):
    if isinstance(value, list) and all(isinstance(p, tuple) and len(p) == 2 for p in value):
        keys = [k for k, _ in value]
        for key in keys:
            if keys.count(key) > 1:
                return "key %r twice in %s" % (key, path)
        for key, member in value:
            found = _duplicates(member, path + "." + key)
            if found:
                return found
    elif isinstance(value, list):
        for index, member in enumerate(value):
            found = _duplicates(member, "%s[%d]" % (path, index))
            if found:
                return found
    return None


def _is_object(value):
    return isinstance(value, list) and all(isinstance(p, tuple) and len(p) == 2 for p in value)


def event_orders(golden_events_path):
    orders = {}
    with open(golden_events_path, encoding="utf-8") as lines:
        for line in lines:
            if line.strip():
                keys = [k for k, _ in pairs(line)]
                event = dict(pairs(line))["event"]
                orders[event] = keys
    return orders


def fault(line, orders):
    """None for a sound line, else what is wrong with it."""
    if not line.endswith("\n") or "\n" in line[:-1]:
        return "not one line ended by a line feed"
    try:
        value = pairs(line)
    except ValueError as error:
        return "not JSON: %s" % error
    if not _is_object(value) or not value:
        return "not an object"
    found = _duplicates(value)
    if found:
        return found
    keys = [k for k, _ in value]
    members = dict(value)
    if members.get("kind") == "reply":
        if keys not in (["kind", "id", "result"], ["kind", "id", "error"]):
            return "reply keys %s" % keys
        if "result" in members:
            result_keys = [k for k, _ in members["result"]] if _is_object(members["result"]) else None
            if result_keys not in (["type"], ["type", "data"]):
                return "result keys %s" % result_keys
        return None
    if members.get("kind") == "event":
        want = orders.get(members.get("event"))
        if want is None:
            return "unknown event %r" % members.get("event")
        if keys != want:
            return "event keys %s, not %s" % (keys, want)
        return None
    return "kind %r" % members.get("kind")


def main():
    orders = event_orders(sys.argv[1])
    count = 0
    for line in sys.stdin:
        problem = fault(line, orders)
        if problem:
            print("bad: %s: %s" % (problem, line[:200].rstrip("\n")))
            return 1
        count += 1
    print("ok %d" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
