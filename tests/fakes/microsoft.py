"""A fake of the Microsoft identity platform's OAuth 2.0 endpoints on the scriptable HTTP fake
(http_fake.py), for the loopback sign-in (reached through ORBRAND_MICROSOFT_LOGIN).

  GET  /{tenant}/oauth2/v2.0/authorize   signs in at once: 302 to the loopback redirect with
                                         `code` and `state` (with --deny: error=access_denied)
  POST /{tenant}/oauth2/v2.0/token       the authorisation-code and refresh-token grants

and a small Microsoft Graph (reached through ORBRAND_GRAPH_API) that wants a bearer token on every
call (401 without one), ids in paths percent-decoded:

  GET  /v1.0/me                                  {"mail": --mail (null with --mail-null),
                                                  "userPrincipalName": --upn}
  GET  /v1.0/me/mailFolders/inbox/messages       the first `$top` messages of --graph not archived
  GET  /v1.0/me/messages                         the first `$top` messages of --graph
  GET  /v1.0/me/messages/ID                      the message ID
  GET  /v1.0/me/messages/ID/attachments          {"value": [{"id", "name"}]} of its attachments
  GET  /v1.0/me/messages/ID/attachments/A        the attachment A of the message
  POST /v1.0/me/messages, messages/ID/createReply   a new draft {"id": "draft-N"}
  POST /v1.0/me/messages/ID/attachments          201 {"id": "upload-N"}
  POST /v1.0/me/messages/ID/move                 marks the message archived, 201 with it
  POST /v1.0/me/messages/ID/send, messages/ID/reply, sendMail   202 with no body
  GET  /v1.0/me/mailFolders/inbox                {"id": "inbox"}
  GET  /v1.0/me/mailFolders/sentitems/messages   {"value": the "sent" messages of --graph}
  GET  /v1.0/me/calendarView                     the first `$top` "events" of --graph
  POST /v1.0/me/events                           201 {"id": "event-N"}
  GET  /v1.0/me/chats                            {"value": the chats of --graph}
  GET  /v1.0/me/chats/ID                         the chat ID
  GET  /v1.0/me/chats/ID/messages                {"value": its messages}
  POST /v1.0/me/chats/ID/messages                201 {"id": "chat-message-N"}

--graph FILE is a JSON object {"messages": [message with "attachments": [...]], "chats": [chat],
"chat_messages": {ID: [message]}, "sent": [message], "events": [event]}; the `$search` and `$filter` are not read (tests check the
request). The $top of a listing is read.

Both are checked by oauthlib with PKCE required (oauth_provider.py). The client is --client-id, a
public client: a request carrying a client secret is refused. With --tenant, only that tenant's
paths answer. Requests are recorded, and answers can be scripted or routed (--scenario) in front
of these.
"""

import argparse
import itertools
import json
import os
import re
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_fake  # noqa: E402
import oauth_provider  # noqa: E402

