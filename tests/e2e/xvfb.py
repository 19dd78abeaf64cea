#!/usr/bin/python3
"""Runs a command under a virtual display of its own: xvfb.py <screen> <command...>.

Xvfb picks a free display number itself (-displayfd) and says it once it accepts connections, so
two runs started at the same moment (several build folders testing at once) never share or steal
a display, which picking a number by looking at lock files cannot promise. Access takes a fresh
cookie, as with xvfb-run. The server does not reset when its last client leaves (-noreset): a
scenario's clients come and go (xdotool, import, xclip), and a reset drops a client that is still
connecting and reads the cookie file again. Exits with the command's status; the server is stopped
and reaped. When the command fails, the server's own log and whether it was still running go to
standard error."""

import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile

XVFB = "/usr/bin/Xvfb"
XAUTH = "/usr/bin/xauth"


def add_cookie(auth_file, display, cookie):
    subprocess.run([XAUTH, "-q", "-f", auth_file, "add", display, ".", cookie], check=True,
                   stdout=subprocess.DEVNULL)


def report_server(folder, number, state):
    sys.stderr.write(f"xvfb.py: the server of display :{number} was {state} when the command failed\n")
    try:
        with open(os.path.join(folder, "xvfb.log"), encoding="utf-8", errors="replace") as log:
            lines = log.readlines()
    except OSError:
        return
    sys.stderr.write("---- xvfb.log\n" + "".join(lines[-40:]))


def main():
    if len(sys.argv) < 3:
        print("usage: xvfb.py <screen, e.g. 1440x900x24> <command...>", file=sys.stderr)
        return 2
    screen, command = sys.argv[1], sys.argv[2:]
    folder = tempfile.mkdtemp(prefix="orbrand-xvfb.")
    server = None
    try:
        auth_file = os.path.join(folder, "Xauthority")
        cookie = secrets.token_hex(16)
        os.close(os.open(auth_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
        # The server takes every cookie of its file whatever display the entry names; the
        # entry for the real number is added once the server has told it.
        add_cookie(auth_file, ":0", cookie)
        read_end, write_end = os.pipe()
        server = subprocess.Popen(
            [XVFB, "-displayfd", str(write_end), "-screen", "0", screen, "-nolisten", "tcp",
             "-noreset", "-auth", auth_file],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(folder, "xvfb.log"), "wb"))
        os.close(write_end)
        answer = b""
        with os.fdopen(read_end, "rb") as reader:
            while not answer.endswith(b"\n"):
                piece = reader.read(16)
                if not piece:
                    break
                answer += piece
        number = answer.strip().decode("ascii", "replace")
        if not number.isdigit():
            with open(os.path.join(folder, "xvfb.log"), encoding="utf-8", errors="replace") as log:
                sys.stderr.write(log.read())
            print("xvfb.py: Xvfb did not start", file=sys.stderr)
            return 1
        add_cookie(auth_file, ":" + number, cookie)
        env = dict(os.environ, DISPLAY=":" + number, XAUTHORITY=auth_file)
        child = subprocess.Popen(command, env=env)

        def forward(signum, _frame):
            child.send_signal(signum)

        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(signum, forward)
        status = child.wait()
        if status != 0:
            ended = server.poll()
            report_server(folder, number, "running" if ended is None else f"ended with status {ended}")
        return status
    finally:
        if server is not None:
            server.terminate()
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    status = main()
    sys.exit(128 - status if status < 0 else status)
