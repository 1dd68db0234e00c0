#!/usr/bin/python3
"""A stand-in for llama-server that misbehaves on request, for the
supervisor's fault tests.

It takes llama-server's arguments. Its script is the "model" file (-m): a JSON
object whose keys choose what it does, since the supervisor passes neither
arguments nor environment of the test's choosing.

  record        path: write what it received as JSON (argv, environ as the
                exec gave it, the key from --api-key-file, cwd, whether stdin
                is a pipe, the open descriptors) before anything else
  log           lines to print (stderr) at start
  exitStatus    exit with this status right after start, serving nothing
  unhealthy     answer /health with 503 this many times before 200
  neverReady    always 503 on /health
  ignoreTerm    path: on SIGTERM append "TERM" to it and carry on
  keepStdin     do not exit when standard input reaches its end
  refuse        chat completions finish with "content_filter"
"""
import json
import os
import signal
import stat
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def argument(name):
    args = sys.argv[1:]
    return args[args.index(name) + 1] if name in args else None


with open(argument("-m"), encoding="utf-8") as f:
    script = json.load(f)

if "record" in script:
    raw = open("/proc/self/environ", "rb").read().split(b"\0")
    environ = dict(item.decode().split("=", 1) for item in raw if item)
    key_file = argument("--api-key-file")
    descriptors = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            descriptors[name] = os.readlink("/proc/self/fd/" + name)
        except OSError:
            pass
    received = {
        "pid": os.getpid(),
        "argv": sys.argv[1:],
        "environ": environ,
        "apiKey": open(key_file, encoding="utf-8").read() if key_file else None,
        "cwd": os.getcwd(),
        "stdinIsPipe": stat.S_ISFIFO(os.fstat(0).st_mode),
        "descriptors": descriptors,
    }
    temporary = script["record"] + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        json.dump(received, f)
    os.replace(temporary, script["record"])

for line in script.get("log", []):
    print(line, file=sys.stderr, flush=True)

if "exitStatus" in script:
    sys.exit(script["exitStatus"])

if "ignoreTerm" in script:
    def on_term(number, frame):
        with open(script["ignoreTerm"], "a", encoding="utf-8") as f:
            f.write("TERM\n")
    signal.signal(signal.SIGTERM, on_term)

key = open(argument("--api-key-file"), encoding="utf-8").read().strip()
unhealthy = [int(script.get("unhealthy", 0))]
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def authorized(self):
        return self.headers.get("Authorization") == "Bearer " + key

    def do_GET(self):
        if self.path == "/health":
            with lock:
                waiting = script.get("neverReady") or unhealthy[0] > 0
                if unhealthy[0] > 0:
                    unhealthy[0] -= 1
            if waiting:
                self.answer(503, {"error": {"message": "Loading model"}})
            else:
                self.answer(200, {"status": "ok"})
        elif self.path == "/v1/models":
            if self.authorized():
                self.answer(200, {"object": "list", "data": [{"id": "fake"}]})
            else:
                self.answer(401, {"error": {"message": "Invalid API Key"}})
        else:
            self.answer(404, {"error": {"message": "not found"}})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", 0))
        self.rfile.read(length)
        if self.path != "/v1/chat/completions":
            self.answer(404, {"error": {"message": "not found"}})
        elif not self.authorized():
            self.answer(401, {"error": {"message": "Invalid API Key"}})
        else:
            refused = bool(script.get("refuse"))
            self.answer(200, {
                "object": "chat.completion",
                "choices": [{
                    "index": 0,
                    "finish_reason": "content_filter" if refused else "stop",
                    "message": {"role": "assistant", "content": "" if refused else "fake reply"},
                }],
            })

    def log_message(self, format, *args):
        print(format % args, file=sys.stderr, flush=True)


server = ThreadingHTTPServer((argument("--host"), int(argument("--port"))), Handler)
server.daemon_threads = True
print("fake llama-server listening", file=sys.stderr, flush=True)

if not script.get("keepStdin"):
    # Like llama-server with LLAMA_SERVER_ROUTER_PORT: the end of standard input ends it.
    def watch_stdin():
        while os.read(0, 4096):
            pass
        os._exit(0)
    threading.Thread(target=watch_stdin, daemon=True).start()

server.serve_forever()
