"""A fake of Google's OAuth 2.0 endpoints on the scriptable HTTP fake (http_fake.py), for the
loopback sign-in (reached through ORBRAND_GOOGLE_AUTH_URL and ORBRAND_GOOGLE_TOKEN_URL).

  GET  /o/oauth2/v2/auth   signs in at once: 302 to the loopback redirect with `code` and `state`
                           (with --deny: error=access_denied)
  POST /token              the authorisation-code and refresh-token grants

Both are checked by oauthlib with PKCE required (oauth_provider.py). The client is --client-id
with --client-secret when given (else a public client that must send no secret). Requests are
recorded, and answers can be scripted or routed (--scenario) in front of these.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_fake  # noqa: E402
import oauth_provider  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client-id", default="orbrand-test.apps.googleusercontent.com")
    parser.add_argument("--client-secret")
    parser.add_argument("--deny", action="store_true")
    http_fake.add_arguments(parser)
    args = parser.parse_args()
    server = oauth_provider.make_server(
        oauth_provider.Validator(args.client_id, args.client_secret, "127.0.0.1"))

    def default(request):
        path = request["path"].split("?", 1)[0]
        if request["method"] == "GET" and path == "/o/oauth2/v2/auth":
            return oauth_provider.authorize(server, request, args.deny)
        if request["method"] == "POST" and path == "/token":
            return oauth_provider.token(server, request)
        return {"status": 404, "json": {"error": "not_found"}}

    http_fake.serve(default, args)


if __name__ == "__main__":
    sys.exit(main())