ROUTE = re.compile(r"^/([^/?]+)/oauth2/v2\.0/(authorize|token)$")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client-id", default="00000000-0000-0000-0000-0000000000aa")
    parser.add_argument("--tenant")
    parser.add_argument("--deny", action="store_true")
    parser.add_argument("--mail", default="kari@firma.no")
    parser.add_argument("--mail-null", action="store_true")
    parser.add_argument("--upn", default="kari@firma.onmicrosoft.com")
    parser.add_argument("--graph")
    http_fake.add_arguments(parser)
    args = parser.parse_args()
    server = oauth_provider.make_server(oauth_provider.Validator(args.client_id, None, "localhost"))

    store = {"messages": [], "chats": [], "chat_messages": {}, "sent": [], "events": []}
    if args.graph:
        with open(args.graph, encoding="utf-8") as f:
            store.update(json.load(f))
    numbers = itertools.count(1)

    def message_of(ident):
        return next((m for m in store["messages"] if m.get("id") == ident), None)

    def listed(message):
        return {k: v for k, v in message.items() if k not in ("attachments", "archived")}

    def graph(request):
        bearer = oauth_provider.header(request, "Authorization") or ""
        if not bearer.startswith("Bearer ") or not bearer[7:]:
            return {"status": 401, "json": {"error": {"code": "InvalidAuthenticationToken"}}}
        target = request["path"]
        path, _, query = target.partition("?")
        pairs = dict(urllib.parse.parse_qsl(query))
        method = request["method"]
        if path == "/v1.0/me" and method == "GET":
            return {"status": 200, "json": {"mail": None if args.mail_null else args.mail,
                                            "userPrincipalName": args.upn}}
        if not path.startswith("/v1.0/me/"):
            return None
        parts = [urllib.parse.unquote(p) for p in path[len("/v1.0/me/"):].split("/")]
        top = int(pairs.get("$top", "10"))
        not_found = {"status": 404, "json": {"error": {"code": "ErrorItemNotFound"}}}
        if method == "GET" and parts in (["mailFolders", "inbox", "messages"], ["messages"]):
            every = parts == ["messages"]
            chosen = [listed(m) for m in store["messages"] if every or not m.get("archived")]
            return {"status": 200, "json": {"value": chosen[:top]}}
        if method == "GET" and parts == ["mailFolders", "inbox"]:
            return {"status": 200, "json": {"id": "inbox"}}
        if method == "GET" and parts == ["mailFolders", "sentitems", "messages"]:
            return {"status": 200, "json": {"value": store["sent"]}}
        if method == "GET" and parts == ["calendarView"]:
            return {"status": 200, "json": {"value": store["events"][:top]}}
        if method == "POST" and parts == ["events"]:
            return {"status": 201, "json": {"id": "event-%d" % next(numbers)}}
        if method == "POST" and parts == ["sendMail"]:
            return {"status": 202, "body": ""}
        if parts[0] == "messages" and len(parts) >= 2:
            message = message_of(parts[1])
            if method == "POST" and len(parts) == 3 and parts[2] == "createReply":
                if message is None:
                    return not_found
                return {"status": 201, "json": {"id": "draft-%d" % next(numbers)}}
            if method == "POST" and len(parts) == 3 and parts[2] == "attachments":
                return {"status": 201, "json": {"id": "upload-%d" % next(numbers)}}
            if method == "POST" and len(parts) == 3 and parts[2] == "send":
                return {"status": 202, "body": ""}
            if method == "POST" and len(parts) == 3 and parts[2] == "reply":
                return {"status": 202, "body": ""} if message else not_found
            if message is None:
                return not_found
            if method == "GET" and len(parts) == 2:
                return {"status": 200, "json": listed(message)}
            if method == "GET" and len(parts) == 3 and parts[2] == "attachments":
                return {"status": 200, "json": {"value": [{"id": a["id"], "name": a["name"]}
                                                          for a in message.get("attachments", [])]}}
            if method == "GET" and len(parts) == 4 and parts[2] == "attachments":
                item = next((a for a in message.get("attachments", []) if a["id"] == parts[3]), None)
                return {"status": 200, "json": item} if item else not_found
            if method == "POST" and len(parts) == 3 and parts[2] == "move":
                message["archived"] = True
                return {"status": 201, "json": listed(message)}
        if method == "POST" and parts == ["messages"]:
            return {"status": 201, "json": {"id": "draft-%d" % next(numbers)}}
        if parts[0] == "chats":
            if method == "GET" and len(parts) == 1:
                return {"status": 200, "json": {"value": store["chats"][:top]}}
            chat = next((c for c in store["chats"] if c.get("id") == parts[1]), None)
            if chat is None:
                return not_found
            if method == "GET" and len(parts) == 2:
                return {"status": 200, "json": chat}
            if method == "GET" and parts[2:] == ["messages"]:
                return {"status": 200, "json": {"value": store["chat_messages"].get(parts[1], [])[:top]}}
            if method == "POST" and parts[2:] == ["messages"]:
                return {"status": 201, "json": {"id": "chat-message-%d" % next(numbers)}}
        return not_found

    def default(request):
        if request["path"].startswith("/v1.0/"):
            answer = graph(request)
            if answer is not None:
                return answer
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
