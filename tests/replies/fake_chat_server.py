#!/usr/bin/python3
"""A stand-in for llama-server's chat endpoint, for the faults a real server
will not produce on demand.

It takes llama-server's arguments and answers /health and /v1/models (the
latter only with the bearer key from --api-key-file) as the real one does. The
"model file" given with -m is the script: a JSON object whose "replies" list
is answered in turn by /v1/chat/completions, the last one repeating. Each
reply is {"status": N, "content": TEXT, "finish_reason": WORD} or
{"status": N, "raw": TEXT}. Every request body received is appended, one JSON
line each, to the model file's path + ".requests".
"""
import http.server
import json
import sys


def argument(name):
    args = sys.argv[1:]
    return args[args.index(name) + 1]


model = argument("-m")
port = int(argument("--port"))
with open(argument("--api-key-file")) as f:
    key = f.read().strip()
with open(model) as f:
    script = json.load(f)["replies"]
answered = 0


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def authorised(self):
        return self.headers.get("Authorization") == "Bearer " + key

    def do_GET(self):
        if self.path == "/health":
            return self.answer(200, '{"status":"ok"}')
        if self.path == "/v1/models":
            if not self.authorised():
                return self.answer(401, '{"error":"unauthorised"}')
            return self.answer(200, json.dumps({"data": [{"id": model}]}))
        self.answer(404, "{}")

    def do_POST(self):
        global answered
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path != "/v1/chat/completions" or not self.authorised():
            return self.answer(401, "{}")
        with open(model + ".requests", "a") as log:
            log.write(body.decode() + "\n")
        reply = script[min(answered, len(script) - 1)]
        answered += 1
        if "raw" in reply:
            return self.answer(reply.get("status", 200), reply["raw"])
        choice = {"index": 0, "finish_reason": reply.get("finish_reason", "stop"),
                  "message": {"role": "assistant", "content": reply.get("content", "")}}
        self.answer(reply.get("status", 200), json.dumps({"choices": [choice]}))


server = http.server.HTTPServer(("127.0.0.1", port), Handler)
server.serve_forever()
