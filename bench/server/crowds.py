#!/usr/bin/python3
"""The program's chart port held by crowds of local connections without the page token:
how long a real page takes to connect and have its "hello" answered meanwhile, and how
many threads and descriptors the program holds.

  crowds.py PROGRAM CROWD LIMIT [KIND:COUNT ...]

PROGRAM runs with --tray in a fresh home under `prlimit --nofile=LIMIT` (for example
1024:1024), on the X display that DISPLAY names and with no session bus. CROWD is the
tests' connection_crowd (build/<preset>/tests/server/connection_crowd), whose kinds are
listed in tests/server/connection_crowd.cpp; without KIND:COUNT every crowd of the table
below runs. For each crowd: once every member has connected about twice, 40 pages in
turn open a connection, send the upgrade request with the right token as soon as it is
made, then {"op":"hello"} once the 101 has come, and time it until the reply (a page that
has none within 10 s counts as 10 s); meanwhile the program's threads and open
descriptors are read every 20 ms, and its CPU over the whole crowd (all its threads).
Prints a line per crowd: the pages' median, 95th percentile and worst time, the most
threads and descriptors seen, and the CPU in % of one core."""
import json
import os
import pathlib
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CHART_ORIGIN = "https://chart.kestrova.com"
CROWDS = ["silent:400", "silent:1000", "early-close:400", "half-closed:400", "reset:50",
          "split:400", "length-body:400", "chunked-body:400", "wrong-token:50", "dribble:300"]
PAGES = 40
PAGE_LIMIT = 10.0


def read_until(s, got, marker, started):
    """`got` and what comes after it, once `marker` is in it; None when the peer closes first.
    The socket's time-out runs to PAGE_LIMIT after `started`."""
    while marker not in got:
        s.settimeout(max(0.001, PAGE_LIMIT - (time.monotonic() - started)))
        more = s.recv(4096)
        if not more:
            return None
        got += more
    return got


def page_time(port, token):
    """Seconds from the connect to the hello reply; PAGE_LIMIT when none came in time."""
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=PAGE_LIMIT) as s:
            s.sendall((f"GET /v1?t={token} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                       "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       f"Sec-WebSocket-Version: 13\r\nOrigin: {CHART_ORIGIN}\r\n\r\n").encode())
            got = read_until(s, b"", b"\r\n\r\n", started)
            if got is None or not got.startswith(b"HTTP/1.1 101"):
                return PAGE_LIMIT
            hello = b'{"op":"hello","id":1}'
            mask = b"\x11\x22\x33\x44"
            s.sendall(bytes([0x81, 0x80 | len(hello)]) + mask +
                      bytes(b ^ mask[i % 4] for i, b in enumerate(hello)))
            if read_until(s, got.split(b"\r\n\r\n", 1)[1], b'"version"', started) is None:
                return PAGE_LIMIT
    except OSError:
        return PAGE_LIMIT
    return time.monotonic() - started


class Watch(threading.Thread):
    """The program's most threads and open descriptors, read every 20 ms."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.threads, self.descriptors, self.running = pid, 0, 0, True

    def run(self):
        while self.running:
            try:
                self.threads = max(self.threads, len(os.listdir(f"/proc/{self.pid}/task")))
                self.descriptors = max(self.descriptors, len(os.listdir(f"/proc/{self.pid}/fd")))
            except OSError:
                pass
            time.sleep(0.02)


def cpu_seconds(pid):
    """The process's CPU time so far, all its threads."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    program, crowd_tool, limit = sys.argv[1:4]
    crowds = sys.argv[4:] or CROWDS
    port = 28932
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    root = pathlib.Path(tempfile.mkdtemp(prefix="crowds-"))
    home, run = root / "home", root / "run"
    for folder in (home, run):
        folder.mkdir(mode=0o700)
    env = {"HOME": str(home), "XDG_RUNTIME_DIR": str(run), "DISPLAY": os.environ["DISPLAY"],
           "PATH": "/usr/bin:/bin", "NO_AT_BRIDGE": "1", "KR_BRIDGE_PORT": str(port),
           "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + str(root / "no-bus")}
    if "XAUTHORITY" in os.environ:
        env["XAUTHORITY"] = os.environ["XAUTHORITY"]
    proc = subprocess.Popen(["prlimit", "--nofile=" + limit, program, "--tray"], env=env,
                            stderr=open(root / "stderr.txt", "w"))
    config = home / ".local/share/Kestrova Bridge/config.json"
    try:
        token = None
        while proc.poll() is None and token is None:
            try:
                token = json.loads(config.read_text())["token"]
            except (OSError, ValueError, KeyError):
                time.sleep(0.05)
        while proc.poll() is None and page_time(port, token) >= PAGE_LIMIT:
            time.sleep(0.05)
        if proc.poll() is not None:
            sys.exit("the program ended: " + (root / "stderr.txt").read_text())
        time.sleep(2)
        print(f"limit {limit}; at rest: {len(os.listdir(f'/proc/{proc.pid}/task'))} threads, "
              f"{len(os.listdir(f'/proc/{proc.pid}/fd'))} descriptors", flush=True)

        for spec in crowds:
            kind, count = spec.split(":")
            crowd = subprocess.Popen([crowd_tool, str(port), count, kind], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
            crowd.stdout.readline()  # ready
            watch = Watch(proc.pid)
            watch.start()
            cpu, started = cpu_seconds(proc.pid), time.monotonic()
            while True:
                crowd.stdin.write("stats\n")
                crowd.stdin.flush()
                if int(crowd.stdout.readline().split()[0]) >= 2 * int(count):
                    break
                time.sleep(0.05)
            times = sorted(page_time(port, token) for _ in range(PAGES))
            cpu = (cpu_seconds(proc.pid) - cpu) / (time.monotonic() - started)
            watch.running = False
            watch.join()
            crowd.stdin.close()
            crowd.wait()
            p95 = times[int(0.95 * len(times)) - 1]
            print(f"{kind} {count}: page p50 {1000 * statistics.median(times):.1f} ms, "
                  f"p95 {1000 * p95:.1f} ms, worst {1000 * times[-1]:.1f} ms; "
                  f"at most {watch.threads} threads, {watch.descriptors} descriptors; "
                  f"CPU {100 * cpu:.0f} % of a core; running {proc.poll() is None}", flush=True)
            time.sleep(1)  # the crowd's last connections leave
    finally:
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    main()
