"""A fake of GitHub's REST API on the scriptable HTTP fake (http_fake.py), reached through
ORBRAND_GITHUB_API.

  GET /user   the token's owner: {"login": --login}; with --token, any other bearer token gets
              GitHub's 401 answer
  anything    GitHub's 404 answer {"message": "Not Found", ...}

--fixtures FILE replays recorded GitHub answers: a JSON array of recorded exchanges
{"method", "path" (the target with its query, matched exactly), "status", "response"}, the form of
the @octokit/fixtures scenarios (normalized-fixture.json); the method in any case. Requests are recorded, and answers can be scripted or
routed (--scenario) in front of all of these.
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_fake  # noqa: E402

NOT_FOUND = {"message": "Not Found", "documentation_url": "https://docs.github.com/rest", "status": "404"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--login", default="octocat")
    parser.add_argument("--token")
    parser.add_argument("--fixtures")
    http_fake.add_arguments(parser)
    args = parser.parse_args()

    replay = {}
    if args.fixtures:
        with open(args.fixtures, encoding="utf-8") as f:
            for answer in json.load(f):
                replay.setdefault((answer["method"].upper(), answer["path"]), answer)

    def header(request, name):
        for key, value in request["headers"]:
            if key.lower() == name.lower():
                return value
        return None

    def default(request):
        if args.token is not None and header(request, "Authorization") != "Bearer " + args.token:
            return {"status": 401, "json": {"message": "Bad credentials", "status": "401"}}
        recorded = replay.get((request["method"], request["path"]))
        if recorded is not None:
            return {"status": recorded.get("status", 200), "json": recorded.get("response")}
        if request["method"] == "GET" and request["path"] == "/user":
            return {"status": 200, "json": {"login": args.login, "id": 1, "type": "User"}}
        return {"status": 404, "json": NOT_FOUND}

    http_fake.serve(default, args)


if __name__ == "__main__":
    sys.exit(main())
