# Checks an audit record's signature over its payload's bytes with python3-nacl and the record's
# own key (exit status 1 when it does not hold), then prints the payload's values at the paths
# given after the file ("actions.0.id"), separated by spaces, on one line.
import base64
import json
import sys

import nacl.signing

record = json.load(open(sys.argv[1], encoding="utf-8"))
key = nacl.signing.VerifyKey(bytes.fromhex(record["signature"]["key"]))
key.verify(record["payload"].encode("utf-8"), base64.b64decode(record["signature"]["sig"], validate=True))
payload = json.loads(record["payload"])


def value_at(path):
    value = payload
    for step in path.split("."):
        value = value[int(step)] if isinstance(value, list) else value[step]
    return value


print(" ".join(str(value_at(path)) for path in sys.argv[2:]))
