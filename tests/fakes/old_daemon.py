"""A stand-in for an orbrandd that already serves a home folder, for the hand-over tests.

Takes the exclusive lock on the lock file (BSD flock), binds the Unix socket, prints "ready" on
standard output and answers every `hello` request line as told:

    --reply hello   a hello reply carrying --version as the daemon's version
    --reply error   an error reply
    --reply silent  nothing at all
    --reply stop    nothing: at its first connection it lets go of the lock, removes its socket
                    and ends, as a daemon does that was stopping already

Each terminate signal is noted as a line "TERM" in --signals. With --on-term exit it then removes
its socket and ends, as a daemon that stops in order does; with --on-term ignore it goes on.
"""

import argparse
import fcntl
import json
import os
import signal
import socket
import sys
import threading


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--lock", required=True)
    parser.add_argument("--version", default="0.37.9")
    parser.add_argument("--reply", choices=["hello", "error", "silent", "stop"], default="hello")
    parser.add_argument("--on-term", choices=["exit", "ignore"], default="exit")
    parser.add_argument("--signals", required=True)
    args = parser.parse_args()

    lock = open(args.lock, "a")
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def terminated(number, frame):
        with open(args.signals, "a") as noted:
            noted.write("TERM\n")
        if args.on_term == "exit":
            try:
                os.unlink(args.socket)
            except OSError:
                pass
            os._exit(0)

    signal.signal(signal.SIGTERM, terminated)

    if os.path.exists(args.socket):
        os.unlink(args.socket)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(args.socket)
    server.listen(16)
    print("ready", flush=True)

    def serve(client):
        with client, client.makefile("rb") as lines:
            for line in lines:
                try:
                    request = json.loads(line)
                except ValueError:
                    continue
                if request.get("method") != "hello" or args.reply == "silent":
                    continue
                if args.reply == "hello":
                    reply = {"kind": "reply", "id": request.get("id"),
                             "result": {"type": "hello", "data": {"version": 1, "daemon_version": args.version}}}
                else:
                    reply = {"kind": "reply", "id": request.get("id"), "error": "busy"}
                client.sendall((json.dumps(reply, separators=(",", ":")) + "\n").encode())

    while True:
        client, _ = server.accept()
        if args.reply == "stop":
            fcntl.flock(lock, fcntl.LOCK_UN)
            os.unlink(args.socket)
            os._exit(0)
        threading.Thread(target=serve, args=(client,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
