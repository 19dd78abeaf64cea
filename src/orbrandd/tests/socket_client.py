"""A client of the daemon's socket that a test scripts step by step on its command line.

    socket_client.py SOCKET GOLDEN_EVENTS STEP...

Steps:
    send:TEXT        writes TEXT and a line feed
    raw:HEX          writes the bytes given in hexadecimal, nothing added
    read:N           reads N lines and prints each
    reply:ID         reads lines until the reply to request ID, printing each
    drain:SECONDS    prints every line that comes within SECONDS
    sleep:SECONDS    reads nothing for that long
    end:SECONDS      waits for the end of the connection: prints "#end", or "#open" after SECONDS
    shut             shuts its writing side
    close            closes the socket at once, unread lines and all
    fill:N           writes N bytes "x", no line feed
    until:TEXT       reads lines until one holds TEXT, printing each
    await:PATH       reads nothing until the file PATH exists (the test's signal)
    touch:PATH       makes the empty file PATH (a signal to the test: the steps before it are done)
    mark:TEXT        prints "#TEXT", so the test can tell where a step was

Every line read is checked with wire_check.fault and printed as it came; a line that fails
the check is printed as "#bad ..." and makes the exit status 3. A read that waits more than 60
seconds prints "#timeout" and exits with status 2.
"""

import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire_check  # noqa: E402

READ_LIMIT = 60.0


class Lines:
    def __init__(self, sock, orders):
        self.sock = sock
        self.orders = orders
        self.buffer = b""
        self.ended = False
        self.bad = False

    def next(self, limit):
        deadline = time.monotonic() + limit
        while b"\n" not in self.buffer:
            if self.ended:
                return None
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(1 << 20)
            except socket.timeout:
                raise TimeoutError
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                self.ended = True
                return None
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        text = line.decode("utf-8") + "\n"
        problem = wire_check.fault(text, self.orders)
        if problem:
            self.bad = True
            print("#bad %s" % problem, flush=True)
        print(text, end="", flush=True)
        return text


def write(sock, data):
    """Writes all of data; a daemon that closed the connection meanwhile is noted, not fatal."""
    try:
        sock.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        print("#broken", flush=True)


def main():
    path, golden, steps = sys.argv[1], sys.argv[2], sys.argv[3:]
    orders = wire_check.event_orders(golden)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    lines = Lines(sock, orders)
    try:
        for step in steps:
            word, _, arg = step.partition(":")
            if word == "send":
                write(sock, arg.encode("utf-8") + b"\n")
            elif word == "raw":
                write(sock, bytes.fromhex(arg))
            elif word == "read":
                for _ in range(int(arg)):
                    if lines.next(READ_LIMIT) is None:
                        print("#end", flush=True)
                        break
            elif word == "reply":
                while True:
                    text = lines.next(READ_LIMIT)
                    if text is None:
                        print("#end", flush=True)
                        break
                    members = dict(wire_check.pairs(text))
                    if members.get("kind") == "reply" and members.get("id") == int(arg):
                        break
            elif word == "fill":
                write(sock, b"x" * int(arg))
            elif word == "until":
                while True:
                    text = lines.next(READ_LIMIT)
                    if text is None:
                        print("#end", flush=True)
                        break
                    if arg in text:
                        break
            elif word == "await":
                deadline = time.monotonic() + READ_LIMIT
                while not os.path.exists(arg):
                    if time.monotonic() > deadline:
                        raise TimeoutError
                    time.sleep(0.01)
            elif word == "drain":
                deadline = time.monotonic() + float(arg)
                try:
                    while lines.next(max(0.0, deadline - time.monotonic())) is not None:
                        pass
                except TimeoutError:
                    pass
            elif word == "sleep":
                time.sleep(float(arg))
            elif word == "end":
                deadline = time.monotonic() + float(arg)
                try:
                    while lines.next(max(0.0, deadline - time.monotonic())) is not None:
                        pass
                    print("#end", flush=True)
                except TimeoutError:
                    print("#open", flush=True)
            elif word == "shut":
                sock.shutdown(socket.SHUT_WR)
            elif word == "close":
                sock.close()
                sock = None
            elif word == "mark":
                print("#" + arg, flush=True)
            elif word == "touch":
                open(arg, "a").close()
            else:
                print("#unknown step %s" % step, flush=True)
                return 4
    except TimeoutError:
        print("#timeout", flush=True)
        return 2
    finally:
        if sock is not None:
            sock.close()
    return 3 if lines.bad else 0


if __name__ == "__main__":
    sys.exit(main())
