#!/usr/bin/env python3
"""An HTTPS stand-in for the account service in tests, on 127.0.0.1.

Answers are scripted by files in --root: a request for /api/a/b is answered
from root/a_b.json, {"status": N, "type": "...", "body": "raw text",
"delay": seconds}; without such a file the answer is 200 with {"ok": true}.
Every request is appended to --log as one JSON line:
{"method", "path", "headers" (names lower-cased), "body"}.
The chosen port is printed on stdout once the server listens.
"""

import argparse
import json
import os
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else None
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body,
        }
        with self.server.log_lock:
            with open(self.server.log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")
        name = self.path.split("?")[0]
        if name.startswith("/api/"):
            name = name[len("/api/"):]
        script = os.path.join(self.server.root, name.replace("/", "_") + ".json")
        answer = {"status": 200, "type": "application/json", "body": '{"ok": true}'}
        if os.path.isfile(script):
            with open(script) as f:
                answer.update(json.load(f))
        if answer.get("delay"):
            time.sleep(float(answer["delay"]))
        data = answer["body"].encode()
        self.send_response(int(answer["status"]))
        self.send_header("Content-Type", answer["type"])
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = _answer
    do_POST = _answer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--log", required=True)
    args = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = args.root
    server.log_path = args.log
    server.log_lock = threading.Lock()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
