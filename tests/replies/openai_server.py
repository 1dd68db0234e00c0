#!/usr/bin/python3
"""A scripted OpenAI-compatible server on 127.0.0.1, for the faults a real
model server will not produce on demand.

    openai_server.py SCRIPT [CERT KEY]

It listens on an ephemeral port (https with CERT and KEY) and writes the port
and a line feed to descriptor 3. SCRIPT is read afresh on every request: a
JSON object with "key" (the bearer key it wants; none: any), "models" (the
ids /v1/models lists) and "replies", answered in turn by
/v1/chat/completions, the last one repeating. A reply is {"status": N,
"content": TEXT, "finish_reason": WORD, "delay": SECONDS} or {"status": N,
"raw": TEXT}. Every request is appended as a JSON line {"path", "auth",
"body"} to SCRIPT + ".requests", every accepted connection as a line to
SCRIPT + ".connections".
"""
import http.server
import json
import os
import ssl
import sys
import threading
import time

script_path = sys.argv[1]
answered = 0
lock = threading.Lock()


def script():
    with open(script_path) as f:
        return json.load(f)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        with lock, open(script_path + ".connections", "a") as log:
            log.write("connection\n")

    def answer(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def record(self, body):
        with lock, open(script_path + ".requests", "a") as log:
            log.write(json.dumps({"path": self.path,
                                  "auth": self.headers.get("Authorization"),
                                  "body": body}) + "\n")

    def authorised(self, wanted):
        key = wanted.get("key")
        return key is None or self.headers.get("Authorization") == "Bearer " + key

    def do_GET(self):
        self.record(None)
        wanted = script()
        if self.path != "/v1/models":
            return self.answer(404, "{}")
        if not self.authorised(wanted):
            return self.answer(401, '{"error":"unauthorised"}')
        ids = wanted.get("models", [])
        self.answer(200, json.dumps({"object": "list",
                                     "data": [{"id": i, "object": "model"} for i in ids]}))

    def do_POST(self):
        global answered
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        self.record(json.loads(body) if body else None)
        wanted = script()
        if self.path != "/v1/chat/completions":
            return self.answer(404, "{}")
        if not self.authorised(wanted):
            return self.answer(401, '{"error":"unauthorised"}')
        replies = wanted["replies"]
        with lock:
            reply = replies[min(answered, len(replies) - 1)]
            answered += 1
        time.sleep(reply.get("delay", 0))
        if "raw" in reply:
            return self.answer(reply.get("status", 200), reply["raw"])
        choice = {"index": 0, "finish_reason": reply.get("finish_reason", "stop"),
                  "message": {"role": "assistant", "content": reply.get("content", "")}}
        self.answer(reply.get("status", 200), json.dumps({"choices": [choice]}))


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
os.write(3, (str(server.server_address[1]) + "\n").encode())
os.close(3)
server.serve_forever()
