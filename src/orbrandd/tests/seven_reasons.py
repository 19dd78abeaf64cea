"""Reads explanations and signed audit records as a reader that knows only the seven reasons does.

A reason's kind must be one of "locked", "default", "class_rule", "domain_rule", "giver",
"mandate" and "only_to", with the members its kind needs; any other kind is refused as an
unknown variant. Members a record does not know are skipped. An audit record's signature is
checked with python3-nacl over its payload's bytes before the payload is read.

    seven_reasons.py explain      reply lines of `explain` on standard input
    seven_reasons.py record FILE  a signed audit record

Prints one line per explanation or proposal: its decision, its reason's kind, and whether it
carries the optional `always_asks` member as true; or "refused: ..." and exit status 1.
"""

import base64
import json
import sys

KINDS = {
    "locked": (),
    "default": (),
    "class_rule": (),
    "domain_rule": ("domain",),
    "giver": (),
    "mandate": ("mandate",),
    "only_to": ("domain",),
}
DECISIONS = ("allow", "allow_logged", "propose")


class Refused(Exception):
    pass


def no_twice(pairs):
    keys = [k for k, _ in pairs]
    for key in keys:
        if keys.count(key) > 1:
            raise Refused("duplicate field `%s`" % key)
    return dict(pairs)


def required(record, *names):
    for name in names:
        if name not in record:
            raise Refused("missing field `%s`" % name)


def reason(value):
    if not isinstance(value, dict):
        raise Refused("invalid type, expected internally tagged enum Reason")
    required(value, "kind")
    kind = value["kind"]
    if kind not in KINDS:
        raise Refused("unknown variant `%s`, expected one of %s" % (kind, ", ".join("`%s`" % k for k in KINDS)))
    required(value, *KINDS[kind])
    return kind


def decided(record, members):
    required(record, *members)
    if record["decision"] not in DECISIONS:
        raise Refused("unknown variant `%s`" % record["decision"])
    return "%s %s %s" % (record["decision"], reason(record["reason"]), record.get("always_asks") is True)


def explanations(lines):
    for line in lines:
        reply = json.loads(line, object_pairs_hook=no_twice)
        if "result" not in reply:
            raise Refused("no result: %s" % line.strip())
        yield decided(reply["result"]["data"],
                      ("action", "trigger", "asked", "steps", "said", "decision", "reason", "audit_intact"))


def record(path):
    import nacl.signing

    signed = json.load(open(path, encoding="utf-8"), object_pairs_hook=no_twice)
    if signed.get("orbrand_proof") != 1:
        raise Refused("an audit record of a version this reader does not know")
    key = nacl.signing.VerifyKey(bytes.fromhex(signed["signature"]["key"]))
    key.verify(signed["payload"].encode("utf-8"), base64.b64decode(signed["signature"]["sig"], validate=True))
    payload = json.loads(signed["payload"], object_pairs_hook=no_twice)
    required(payload, "made_at", "orbrand", "scope", "actions", "audit_head", "audit_intact")
    for action in payload["actions"]:
        yield decided(action, ("id", "bot", "bot_name", "tool", "class", "proposal", "payload", "status",
                               "created_at", "checks", "trigger", "asked", "steps", "sources", "decision",
                               "reason", "audit"))


def main():
    try:
        lines = explanations(sys.stdin) if sys.argv[1] == "explain" else record(sys.argv[2])
        for line in list(lines):
            print(line)
    except Refused as refused:
        print("refused: %s" % refused)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
