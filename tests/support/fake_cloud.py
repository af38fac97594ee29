"""A loopback stand-in for the cloud side: accepts upload batches, gunzips
them, checks they are JSON and records them.

    with FakeCloud() as cloud:
        env = cloud.daemon_env()          # SAAS_* settings pointing here
        ...
        batches = cloud.wait_for_records(3)

`cloud.status` sets the answer code; `cloud.decide`, when set, picks it for
each post from its parsed JSON (the code each post got is in
`cloud.answers`, beside `cloud.posts`); `cloud.hang` makes it never answer;
`cloud.delay` (seconds) makes it slow to answer; `cloud.body_delay`
(seconds) sends the status line and headers at once and the body that
much later.

Run alone it is a receiver an operator can point the daemon's upload at:

    python3 tests/support/fake_cloud.py 8090

answers every post 200 and prints each batch's path and records.
"""

import gzip
import http.server
import json
import threading
import time


class FakeCloud:
    def __init__(self, count_only=False, keep_largest=None, port=0, on_post=None):
        # count_only: keep a count of upload records instead of every post
        # (for load runs, where parsing would make the fake the bottleneck).
        # keep_largest: a path where the inflated body of the batch with the
        # most records so far is written (the load scripts' floor measures
        # the gzip of such a batch).
        self.count_only = count_only
        self.keep_largest = keep_largest
        self.largest = 0
        self.counted = 0
        self.posts = []          # (path, headers, parsed JSON or None, raw body)
        self.status = 200
        self.decide = None
        self.answers = []        # the code each post in `posts` got
        self.times = []          # when each post in `posts` arrived (time.time())
        self.hang = False
        # on_post: called with (path, parsed JSON or None) for each post kept.
        self.on_post = on_post
        self.delay = 0
        self.body_delay = 0
        self.lock = threading.Condition()
        cloud = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # Each answer leaves in one write, as a web server's does: headers
            # and body written apart would reach the daemon as two segments
            # (the second held back by Nagle until the first is acknowledged),
            # and loads would time that instead of the daemon.
            wbufsize = -1
            disable_nagle_algorithm = True

            def log_message(self, *args):
                pass

            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                raw = self.rfile.read(n)
                body = raw
                if self.headers.get("Content-Encoding") == "gzip":
                    body = gzip.decompress(raw)
                if cloud.count_only:
                    n = body.count(b'"LogVersion":')
                    with cloud.lock:
                        cloud.counted += n
                        if cloud.keep_largest and n > cloud.largest:
                            cloud.largest = n
                            with open(cloud.keep_largest, "wb") as f:
                                f.write(body)
                    self.send_response(cloud.status)
                    self.send_header("Content-Length", "2")
                    self.end_headers()
                    self.wfile.write(b"ok")
                    return
                try:
                    doc = json.loads(body) if body else None
                except ValueError:
                    doc = None
                with cloud.lock:
                    status = cloud.decide(doc) if cloud.decide else cloud.status
                    cloud.posts.append((self.path, dict(self.headers), doc, body))
                    cloud.answers.append(status)
                    cloud.times.append(time.time())
                    cloud.lock.notify_all()
                if cloud.on_post:
                    cloud.on_post(self.path, doc)
                while cloud.hang:
                    time.sleep(0.05)
                if cloud.delay:
                    time.sleep(cloud.delay)
                self.send_response(status)
                self.send_header("Content-Length", "2")
                self.end_headers()
                if cloud.body_delay:
                    self.wfile.flush()
                    time.sleep(cloud.body_delay)
                self.wfile.write(b"ok")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.hang = False
        self.server.shutdown()
        self.server.server_close()

    def daemon_env(self):
        return {
            "SAAS_PROTOCOL": "http",
            "SAAS_SERVER_NAME": "127.0.0.1",
            "SAAS_SERVER_PORT": str(self.port),
            "TENANT_ID": "tenant1",
            "APPLICATION_DOMAIN": "domain1",
            "INTERNAL_KRN_ID": "krn1",
            "SAAS_API_KEY_VALUE": "test-key",
        }

    def accepted_records(self):
        """The upload records of the posts answered 200, in arrival order."""
        with self.lock:
            out = []
            for (path, headers, doc, _), status in zip(self.posts, self.answers):
                if status == 200 and isinstance(doc, dict) and "Batch" in doc:
                    out.extend(doc["Batch"])
            return out

    def records(self):
        """Every upload record received so far, in arrival order."""
        if self.count_only:
            return [None] * self.counted
        with self.lock:
            out = []
            for path, headers, doc, _ in self.posts:
                if isinstance(doc, dict) and "Batch" in doc:
                    out.extend(doc["Batch"])
            return out

    def wait_for_records(self, n, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            recs = self.records()
            if len(recs) >= n:
                return recs
            time.sleep(0.05)
        return self.records()


def _print_batch(path, doc):
    records = doc.get("Batch", []) if isinstance(doc, dict) else []
    print("POST %s: %d records" % (path, len(records)), flush=True)
    for r in records:
        print(json.dumps(r, sort_keys=True), flush=True)


if __name__ == "__main__":
    import sys
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 8090
    with FakeCloud(port=port, on_post=_print_batch) as cloud:
        print("receiving uploads on http://127.0.0.1:%d/" % cloud.port, flush=True)
        try:
            cloud.thread.join()
        except KeyboardInterrupt:
            pass
