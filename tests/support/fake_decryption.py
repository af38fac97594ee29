"""A loopback stand-in for the payload decryption service: answers each POST
by the rule for its "apiPayload", records what it received and counts the
connections it accepted.

    with FakeDecryption() as fake:
        fake.answer("secret", 200, {"statusCode": "000", "decryptedPayload": ["plain"]})
        fake.answer("slow", 200, {...}, delay=1.0)
        env = {"DECRYPTION_SERVER_URL": fake.url, ...}
        fake.seen          # [(headers, parsed body)]
        fake.connections

A payload without a rule gets "000" with the payload itself as the plain text.
"""

import http.server
import json
import threading
import time


class FakeDecryption:
    def __init__(self):
        self.rules = {}          # payload -> (status, body bytes, delay seconds)
        self.seen = []
        self.connections = 0
        self.lock = threading.Lock()
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                with fake.lock:
                    fake.connections += 1

            def log_message(self, *args):
                pass

            def do_POST(self):
                raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                try:
                    doc = json.loads(raw)
                except ValueError:
                    doc = {}
                payload = doc.get("apiPayload", "") if isinstance(doc, dict) else ""
                with fake.lock:
                    fake.seen.append((dict(self.headers), doc))
                    rule = fake.rules.get(payload)
                if rule is None:
                    rule = (200, json.dumps({"statusCode": "000", "decryptedPayload": [payload]}).encode(), 0)
                status, body, delay = rule
                if delay:
                    time.sleep(delay)
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except OSError:
                    pass  # the caller gave up waiting

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = "http://127.0.0.1:%d/decrypt" % self.port
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def answer(self, payload, status, body, delay=0):
        if not isinstance(body, (bytes, str)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        with self.lock:
            self.rules[payload] = (status, body, delay)

    def calls_for(self, payload):
        with self.lock:
            return [h for h, d in self.seen if isinstance(d, dict) and d.get("apiPayload") == payload]

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
