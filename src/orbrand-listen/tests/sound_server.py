# Runs orbrand-listen against a PulseAudio of its own, started in a private runtime folder, and
# prints what happened as one JSON object: {"lines", "problems", "status", ...}, or {"skip": why}
# when no server starts here. Every child (the server first of all) is killed and reaped by its
# process id however this script ends, and is killed by the kernel should the script be killed.
#
# Usage: sound_server.py HELPER RECORDING CASE, where CASE is one of
#   dictate      the recording, padded with a second of silence at each end, is played into the
#                null sink whose monitor is the default source; standard input stays open
#   stop-line    nothing is played; the helper is stopped and continued, then sent "stop"
#   no-source    the server has no capture source at all
#   server-gone  the server is killed while the helper listens
#   for-app      the helper is not started here: the server's address is printed as one JSON line
#                {"pulse_server": ...}, the recording is played (padded as for dictate) as soon as
#                something records from the default source, and the script ends when its standard
#                input does; HELPER is not used

import ctypes
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

helper, recording, case = sys.argv[1], sys.argv[2], sys.argv[3]
children = []
libc = ctypes.CDLL(None, use_errno=True)


def die_with_this_script():
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def start(argv, env, **options):
    child = subprocess.Popen(argv, env=env, preexec_fn=die_with_this_script, **options)
    children.append(child)
    return child


def end(child):
    if child.poll() is None:
        try:
            os.kill(child.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    try:
        child.wait(timeout=30)
    except subprocess.TimeoutExpired:
        pass


def wait_until(check, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        result = check()
        if result:
            return result
        time.sleep(0.05)
    return None


def read_to_end(child, limit):
    """What the child writes until it closes its output, or None when it has not by the limit."""
    out = b""
    deadline = time.monotonic() + limit
    fd = child.stdout.fileno()
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                return out
            out += chunk
    return None


def on_signal(number, frame):
    raise SystemExit(128 + number)


signal.signal(signal.SIGTERM, on_signal)
signal.signal(signal.SIGHUP, on_signal)

folder = tempfile.mkdtemp(prefix="orbrand-listen-")
report = {}
try:
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "PULSE_SERVER", "PULSE_SOURCE", "PULSE_SINK")}
    env.update(HOME=folder, XDG_RUNTIME_DIR=folder, XDG_CONFIG_HOME=folder + "/config",
               DBUS_SESSION_BUS_ADDRESS="unix:path=" + folder + "/no-bus", LC_ALL="C")
    client = dict(env, PULSE_SERVER="unix:" + folder + "/pulse/native")

    modules = ["--load=module-native-protocol-unix"]
    if case != "no-source":
        modules.append("--load=module-null-sink sink_name=v")
    server_log = open(os.path.join(folder, "server.log"), "wb")
    server = start(["/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1"] + modules,
                   env, stdin=subprocess.DEVNULL, stdout=server_log, stderr=server_log)

    def pactl(*args):
        return subprocess.run(["/usr/bin/pactl"] + list(args), env=client, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=30)

    def server_answers():
        return server.poll() is None and pactl("info").returncode == 0

    if not wait_until(server_answers, 30):
        end(server)
        with open(os.path.join(folder, "server.log"), "rb") as log:
            report = {"skip": "no PulseAudio server could start here: " + log.read().decode(errors="replace")[-2000:]}
        raise SystemExit(0)
    if case != "no-source":
        pactl("set-sink-volume", "v", "100%")
        pactl("set-default-source", "v.monitor")

    helper_err = open(os.path.join(folder, "helper.err"), "wb")

    def recording_stream():
        out = pactl("list", "short", "source-outputs")
        return out.returncode == 0 and out.stdout.strip() != b""

    def play_padded():
        padded = os.path.join(folder, "padded.raw")
        raw = ["-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1"]
        subprocess.run(["/usr/bin/sox"] + raw + [recording] + raw + [padded, "pad", "1", "1"], check=True,
                       timeout=60, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=helper_err)
        player = start(["/usr/bin/pacat", "--playback", "-d", "v", "--format=s16le", "--rate=16000",
                        "--channels=1", padded], client, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=helper_err)
        player.wait(timeout=60)

    if case == "for-app":
        print(json.dumps({"pulse_server": client["PULSE_SERVER"]}), flush=True)
        if wait_until(recording_stream, 120):
            play_padded()
            report["played"] = True
        else:
            report["problems"] = ["nothing recorded from the default source"]
        sys.stdin.read()
        raise SystemExit(0)

    listening = start([helper, "en-US"], client, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=helper_err)

    def helper_ended():
        return listening.poll() is not None

    if case != "no-source":
        # Loading the model takes a while on a busy machine; the stream appears after it.
        if not wait_until(lambda: recording_stream() or helper_ended(), 120):
            report["problems"] = ["the helper never opened a recording stream"]
        elif helper_ended():
            report["problems"] = ["the helper ended before it listened"]

    if case == "dictate":
        play_padded()
        report["played_at"] = time.monotonic()
    elif case == "stop-line":
        os.kill(listening.pid, signal.SIGSTOP)
        time.sleep(0.3)
        os.kill(listening.pid, signal.SIGCONT)
        time.sleep(0.3)
        listening.stdin.write(b"stop\n")
        listening.stdin.flush()
    elif case == "server-gone":
        end(server)

    # Standard input stays open: only the helper's own rules may end it here.
    out = read_to_end(listening, 60)
    if out is None:
        report.setdefault("problems", []).append("the helper did not end")
        end(listening)
        out = b""
    listening.wait(timeout=60)
    report["ended_at"] = time.monotonic()
    if "played_at" in report:
        report["after_playing"] = report["ended_at"] - report.pop("played_at")
    report["status"] = listening.returncode
    text = out.decode("utf-8")
    problems = report.setdefault("problems", [])
    if text and not text.endswith("\n"):
        problems.append("the output does not end in a line feed")
    report["lines"] = text.splitlines()
    for line in report["lines"]:
        try:
            value = json.loads(line)
        except ValueError:
            problems.append("not JSON: %r" % line)
            continue
        if not (isinstance(value, dict) and len(value) == 1 and list(value)[0] in ("partial", "final", "error")
                and isinstance(list(value.values())[0], str)):
            problems.append("not one text under partial, final or error: %r" % line)
    with open(os.path.join(folder, "helper.err"), "rb") as err:
        report["stderr"] = err.read().decode(errors="replace")[-2000:]
finally:
    for child in reversed(children):
        end(child)
    shutil.rmtree(folder, ignore_errors=True)
    print(json.dumps(report))
