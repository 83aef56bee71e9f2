#!/usr/bin/env python3
"""A scripted HTTP server for the faults no real storage server produces on demand.

Usage: fault_server.py PORT SCRIPT_JSON REQUEST_LOG

SCRIPT_JSON is a list of rules, tried in order for each request:
  {"method": "PROPFIND",        # optional; any method when absent
   "path": "^/dav/a/$",         # optional regular expression over the raw path (no query)
   "times": 1,                  # optional; the rule is used at most this often
   "status": 207,
   "headers": {"Content-Type": "application/xml"},
   "body": "<text>",            # or "body_repeat": ["chunk", count] for large bodies
   "chunk_delay": 0.5,          # optional: seconds between 1-byte chunks of the body (slow body)
   "close": true}               # optional: close the connection without a reply
A POST to "/__drel_fault_reload" rereads SCRIPT_JSON and empties REQUEST_LOG, so one server
serves many tests (Python starts slowly on some machines). The literal "{port}" in bodies and headers is replaced by the server's port. Unmatched
requests get 500. Every request is appended to REQUEST_LOG as one JSON object per line:
{"method", "path", "query", "headers"}.
"""
import http.server
import json
import re
import sys
import threading
import time

LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        path, _, query = self.path.partition("?")
        if self.command == "POST" and path == "/__drel_fault_reload":
            with LOCK:
                self.server.load()
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with LOCK:
            with open(self.server.request_log, "a", encoding="utf-8") as f:
                f.write(json.dumps({"method": self.command, "path": path, "query": query,
                                    "headers": dict(self.headers.items())}) + "\n")
            rule = None
            for r in self.server.rules:
                if r.get("method") not in (None, self.command):
                    continue
                if "path" in r and not re.search(r["path"], path):
                    continue
                if "times" in r:
                    if r["times"] <= 0:
                        continue
                    r["times"] -= 1
                rule = r
                break
        if rule is None:
            rule = {"status": 500, "body": "no rule"}
        if rule.get("close"):
            self.close_connection = True
            return
        port = str(self.server.server_address[1])
        if "body_repeat" in rule:
            chunk, count = rule["body_repeat"]
            chunk = chunk.replace("{port}", port).encode()
            total = len(chunk) * count
        else:
            chunk = rule.get("body", "").replace("{port}", port).encode()
            count, total = 1, len(chunk)
        self.send_response(rule.get("status", 200))
        for k, v in rule.get("headers", {}).items():
            self.send_header(k, v.replace("{port}", port))
        self.send_header("Content-Length", str(total))
        self.end_headers()
        if self.command == "HEAD":
            return
        delay = rule.get("chunk_delay")
        try:
            for _ in range(count):
                if delay:
                    for i in range(len(chunk)):
                        self.wfile.write(chunk[i:i + 1])
                        self.wfile.flush()
                        time.sleep(delay)
                else:
                    self.wfile.write(chunk)
        except OSError:
            self.close_connection = True

    # CONNECT lets the server stand in for a proxy that refuses or fails the tunnel.
    do_GET = do_PUT = do_DELETE = do_HEAD = do_POST = do_PROPFIND = do_MKCOL = do_OPTIONS = do_CONNECT = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def load(self):
        with open(self.script, encoding="utf-8") as f:
            self.rules = json.load(f)
        open(self.request_log, "w").close()


def main():
    port, script, log = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    server = Server(("127.0.0.1", port), Handler)
    server.script = script
    server.request_log = log
    server.load()
    server.serve_forever()


if __name__ == "__main__":
    main()
