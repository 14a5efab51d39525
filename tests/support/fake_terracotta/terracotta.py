#!/usr/bin/env python3
"""A stand-in for Terracotta's daemon in tests.

Started with "--daemon", like the real one it locks $HOME/terracotta/
terracotta.lock, writes its HTTP port there as two big-endian bytes, and
answers "/meta", "/state/", "/state/scanning", "/state/guesting" and
"/state/ide" on 127.0.0.1. What it answers comes from the scenario in
$HOME/terracotta-fake.json:

  fault      one changed behaviour (see FAULTS below), or absent
  version    what "/meta" reports as "version" (default "0.4.2")
  host       the states "/state/" reports after "/state/scanning", one per
             poll, the last one repeated
  guest      the same after "/state/guesting"
  game_port  a guest's forwarded port leads here (the host's game)
  forward_port  where the guest's entrance listens (default: any free port)
  foreign_port  the port written by the "foreign-port" fault

A state may be {"silent": true}: that poll is answered after 3 seconds.
"{forward}" in a state's "url" becomes the entrance's port. Every request
is logged, one line of path and query each, to $HOME/terracotta-fake.log.
"""

import fcntl
import http.server
import json
import os
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

FAULTS = {
    "exit",          # exits at once, before publishing a port
    "no-port",       # never writes its port
    "foreign-port",  # writes `foreign_port`, where another program listens
    "three-bytes",   # the lock file holds three bytes
    "link",          # the lock file is replaced by a link to a file with the port
    "meta-late",     # "/meta" fails three times before it answers
    "busy",          # already "host-ok" when it starts
    "leave-child",   # starts a child in its group and exits on "/state/scanning"
    "hang-idle",     # "/state/ide" is never answered
}

home = os.environ["HOME"]
scenario_path = os.path.join(home, "terracotta-fake.json")
scenario = {}
if os.path.exists(scenario_path):
    with open(scenario_path) as f:
        scenario = json.load(f)
fault = scenario.get("fault", "")
assert fault == "" or fault in FAULTS, fault
log = open(os.path.join(home, "terracotta-fake.log"), "a", buffering=1)
lock = threading.Lock()
state = {"state": "waiting"}
script = []
meta_failures = 3 if fault == "meta-late" else 0


def forwarder():
    """The guest's entrance: each connection is piped to the host's game."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", scenario.get("forward_port", 0)))
    listener.listen()

    def pipe(a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                b.sendall(data)
            b.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def accept():
        while True:
            client, _ = listener.accept()
            try:
                game = socket.create_connection(("127.0.0.1", scenario["game_port"]), timeout=5)
            except (OSError, KeyError):
                client.close()
                continue
            threading.Thread(target=pipe, args=(client, game), daemon=True).start()
            threading.Thread(target=pipe, args=(game, client), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return listener.getsockname()[1]


forward = None


def next_state():
    """The next scripted state, the last one repeated."""
    global state
    with lock:
        if script:
            state = script.pop(0) if len(script) > 1 else script[0]
        shown = dict(state)
    if "url" in shown and isinstance(shown["url"], str):
        shown["url"] = shown["url"].replace("{forward}", str(forward))
    return shown


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, value, status=200):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        global meta_failures, state, script, forward
        url = urllib.parse.urlsplit(self.path)
        log.write(self.path + "\n")
        if url.path == "/meta":
            if meta_failures > 0:
                meta_failures -= 1
                return self.answer({"error": "starting"}, 503)
            return self.answer({"version": scenario.get("version", "0.4.2"),
                                "easytier_version": "v2.5.0-terracotta.2"})
        if url.path == "/state/":
            shown = next_state()
            if shown.get("silent"):
                time.sleep(3)
            return self.answer(shown)
        if url.path == "/state/scanning":
            if fault == "leave-child":
                os._exit(0)
            with lock:
                script = list(scenario.get("host", [{"state": "host-ok", "room": "U/0000-0000-0000-0000"}]))
            return self.answer(None)
        if url.path == "/state/guesting":
            if forward is None:
                forward = forwarder()
            with lock:
                script = list(scenario.get("guest", [{"state": "guest-ok", "url": "127.0.0.1:{forward}"}]))
            return self.answer(None)
        if url.path == "/state/ide":
            if fault == "hang-idle":
                time.sleep(30)
            with lock:
                script = []
                state = {"state": "waiting"}
            return self.answer(None)
        self.answer({"error": "no such path"}, 404)


def main():
    if sys.argv[1:] != ["--daemon"]:
        sys.exit(2)
    if fault == "exit":
        sys.exit(3)
    global state
    if fault == "busy":
        state = {"state": "host-ok", "room": "U/0000-0000-0000-0000"}
    if fault == "leave-child":
        child = subprocess.Popen(["sleep", "60"])
        with open(os.path.join(home, "terracotta-fake.child"), "w") as f:
            f.write(str(child.pid))
    folder = os.path.join(home, "terracotta")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "terracotta.lock")
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    port = server.server_address[1]
    if fault == "foreign-port":
        port = scenario["foreign_port"]
    if fault == "three-bytes":
        os.write(fd, b"\x00\x01\x02")
    elif fault == "link":
        target = os.path.join(folder, "port")
        with open(target, "wb") as f:
            f.write(port.to_bytes(2, "big"))
        os.unlink(path)
        os.symlink(target, path)
    elif fault != "no-port":
        os.ftruncate(fd, 0)
        os.pwrite(fd, port.to_bytes(2, "big"), 0)
    with open(os.path.join(home, "terracotta-fake.pid"), "w") as f:
        f.write(str(os.getpid()))
    server.serve_forever()


main()
