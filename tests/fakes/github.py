"""A fake of GitHub's REST API on the scriptable HTTP fake (http_fake.py), reached through
ORBRAND_GITHUB_API.

  GET /user   the token's owner: {"login": --login}; with --token, any other bearer token gets
              GitHub's 401 answer
  anything    GitHub's 404 answer {"message": "Not Found", ...}

Requests are recorded, and answers can be scripted or routed (--scenario) in front of these.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_fake  # noqa: E402

NOT_FOUND = {"message": "Not Found", "documentation_url": "https://docs.github.com/rest", "status": "404"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--login", default="octocat")
    parser.add_argument("--token")
    http_fake.add_arguments(parser)
    args = parser.parse_args()

    def header(request, name):
        for key, value in request["headers"]:
            if key.lower() == name.lower():
                return value
        return None

    def default(request):
        if args.token is not None and header(request, "Authorization") != "Bearer " + args.token:
            return {"status": 401, "json": {"message": "Bad credentials", "status": "401"}}
        if request["method"] == "GET" and request["path"] == "/user":
            return {"status": 200, "json": {"login": args.login, "id": 1, "type": "User"}}
        return {"status": 404, "json": NOT_FOUND}

    http_fake.serve(default, args)


if __name__ == "__main__":
    sys.exit(main())
