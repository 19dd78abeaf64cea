"""A recording relay in front of a running orbrandd, so a test can read what a client sent the real
daemon: it listens on a Unix socket of its own, passes every connection through to the daemon's
socket unchanged in both directions, and appends each line a client sent to the log, as is.

Arguments:
  --target PATH   the daemon's socket
  --listen PATH   the socket to listen on; printed as the first line of standard output
  --log FILE      the client lines, one per line, in the order they passed
"""

import argparse
import os
import socket
import sys
import threading

log_lock = threading.Lock()


def pump(source, sink, log):
    pending = b""
    try:
        while True:
            chunk = source.recv(65536)
            if not chunk:
                break
            sink.sendall(chunk)
            if log is not None:
                pending += chunk
                *lines, pending = pending.split(b"\n")
                if lines:
                    with log_lock:
                        for line in lines:
                            log.write(line + b"\n")
                        log.flush()
    except OSError:
        pass
    finally:
        # Each side's end goes through to the other.
        for end in (sink, source):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(client, target, log):
    daemon = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        daemon.connect(target)
    except OSError as error:
        print("relay: cannot reach %s: %s" % (target, error), file=sys.stderr)
        client.close()
        daemon.close()
        return
    back = threading.Thread(target=pump, args=(daemon, client, None), daemon=True)
    back.start()
    pump(client, daemon, log)
    back.join()
    client.close()
    daemon.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", required=True)
    parser.add_argument("--listen", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    listen_path = os.path.abspath(args.listen)
    if os.path.exists(listen_path):
        os.unlink(listen_path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(listen_path)
    server.listen(16)
    log = open(args.log, "ab")
    print(listen_path, flush=True)
    while True:
        client, _ = server.accept()
        threading.Thread(target=serve, args=(client, args.target, log), daemon=True).start()


if __name__ == "__main__":
    main()
