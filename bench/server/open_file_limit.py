#!/usr/bin/python3
"""The program under an open-file limit with a crowd of idle connections on its chart
port: whether it keeps running, what CPU it uses while the crowd holds, and how soon a
page is served once the crowd is gone.

  open_file_limit.py PROGRAM LIMIT COUNT [PORT]

PROGRAM runs with --tray in a fresh home under `prlimit --nofile=LIMIT` (for example
256:256), on the X display that DISPLAY names and with no session bus. Once a page can
connect and its start-up has had 5 s to settle, COUNT connections are opened that send
nothing and are left open on this side. Over the next 7 s the program's CPU is read (all
its threads, and the busiest four: "main" is the main thread, the others go by their
names) and its open descriptors are counted every 50 ms (the peak is printed); then the
connections the program has closed by then are counted, the rest are closed here and,
100 ms later (at the instant they close the kernel's accept queue may still be full of
them, and a connection refused there is retried by the kernel only after 1 s), a page's
upgrade is tried until it gets its 101. Prints one line of figures."""
import errno
import json
import os
import pathlib
import resource
import socket
import subprocess
import sys
import tempfile
import time

CHART_ORIGIN = "https://chart.kestrova.com"


def upgrade(port, config):
    """True when a page's WebSocket upgrade, with the saved token, gets its 101."""
    try:
        token = json.loads(config.read_text())["token"]
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall((f"GET /v1?t={token} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                       "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       f"Sec-WebSocket-Version: 13\r\nOrigin: {CHART_ORIGIN}\r\n\r\n").encode())
            return s.recv(100).startswith(b"HTTP/1.1 101")
    except (OSError, ValueError, KeyError):
        return False


def closed_by_peer(s):
    """True when the other end has closed this connection."""
    try:
        return s.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError as e:  # not connected yet: its SYN still waits for room in the queue
        return e.errno != errno.ENOTCONN


def thread_ticks(pid):
    """Each thread's name and CPU ticks (user and system)."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            stat = open(f"/proc/{pid}/task/{tid}/stat").read()
        except OSError:
            continue
        name = "main" if tid == str(pid) else stat.split("(", 1)[1].rsplit(")", 1)[0]
        fields = stat.rsplit(")", 1)[1].split()
        out[tid] = (name, int(fields[11]) + int(fields[12]))
    return out


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    program, limit, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    port = int(sys.argv[4]) if len(sys.argv) == 5 else 28931
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # room for the crowd here

    root = pathlib.Path(tempfile.mkdtemp(prefix="open-file-limit-"))
    home, run = root / "home", root / "run"
    for folder in (home, run):
        folder.mkdir(mode=0o700)
    env = {"HOME": str(home), "XDG_RUNTIME_DIR": str(run), "DISPLAY": os.environ["DISPLAY"],
           "PATH": "/usr/bin:/bin", "NO_AT_BRIDGE": "1", "KR_BRIDGE_PORT": str(port),
           "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + str(root / "no-bus")}
    if "XAUTHORITY" in os.environ:  # xvfb-run's X server asks for its cookie
        env["XAUTHORITY"] = os.environ["XAUTHORITY"]
    # prlimit sets the limit and runs the program in its own process.
    proc = subprocess.Popen(["prlimit", "--nofile=" + limit, program, "--tray"], env=env,
                            stderr=open(root / "stderr.txt", "w"))
    config = home / ".local/share/Kestrova Bridge/config.json"
    try:
        while proc.poll() is None and not upgrade(port, config):
            time.sleep(0.05)
        if proc.poll() is None:
            time.sleep(5)
        if proc.poll() is not None:
            sys.exit("the program ended: " + (root / "stderr.txt").read_text())

        before, started = thread_ticks(proc.pid), time.monotonic()
        crowd = []
        for _ in range(count):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            crowd.append(s)
        peak = 0
        while time.monotonic() - started < 7:
            peak = max(peak, len(os.listdir(f"/proc/{proc.pid}/fd")))
            time.sleep(0.05)
        after, took = thread_ticks(proc.pid), time.monotonic() - started
        alive = proc.poll() is None
        tick = os.sysconf("SC_CLK_TCK")
        used = {tid: ticks - before.get(tid, (name, 0))[1] for tid, (name, ticks) in after.items()}
        total = sum(used.values()) / tick / took
        busiest = sorted(((ticks, after[tid][0]) for tid, ticks in used.items()), reverse=True)[:4]
        shed = sum(1 for s in crowd if closed_by_peer(s))

        for s in crowd:
            s.close()
        closed = time.monotonic()
        time.sleep(0.1)
        while not upgrade(port, config) and time.monotonic() - closed < 30:
            time.sleep(0.01)
        served = time.monotonic() - closed
        print(f"limit {limit}, crowd {count}: running {alive}, at most {peak} descriptors, "
              f"{shed} of the crowd closed by the program in 7 s, "
              f"CPU {100 * total:.1f} % of a core over those 7 s "
              f"(busiest: {', '.join(f'{n} {100 * t / tick / took:.1f} %' for t, n in busiest)}); "
              f"a page served {1000 * served:.0f} ms after the close; "
              f"running after: {proc.poll() is None}")
    finally:
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    main()
