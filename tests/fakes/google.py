"""A fake of Google's OAuth 2.0 endpoints on the scriptable HTTP fake (http_fake.py), for the
loopback sign-in (reached through ORBRAND_GOOGLE_AUTH_URL and ORBRAND_GOOGLE_TOKEN_URL).

  GET  /o/oauth2/v2/auth   signs in at once: 302 to the loopback redirect with `code` and `state`
                           (with --deny: error=access_denied)
  POST /token              the authorisation-code and refresh-token grants

and a small Gmail API (reached through ORBRAND_GMAIL_API) that wants a bearer token on every call
(401 without one):

  GET  /gmail/v1/users/me/profile                   {"emailAddress": --email, ...}
  GET  /gmail/v1/users/me/messages                  the ids of --messages in file order, pages of
                                                    `maxResults` (`pageToken` is the offset), only
                                                    those labelled INBOX with labelIds=INBOX; `q`
                                                    is not read (tests check the request)
  GET  /gmail/v1/users/me/messages/ID               the message ID of --messages
  POST /gmail/v1/users/me/messages/ID/modify        drops `removeLabelIds` from its labels
  GET  /gmail/v1/users/me/threads/ID                the messages whose threadId is ID
  GET  /gmail/v1/users/me/messages/ID/attachments/A {"data": ...} of --messages
  POST /gmail/v1/users/me/drafts, messages/send     a new id (and the thread id asked for)
  POST /upload/gmail/v1/users/me/drafts, messages/send?uploadType=multipart   the same

and a small Google Calendar (reached through ORBRAND_GCAL_API):

  GET  /calendar/v3/calendars/primary/events        {"items": the events of --messages}
  POST /calendar/v3/calendars/primary/events        the event with a new id "event-N"

--messages FILE is a JSON object {"messages": {ID: message value}, "attachments": {A: data},
"events": [event value]}.

Both are checked by oauthlib with PKCE required (oauth_provider.py). The client is --client-id
with --client-secret when given (else a public client that must send no secret). Requests are
recorded, and answers can be scripted or routed (--scenario) in front of these.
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client-id", default="orbrand-test.apps.googleusercontent.com")
    parser.add_argument("--client-secret")
    parser.add_argument("--deny", action="store_true")
    parser.add_argument("--email", default="kari@gmail.com")
    parser.add_argument("--messages")
    parser.add_argument("--delay", type=float, default=0.0,
                        help="seconds every Gmail and Calendar answer waits (for benchmarks)")
    http_fake.add_arguments(parser)
    args = parser.parse_args()
    server = oauth_provider.make_server(
        oauth_provider.Validator(args.client_id, args.client_secret, "127.0.0.1"))

    store = {"messages": {}, "attachments": {}, "events": []}
    if args.messages:
        with open(args.messages, encoding="utf-8") as f:
            store.update(json.load(f))
    numbers = itertools.count(1)

    def default(request):
        path = request["path"].split("?", 1)[0]
        if request["method"] == "GET" and path == "/o/oauth2/v2/auth":
            return oauth_provider.authorize(server, request, args.deny)
        if request["method"] == "POST" and path == "/token":
            return oauth_provider.token(server, request)
        if path.startswith("/gmail/") or path.startswith("/upload/gmail/"):
            return dict(gmail(request, path), delay=args.delay)
        if path.startswith("/calendar/"):
            return dict(calendar(request, path), delay=args.delay)
        return {"status": 404, "json": {"error": "not_found"}}

    def gmail(request, path):
        bearer = oauth_provider.header(request, "Authorization") or ""
        if not bearer.startswith("Bearer ") or not bearer[7:]:
            return {"status": 401, "json": {"error": {"code": 401, "message": "Invalid Credentials"}}}
        me = path.split("/users/me/", 1)[-1]
        if request["method"] == "GET" and me == "profile":
            return {"status": 200, "json": {"emailAddress": args.email, "messagesTotal": len(store["messages"])}}
        if request["method"] == "GET" and me == "messages":
            return listing(request)
        found = re.fullmatch(r"messages/([^/]+)/modify", me)
        if request["method"] == "POST" and found and found.group(1) in store["messages"]:
            message = store["messages"][found.group(1)]
            removed = json.loads(request["body"] or "{}").get("removeLabelIds", [])
            message["labelIds"] = [l for l in message.get("labelIds", []) if l not in removed]
            return {"status": 200, "json": {"id": found.group(1), "labelIds": message["labelIds"]}}
        found = re.fullmatch(r"threads/([^/]+)", me)
        if request["method"] == "GET" and found:
            members = [m for m in store["messages"].values() if m.get("threadId") == found.group(1)]
            if members:
                return {"status": 200, "json": {"id": found.group(1), "messages": members}}
        found = re.fullmatch(r"messages/([^/]+)/attachments/([^/]+)", me)
        if request["method"] == "GET" and found and found.group(2) in store["attachments"]:
            return {"status": 200, "json": {"data": store["attachments"][found.group(2)]}}
        found = re.fullmatch(r"messages/([^/]+)", me)
        if request["method"] == "GET" and found and found.group(1) in store["messages"]:
            return {"status": 200, "json": store["messages"][found.group(1)]}
        if request["method"] == "POST" and me in ("drafts", "messages/send"):
            n = next(numbers)
            thread = thread_of(request)
            message = {"id": "sent-%d" % n, "threadId": thread or "thread-%d" % n}
            if me == "drafts":
                return {"status": 200, "json": {"id": "draft-%d" % n, "message": message}}
            return {"status": 200, "json": dict(message, labelIds=["SENT"])}
        return {"status": 404, "json": {"error": {"code": 404, "message": "Requested entity was not found."}}}

    def listing(request):
        query = urllib.parse.parse_qs(request["path"].split("?", 1)[-1] if "?" in request["path"] else "")
        ids = [i for i, m in store["messages"].items()
               if "INBOX" not in query.get("labelIds", []) or "INBOX" in m.get("labelIds", [])]
        size = int(query.get("maxResults", ["100"])[0])
        start = int(query.get("pageToken", ["0"])[0] or 0)
        page = ids[start:start + size]
        answer = {"resultSizeEstimate": len(ids)}
        if page:
            answer["messages"] = [{"id": i, "threadId": store["messages"][i].get("threadId", i)} for i in page]
        if start + size < len(ids):
            answer["nextPageToken"] = str(start + size)
        return {"status": 200, "json": answer}

    def calendar(request, path):
        bearer = oauth_provider.header(request, "Authorization") or ""
        if not bearer.startswith("Bearer ") or not bearer[7:]:
            return {"status": 401, "json": {"error": {"code": 401, "message": "Invalid Credentials"}}}
        if path != "/calendar/v3/calendars/primary/events":
            return {"status": 404, "json": {"error": {"code": 404, "message": "Not Found"}}}
        if request["method"] == "GET":
            return {"status": 200, "json": {"kind": "calendar#events", "items": store["events"]}}
        event = json.loads(request["body"])
        event["id"] = "event-%d" % next(numbers)
        store["events"].append(event)
        return {"status": 200, "json": event}

    def thread_of(request):
        body = request["body"]
        content_type = oauth_provider.header(request, "Content-Type") or ""
        if content_type.startswith("multipart/"):
            body = body.split("\r\n\r\n", 1)[-1].split("\r\n", 1)[0]
        try:
            value = json.loads(body)
        except ValueError:
            return None
        if isinstance(value, dict) and isinstance(value.get("message"), dict):
            value = value["message"]
        return value.get("threadId") if isinstance(value, dict) else None

    http_fake.serve(default, args)


if __name__ == "__main__":
    sys.exit(main())
