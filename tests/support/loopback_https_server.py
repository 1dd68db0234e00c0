#!/usr/bin/env python3
"""A small HTTPS server on 127.0.0.1 for the tests, in one of two ways.

--answers files: serves files from --root and can be told, per request, how
to misbehave through query parameters, so one server covers every download
case:

  ignore-range=1     answer 200 with the whole file even when a Range was sent
  force-206=1        answer 206 even without a Range header
  cr-start=N         put N as the start in Content-Range (206 answers)
  content-range=V    send V as the Content-Range value (206 answers)
  no-content-range=1 send no Content-Range at all (206 answers)
  status=N           answer status N with an empty body
  announce=N         send Content-Length N whatever the body is
  no-length=1        send no Content-Length (the body ends when the connection closes)
  chunked=1          send the body with Transfer-Encoding: chunked, no Content-Length
  extra=N            append N bytes after the file's content
  close-after=N      stop sending after N body bytes and close the connection
  redirect=URL       answer 302 with Location URL
  redirect-loop=1    answer 302 with Location pointing back at this very request
  rate=N             send at most N bytes per second (in 16 KiB pieces)

Each request is appended to --log as one JSON line: {"path", "range"}.

--answers scripted: a stand-in for a JSON service. A request for /api/a/b
(GET or POST) is answered from root/a_b.json, {"status": N, "type": "...",
"body": "raw text", "delay": seconds}; without such a file the answer is 200
with {"ok": true}. Each request is appended to --log as one JSON line:
{"method", "path", "headers" (names lower-cased), "body"}.

Either way the chosen port is printed on stdout as the first line once the
server listens.
"""

import argparse
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Quiet(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # keep the test output quiet
        pass

    def _log(self, entry):
        with self.server.log_lock:
            with open(self.server.log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")


class Files(Quiet):
    def do_GET(self):
        parsed = urllib.parse.urlsplit(self.path)
        query = {k: v[-1] for k, v in urllib.parse.parse_qs(parsed.query).items()}
        self._log({"path": parsed.path, "range": self.headers.get("Range")})

        if "redirect" in query or "redirect-loop" in query:
            self.send_response(302)
            self.send_header("Location", query.get("redirect", self.path))
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            return
        if "status" in query:
            self.send_response(int(query["status"]))
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            return

        name = urllib.parse.unquote(parsed.path).lstrip("/")
        full = os.path.realpath(os.path.join(self.server.root, name))
        if not full.startswith(self.server.root + os.sep) or not os.path.isfile(full):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            return
        size = os.path.getsize(full)

        start = 0
        rng = self.headers.get("Range")
        partial = False
        if rng and "ignore-range" not in query:
            if not rng.startswith("bytes=") or not rng.endswith("-"):
                self.send_response(400)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            start = int(rng[len("bytes="):-1])
            if start >= size:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
                return
            partial = True
        if "force-206" in query:
            partial = True

        body_len = size - start + int(query.get("extra", "0"))
        self.send_response(206 if partial else 200)
        if partial and "no-content-range" not in query:
            cr_start = int(query.get("cr-start", start))
            value = "bytes %d-%d/%d" % (cr_start, size - 1, size)
            self.send_header("Content-Range", query.get("content-range", value))
        chunked = "chunked" in query
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif "announce" in query:
            self.send_header("Content-Length", query["announce"])
        elif "no-length" not in query:
            self.send_header("Content-Length", str(body_len))
        self.send_header("Connection", "close")
        self.end_headers()

        limit = int(query["close-after"]) if "close-after" in query else None
        rate = int(query["rate"]) if "rate" in query else None
        piece = 16384 if rate else 1 << 20
        sent = 0
        try:
            with open(full, "rb") as f:
                f.seek(start)
                pending = b""
                extra = int(query.get("extra", "0"))
                while True:
                    chunk = f.read(piece)
                    if not chunk:
                        if extra:
                            chunk, extra = b"x" * min(extra, piece), max(0, extra - piece)
                        else:
                            break
                    if limit is not None:
                        chunk = chunk[: max(0, limit - sent)]
                        if not chunk:
                            break
                    if chunked:
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                    else:
                        self.wfile.write(chunk)
                    self.wfile.flush()
                    sent += len(chunk)
                    if rate:
                        time.sleep(len(chunk) / rate)
            if chunked and (limit is None or sent < limit):
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass
        self.close_connection = True


class Scripted(Quiet):
    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else None
        self._log({
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body,
        })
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
    ap.add_argument("--answers", choices=("files", "scripted"), required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()

    handler = Files if args.answers == "files" else Scripted
    server = ThreadingHTTPServer(("127.0.0.1", args.port), handler)
    server.daemon_threads = True
    server.root = os.path.realpath(args.root) if args.answers == "files" else args.root
    server.log_path = args.log
    server.log_lock = threading.Lock()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
