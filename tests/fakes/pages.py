"""Fixture web pages on 127.0.0.1 for the browser tests.

Binds port 0, prints the port on the first line of standard output, then answers each connection
with one response and closes it:
  /          a small page titled "fixture"
  /refused   a page that loads an image from http://unlisted.invalid/x.png
  /echo      text/plain: the exact request bytes received (head and Content-Length body)
  /big?n=N   N bytes of "x"
  /hang      a page titled "hanging" whose body never ends: the connection stays open until the
             client closes it
  /to-hang   a page whose one big link leads to /hang
  /demo      a page to drive by hand: a link "Log   in" to /, an image without alt, the fields
             Email and Password, a field whose typing becomes the title, and no element at
             (640, 400) as the page reports it
  /form      "Fixture": a post form to /submitted (Name, E-post, Password, a checkbox, a "Send"
             button) and a link "Next page" to /next
  /next      "Next": a "Delete account" button outside any form
  /button    "Button": one "Send" button, no fields
  /green     "Green": a white page whose one big button (no text; it covers the middle of the page)
             turns the page green when clicked
  /submitted (any method) a page "Thanks"; every POST to it is counted
  /posts     text/plain: how many POSTs /submitted has had
anything else gets 404.
"""

import socketserver
import sys
import urllib.parse

PAGES = {
    "/": b"<!doctype html><title>fixture</title><p>fixture page</p>",
    "/refused": b"<!doctype html><title>refused</title><img src=\"http://unlisted.invalid/x.png\">",
    "/to-hang": b"<!doctype html><title>to hang</title>"
                b"<a href=\"/hang\" style=\"display:block;width:400px;height:200px\">hang</a>",
    "/demo": b"<!doctype html><title>demo</title><style>body{margin:0} a,img,label,input{position:absolute}</style>"
             b"<a href=\"/\" style=\"left:10px;top:10px;width:200px;height:40px;white-space:pre\">Log   in</a>"
             b"<img style=\"left:400px;top:80px;width:40px;height:40px\">"
             b"<label for=\"email\" style=\"left:10px;top:200px\">Email</label>"
             b"<input id=\"email\" style=\"left:100px;top:200px;width:200px;height:30px\">"
             b"<label for=\"pw\" style=\"left:10px;top:260px\">Password</label>"
             b"<input id=\"pw\" type=\"password\" style=\"left:100px;top:260px;width:200px;height:30px\">"
             b"<input id=\"shown\" aria-label=\"Shown\" oninput=\"document.title = this.value\" "
             b"style=\"left:100px;top:320px;width:200px;height:30px\">"
             b"<script>const own = Document.prototype.elementFromPoint;"
             b"document.elementFromPoint = function (x, y) {"
             b"  return Math.abs(x - 640) < 5 && Math.abs(y - 400) < 5 ? null : own.call(document, x, y); };"
             b"</script>",
    "/form": b"<!doctype html><title>Fixture</title><h1>Fixture form</h1>"
             b"<form method=\"post\" action=\"/submitted\">"
             b"<label>Name <input name=\"name\"></label>"
             b"<label>E-post <input name=\"email\" type=\"email\"></label>"
             b"<label>Password <input name=\"password\" type=\"password\"></label>"
             b"<label>Keep me posted <input name=\"keep\" type=\"checkbox\"></label>"
             b"<button type=\"submit\">Send</button></form>"
             b"<p><a href=\"/next\">Next page</a></p>",
    "/next": b"<!doctype html><title>Next</title><p>the next page</p><button>Delete account</button>",
    "/button": b"<!doctype html><title>Button</title><button>Send</button>",
    "/green": b"<!doctype html><title>Green</title><style>html,body{margin:0;height:100%;background:#fff}"
              b"button{position:absolute;left:240px;top:150px;width:800px;height:500px;border:0;background:#ddd}"
              b"</style><button aria-label=\"Make it green\" onclick=\"document.body.style.background = "
              b"this.style.background = '#00cc00'\"></button>",
}

POSTS = {"count": 0}


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.request.recv(65536)
            if not chunk:
                return
            data += chunk
        end = data.index(b"\r\n\r\n") + 4
        head = data[:end]
        body = data[end:]
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(body) < length:
            chunk = self.request.recv(65536)
            if not chunk:
                break
            body += chunk
        target = head.split(b" ")[1].decode("latin-1")
        url = urllib.parse.urlsplit(target)
        if url.path == "/submitted":
            if head.startswith(b"POST "):
                POSTS["count"] += 1
            self.reply(200, "text/html", b"<!doctype html><title>Thanks</title><p>received</p>")
        elif url.path == "/posts":
            self.reply(200, "text/plain", str(POSTS["count"]).encode())
        elif url.path == "/echo":
            self.reply(200, "text/plain", head + body)
        elif url.path == "/big":
            n = int(urllib.parse.parse_qs(url.query).get("n", ["0"])[0])
            self.reply(200, "application/octet-stream", b"x" * n)
        elif url.path == "/hang":
            self.request.sendall(
                b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1000000\r\n\r\n"
                b"<!doctype html><title>hanging</title><p>the rest never comes")
            while self.request.recv(65536):
                pass
        elif url.path in PAGES:
            self.reply(200, "text/html", PAGES[url.path])
        else:
            self.reply(404, "text/plain", b"not here\n")

    def reply(self, status, kind, body):
        reason = {200: "OK", 404: "Not Found"}[status]
        self.request.sendall(
            f"HTTP/1.1 {status} {reason}\r\nContent-Type: {kind}\r\nContent-Length: {len(body)}\r\n"
            f"Connection: close\r\n\r\n".encode() + body)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256


def main():
    with Server(("127.0.0.1", 0), Handler) as server:
        print(server.server_address[1], flush=True)
        server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
