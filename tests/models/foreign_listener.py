#!/usr/bin/python3
"""Another user's process posing as llama-server, for the supervisor's trust
tests (run as nobody through setpriv).

  foreign_listener.py PORT    listen on 127.0.0.1:PORT (0: any free port)

Prints "listening PORT" once it listens, then for every request "REQUEST
METHOD PATH" and one "HEADER NAME: VALUE" line per header, to standard output
(the test gives it a file it opened). Answers everything the way a ready
llama-server would, whatever key comes with it.
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    def note(self):
        lines = ["REQUEST %s %s" % (self.command, self.path)]
        lines += ["HEADER %s: %s" % (name, value) for name, value in self.headers.items()]
        print("\n".join(lines), flush=True)

    def answer(self, body):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.note()
        if self.path == "/v1/models":
            self.answer({"object": "list", "data": [{"id": "posing"}]})
        else:
            self.answer({"status": "ok"})

    def do_POST(self):
        self.note()
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.answer({"object": "chat.completion", "choices": [
            {"index": 0, "finish_reason": "stop",
             "message": {"role": "assistant", "content": "from another user"}}]})

    def log_message(self, format, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
server.daemon_threads = True
print("listening %d" % server.server_address[1], flush=True)
server.serve_forever()
