#!/usr/bin/env python3
"""A stand-in plug-in for the host stand-in's tests: serves HTTP on $PLUGIN_SOCKET and answers
every request with what it saw (method, path, body, whether QUENSEL_KEY and an Authorization
header arrived), so a test can check the host's forwarding and environment."""
import http.server
import json
import os
import socketserver
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode() if length else ""
        if self.path == "/redirect":
            self.send_response(301)
            self.send_header("Location", "/clean")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        out = json.dumps({
            "method": self.command,
            "path": self.path,
            "body": body,
            "key_set": bool(os.environ.get("QUENSEL_KEY")),
            "config_path": os.environ.get("CONFIG_PATH", ""),
            "cookie": self.headers.get("Cookie", ""),
        }).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    do_GET = do_POST = do_DELETE = answer

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


if __name__ == "__main__":
    path = os.environ["PLUGIN_SOCKET"]
    if os.path.exists(path):
        os.unlink(path)
    with Server(path, Handler) as srv:
        srv.get_request = lambda: (srv.socket.accept()[0], ("local", 0))
        try:
            srv.serve_forever()
        except KeyboardInterrupt:
            pass
    sys.exit(0)
