# Hostile local clients against the MCP server at 127.0.0.1:PORT, all at once, for SECONDS:
#   idle     connections that send nothing (opened again whenever the server closes one)
#   trickle  connections that send one byte of an endless head each second (likewise)
#   big      clients with a wrong token, each sending an 8 MiB body, over and over
#   curl     curl uploading 8 MiB with a wrong token, over and over
# READY_FILE is written once every idle and trickling connection is open. At the end one JSON
# object of counts goes to standard output.
#
#   attack.py PORT SECONDS READY_FILE WORK_DIR IDLE TRICKLE BIG CURL

import json
import os
import resource
import selectors
import socket
import subprocess
import sys
import threading
import time

port = int(sys.argv[1])
seconds = float(sys.argv[2])
ready_file = sys.argv[3]
work_dir = sys.argv[4]
idle_count, trickle_count, big_count, curl_count = (int(x) for x in sys.argv[5:9])

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

end = time.monotonic() + seconds
stats = {"idle_opened": 0, "trickle_opened": 0, "connect_errors": 0, "big_sent": 0, "big_refused": 0,
         "curl_runs": 0, "curl_401": 0, "curl_slowest_s": 0.0}
lock = threading.Lock()


def count(key, n=1):
    with lock:
        stats[key] += n


def slow_clients(opened):
    sel = selectors.DefaultSelector()

    def open_one(kind):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError:
            count("connect_errors")
            return
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, kind)
        count(kind + "_opened")

    for _ in range(idle_count):
        open_one("idle")
    for _ in range(trickle_count):
        open_one("trickle")
    opened.set()
    endless = b"POST /mcp HTTP/1.1\r\n" + b"X-Slow: yes\r\n" * 100000
    sent = 0
    next_byte = time.monotonic() + 1
    while time.monotonic() < end:
        for key, _ in sel.select(timeout=0.2):
            s, kind = key.fileobj, key.data
            try:
                if s.recv(65536):
                    continue
            except BlockingIOError:
                continue
            except OSError:
                pass
            sel.unregister(s)
            s.close()
            if time.monotonic() < end:
                open_one(kind)
        if time.monotonic() >= next_byte:
            next_byte += 1
            for key in list(sel.get_map().values()):
                if key.data == "trickle":
                    try:
                        key.fileobj.send(endless[sent % len(endless):][:1])
                    except OSError:
                        pass
            sent += 1
    for key in list(sel.get_map().values()):
        key.fileobj.close()


body = b"x" * (8 << 20)
head = (b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer wrong\r\n"
        b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body))


def big_sender():
    while time.monotonic() < end:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError:
            count("connect_errors")
            time.sleep(0.05)
            continue
        try:
            s.sendall(head)
            s.sendall(body)
        except OSError:
            pass
        count("big_sent")
        try:
            if s.recv(4096).startswith(b"HTTP/1.1 401 "):
                count("big_refused")
        except OSError:
            pass
        s.close()


upload = os.path.join(work_dir, "upload.json")
with open(upload, "wb") as f:
    f.write(body)


def curl_loop():
    while time.monotonic() < end:
        began = time.monotonic()
        done = subprocess.run(
            ["/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60",
             "-H", "Authorization: Bearer wrong", "-H", "Content-Type: application/json",
             "--data-binary", "@" + upload, "http://127.0.0.1:%d/mcp" % port],
            capture_output=True, text=True)
        took = time.monotonic() - began
        with lock:
            stats["curl_runs"] += 1
            stats["curl_401"] += done.stdout == "401"
            stats["curl_slowest_s"] = max(stats["curl_slowest_s"], round(took, 3))


opened = threading.Event()
threads = [threading.Thread(target=slow_clients, args=(opened,))]
threads += [threading.Thread(target=big_sender) for _ in range(big_count)]
threads += [threading.Thread(target=curl_loop) for _ in range(curl_count)]
threads[0].start()
opened.wait(120)
for t in threads[1:]:
    t.start()
with open(ready_file, "w") as f:
    f.write("ready\n")
for t in threads:
    t.join()
os.remove(upload)
print(json.dumps(stats))
