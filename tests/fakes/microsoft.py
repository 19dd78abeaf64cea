"""A fake of the Microsoft identity platform's OAuth 2.0 endpoints on the scriptable HTTP fake
(http_fake.py), for the loopback sign-in (reached through ORBRAND_MICROSOFT_LOGIN).

  GET  /{tenant}/oauth2/v2.0/authorize   signs in at once: 302 to the loopback redirect with
                                         `code` and `state` (with --deny: error=access_denied)
  POST /{tenant}/oauth2/v2.0/token       the authorisation-code and refresh-token grants

Both are checked by oauthlib with PKCE required (oauth_provider.py). The client is --client-id, a
public client: a request carrying a client secret is refused. With --tenant, only that tenant's
paths answer. Requests are recorded, and answers can be scripted or routed (--scenario) in front
of these.
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_fake  # noqa: E402
import oauth_provider  # noqa: E402

ROUTE = re.compile(r"^/([^/?]+)/oauth2/v2\.0/(authorize|token)$")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client-id", default="00000000-0000-0000-0000-0000000000aa")
    parser.add_argument("--tenant")
    parser.add_argument("--deny", action="store_true")
    http_fake.add_arguments(parser)
    args = parser.parse_args()
    server = oauth_provider.make_server(oauth_provider.Validator(args.client_id, None, "localhost"))

    def default(request):
        found = ROUTE.match(request["path"].split("?", 1)[0])
        if not found or (args.tenant is not None and found.group(1) != args.tenant):
            return {"status": 404, "json": {"error": "not_found"}}
        if request["method"] == "GET" and found.group(2) == "authorize":
            return oauth_provider.authorize(server, request, args.deny)
        if request["method"] == "POST" and found.group(2) == "token":
            return oauth_provider.token(server, request)
        return {"status": 405, "json": {"error": "method_not_allowed"}}

    http_fake.serve(default, args)


if __name__ == "__main__":
    sys.exit(main())
