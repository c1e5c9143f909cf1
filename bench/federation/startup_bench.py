#!/usr/bin/env python3
"""Start-up time of `serve` against many backends.

For each count, a fresh SQLite database gets that many backends, all served by
one local fake upstream whose discovery documents answer after a fixed delay
(5 ms by default); `serve` is started and timed until it logs "Application
successfully started", then stopped with SIGINT. Prints one line per count
with the wall time, the peak resident set of `serve` and the load average.

    bench/federation/startup_bench.py [--binary build/release/hearthbraidgate]
        [--counts 1,1000,10000] [--delay-ms 5] [--startup strict|tolerant]
"""

import argparse
import os
import pathlib
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = pathlib.Path(__file__).resolve().parents[2]


class Upstream(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 1024

    def __init__(self, delay):
        self.delay = delay
        super().__init__(("127.0.0.1", 0), Handler)
        self.base = "http://127.0.0.1:%d" % self.server_address[1]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and the body go out in two writes: without this, Nagle's
    # algorithm and the client's delayed acknowledgement add tens of
    # milliseconds to every answer.
    disable_nagle_algorithm = True

    def do_GET(self):
        suffix = "/.well-known/openid-configuration"
        if not self.path.endswith(suffix):
            self.send_error(404)
            return
        time.sleep(self.server.delay)
        issuer = self.server.base + self.path[: -len(suffix)]
        body = ('{"issuer":"%s","authorization_endpoint":"%s/auth","token_endpoint":"%s/token"}'
                % (issuer, issuer, issuer)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def peak_rss_kib(pid):
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def run(binary, count, upstream, startup):
    work = pathlib.Path(tempfile.mkdtemp(prefix="hbg-startup-bench-"))
    try:
        shutil.copytree(ROOT / "migrations", work / "migrations")
        db = work / "hbg.db"
        env = {
            "PATH": os.environ.get("PATH", ""),
            "STORAGE_TYPE": "sqlite",
            "STORAGE_PATH": str(db),
            "HEARTHBRAIDGATE_STATICDIR": str(ROOT) + "/",
            "HEARTHBRAIDGATE_CRYPTO_KEY": "00" * 32,
            "SERVER_HOST": "127.0.0.1",
            "SERVER_PORT": str(free_port()),
            "LOG_LEVEL": "info",
            "BACKENDS_STARTUP": startup,
        }
        subprocess.run([binary, "db", "migrate"], cwd=work, env=env, check=True, capture_output=True)
        con = sqlite3.connect(db)
        con.executemany("INSERT INTO backend VALUES (?, ?, ?, 'cid', 'secret', '')",
                        ((str(uuid.uuid4()), "b%d" % i, "%s/b%d" % (upstream.base, i)) for i in range(count)))
        con.commit()
        con.close()

        started = time.monotonic()
        proc = subprocess.Popen([binary, "serve"], cwd=work, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        took = None
        rss = 0
        for line in proc.stdout:
            rss = max(rss, peak_rss_kib(proc.pid))
            if "Application successfully started" in line:
                took = time.monotonic() - started
                break
        rss = max(rss, peak_rss_kib(proc.pid))
        proc.send_signal(signal.SIGINT)
        try:
            proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
        if took is None:
            sys.exit("serve did not start with %d backends (status %s)" % (count, proc.returncode))
        return took, rss
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=str(ROOT / "build/release/hearthbraidgate"))
    parser.add_argument("--counts", default="1,1000,10000")
    parser.add_argument("--delay-ms", type=float, default=5)
    parser.add_argument("--startup", default="strict", choices=["strict", "tolerant"])
    args = parser.parse_args()

    upstream = Upstream(args.delay_ms / 1000)
    threading.Thread(target=upstream.serve_forever, daemon=True).start()
    print("backends  start-up   peak RSS   load average (1/5/15 min)")
    for count in (int(c) for c in args.counts.split(",")):
        took, rss = run(args.binary, count, upstream, args.startup)
        load = "%.1f %.1f %.1f" % os.getloadavg()
        print("%8d  %7.3f s  %6.1f MiB  %s" % (count, took, rss / 1024, load), flush=True)
    upstream.shutdown()


if __name__ == "__main__":
    main()
