"""A fake of Vendra's REST API on the scriptable HTTP fake (http_fake.py); every path lies under
/api/v1/.

  GET /api/v1/me            the token's owner: {"data": {"user": {"id", "name", "email"},
                            "workspace": {"name"}, "token": {"abilities": [...]}}}, from --user-id,
                            --name, --email, --workspace and --abilities (comma-separated)
  GET /api/v1/issues?...    --issues N generated issues ACM-1 … ACM-N, paged by the query's
                            per_page (default 25) and page (default 1), with meta.last_page
  GET /api/v1/timer         {"data": null}
  anything                  404 {"message": "Not found"}

With --token, any other bearer token gets the service's 401 answer. Requests are recorded, and
answers can be scripted or routed (--scenario) in front of these.
"""

import argparse
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_fake  # noqa: E402


def issue(number):
    return {
        "id": "ACM-%d" % number,
        "status": ["todo", "in_progress", "in_review", "backlog"][number % 4],
        "priority": ["urgent", "high", "medium", "low", None][number % 5],
        "title": "Issue number %d" % number,
        "project": {"name": "Website"},
        "due_date": "2026-%02d-%02d" % (1 + number % 12, 1 + number % 28) if number % 3 else None,
        "spent_minutes": number % 7 * 30,
        "estimate_minutes": number % 5 * 60,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--token")
    parser.add_argument("--user-id", type=int, default=7)
    parser.add_argument("--name", default="Kari")
    parser.add_argument("--email", default="kari@acme.example")
    parser.add_argument("--workspace", default="Acme")
    parser.add_argument("--abilities", default="read,write")
    parser.add_argument("--issues", type=int, default=0)
    http_fake.add_arguments(parser)
    args = parser.parse_args()

    def default(request):
        if args.token is not None and http_fake.header(request, "Authorization") != "Bearer " + args.token:
            return {"status": 401, "json": {"message": "Unauthenticated."}}
        target = urllib.parse.urlsplit(request["path"])
        query = dict(urllib.parse.parse_qsl(target.query))
        if request["method"] != "GET":
            return {"status": 404, "json": {"message": "Not found"}}
        if target.path == "/api/v1/me":
            abilities = [a for a in args.abilities.split(",") if a]
            return {"status": 200, "json": {"data": {
                "user": {"id": args.user_id, "name": args.name, "email": args.email},
                "workspace": {"name": args.workspace},
                "token": {"abilities": abilities}}}}
        if target.path == "/api/v1/issues":
            per_page = max(1, int(query.get("per_page", "25")))
            page = max(1, int(query.get("page", "1")))
            first = (page - 1) * per_page + 1
            last = min(args.issues, page * per_page)
            last_page = max(1, (args.issues + per_page - 1) // per_page)
            return {"status": 200, "json": {
                "data": [issue(n) for n in range(first, last + 1)],
                "meta": {"current_page": page, "last_page": last_page, "total": args.issues}}}
        if target.path == "/api/v1/timer":
            return {"status": 200, "json": {"data": None}}
        return {"status": 404, "json": {"message": "Not found"}}

    http_fake.serve(default, args)


if __name__ == "__main__":
    sys.exit(main())
