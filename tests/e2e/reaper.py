#!/usr/bin/python3
"""Runs a command as the nearest subreaper of everything it starts, so that programs which
detach themselves (a daemon started by a double fork) come back to this process when their
parents end. When the command ends, whatever of its tree is left is terminated (then killed)
and every process is reaped. Exits with the command's status."""

import ctypes
import os
import signal
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def children():
    found = []
    me = os.getpid()
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", encoding="utf-8", errors="replace") as stat:
                text = stat.read()
        except OSError:
            continue
        fields = text[text.rfind(")") + 2:].split()
        if int(fields[1]) == me:
            found.append(int(name))
    return found


def reap_all():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def main():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print("reaper: cannot become a subreaper", file=sys.stderr)
        return 1
    command = os.fork()
    if command == 0:
        os.execv(sys.argv[1], sys.argv[1:])
    status = 1
    while True:
        pid, wait_status = os.waitpid(-1, 0)
        if pid == command:
            status = os.waitstatus_to_exitcode(wait_status)
            break
    # What is left of the tree: asked to end, then ended, within a few seconds.
    for sig, grace in ((signal.SIGTERM, 3.0), (signal.SIGKILL, 30.0)):
        deadline = time.monotonic() + grace
        for pid in children():
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        while time.monotonic() < deadline:
            reap_all()
            if not children():
                break
            time.sleep(0.05)
    reap_all()
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
