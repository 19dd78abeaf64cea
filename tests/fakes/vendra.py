"""A fake of Vendra's daemon API on the scriptable HTTP fake (http_fake.py).

Binds port 0 on 127.0.0.1 and prints the port first. Requests are recorded and answers can be
scripted through http_fake's control routes; what nothing scripted gets the service's usual
answer under /api/daemon:

  /register                  the workspace "acme" and the agents of the request's body
  /heartbeat                 {"answers": []}
  /tasks/claim               204: no task
  /tasks/{id}/start|messages {"cancel_requested": false}
  /tasks/{id}/resume         {"lease_token": "lease-2"}
  other task calls           204

With --token T every request without "Authorization: Bearer T" is refused with 401.
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_fake  # noqa: E402

PREFIX = "/api/daemon"


def make_default(token):
    def default(request):
        headers = {name.lower(): value for name, value in request["headers"]}
        if token is not None and headers.get("authorization") != "Bearer " + token:
            return {"status": 401, "json": {"message": "unknown daemon token"}}
        path = request["path"]
        if request["method"] != "POST" or not path.startswith(PREFIX + "/"):
            return {"status": 404, "json": {"message": "no such route"}}
        route = path[len(PREFIX):]
        if route == "/register":
            try:
                agents = json.loads(request["body"]).get("agents", [])
            except (ValueError, AttributeError):
                return {"status": 400, "json": {"message": "body is not JSON"}}
            refs = [{"external_id": a.get("external_id"), "name": a.get("name")} for a in agents]
            return {"status": 200, "json": {"workspace": {"slug": "acme"}, "agents": refs}}
        if route == "/heartbeat":
            return {"status": 200, "json": {"answers": []}}
        if route == "/tasks/claim":
            return {"status": 204}
        if route.endswith("/start") or route.endswith("/messages"):
            return {"status": 200, "json": {"cancel_requested": False}}
        if route.endswith("/resume"):
            return {"status": 200, "json": {"lease_token": "lease-2"}}
        if route.startswith("/tasks/"):
            return {"status": 204}
        return {"status": 404, "json": {"message": "no such route"}}

    return default


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--token")
    http_fake.add_arguments(parser)
    args = parser.parse_args()
    http_fake.serve(make_default(args.token), args)


if __name__ == "__main__":
    sys.exit(main())
