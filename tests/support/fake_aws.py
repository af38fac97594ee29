"""A loopback stand-in for SQS, S3 and STS on one port. Every request must
carry a valid Signature Version 4 made with keys the fake knows (the test
keys, and the temporary keys its STS has handed out); one that does not is
answered 403 and kept in `bad_signatures`.

    with FakeAws() as aws:
        env = aws.daemon_env()              # queue URL, region, keys, endpoint
        aws.put_object("logs", "a.json.gz", gzip.compress(b"[...]"))
        aws.send_notification([("logs", "a.json.gz")])
        aws.wait_for(lambda: aws.deleted)   # receipt handles deleted so far

`object_status[(bucket, key)] = 500` makes a fetch answer that status;
`redeliver()` offers every received, undeleted message again.
"""

import datetime
import hashlib
import hmac
import http.server
import json
import threading
import time
import urllib.parse

ACCESS_KEY = "AKIDTESTEXAMPLE"
SECRET_KEY = "test/secret+KEY"
REGION = "us-east-1"
QUEUE_PATH = "/000000000000/waf-events"


def _hmac(key, msg):
    return hmac.new(key, msg.encode(), hashlib.sha256).digest()


def _encode(s):
    return urllib.parse.quote(s, safe="-_.~")


class FakeAws:
    def __init__(self):
        self.keys = {ACCESS_KEY: (SECRET_KEY, None)}   # id -> (secret, required session token)
        self.lock = threading.Condition()
        self.queue = []           # [id, body, receipt, visible]
        self.deleted = []         # receipt handles
        self.receives = 0
        self.objects = {}         # (bucket, key) -> bytes
        self.object_status = {}   # (bucket, key) -> status to answer
        self.gets = []            # (bucket, key) in arrival order
        self.assume_role_calls = []  # parsed form of each AssumeRole
        self.requests = []        # (service, access key id, headers) of each signed request
        self.bad_signatures = []
        self._next = 0
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self, status, body, ctype="application/x-amz-json-1.0"):
                data = body if isinstance(body, bytes) else body.encode()
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _body(self):
                return self.rfile.read(int(self.headers.get("Content-Length", "0")))

            def do_GET(self):
                body = self._body()
                service, key_id = fake._check(self, body)
                if service is None:
                    return self._answer(403, "<Error><Code>SignatureDoesNotMatch</Code></Error>", "application/xml")
                parts = self.path.split("?", 1)[0].lstrip("/").split("/", 1)
                bucket, key = urllib.parse.unquote(parts[0]), urllib.parse.unquote(parts[1] if len(parts) > 1 else "")
                with fake.lock:
                    fake.gets.append((bucket, key))
                    status = fake.object_status.get((bucket, key))
                    data = fake.objects.get((bucket, key))
                if status:
                    return self._answer(status, "<Error><Code>InternalError</Code><Message>injected</Message></Error>",
                                        "application/xml")
                if data is None:
                    return self._answer(404, "<Error><Code>NoSuchKey</Code><Message>The specified key does not "
                                             "exist.</Message></Error>", "application/xml")
                self._answer(200, data, "application/octet-stream")

            def do_POST(self):
                body = self._body()
                service, key_id = fake._check(self, body)
                if service is None:
                    return self._answer(403, '{"__type":"com.amazonaws.sqs#SignatureDoesNotMatch"}')
                if service == "sts":
                    return self._answer(200, fake._assume_role(body), "text/xml")
                target = self.headers.get("X-Amz-Target", "")
                req = json.loads(body)
                if req.get("QueueUrl", "").split("127.0.0.1:%d" % fake.port)[-1] != QUEUE_PATH:
                    return self._answer(400, '{"__type":"com.amazonaws.sqs#QueueDoesNotExist","message":"no"}')
                if target == "AmazonSQS.ReceiveMessage":
                    return self._answer(200, json.dumps({"Messages": fake._receive(req)}))
                if target == "AmazonSQS.DeleteMessage":
                    with fake.lock:
                        fake.deleted.append(req["ReceiptHandle"])
                        fake.queue = [m for m in fake.queue if m[2] != req["ReceiptHandle"]]
                        fake.lock.notify_all()
                    return self._answer(200, "{}")
                self._answer(400, '{"__type":"com.amazonaws.sqs#InvalidAction"}')

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()

    def daemon_env(self):
        return {
            "SQS_S3_LOG_QUEUE_URL": "http://127.0.0.1:%d%s" % (self.port, QUEUE_PATH),
            "SQS_S3_LOG_AWS_REGION": REGION,
            "AWS_ACCESS_KEY_ID": ACCESS_KEY,
            "AWS_SECRET_ACCESS_KEY": SECRET_KEY,
            "AWS_ENDPOINT_URL": "http://127.0.0.1:%d" % self.port,
            "AWS_EC2_METADATA_DISABLED": "true",
        }

    # The test's side.

    def put_object(self, bucket, key, data):
        with self.lock:
            self.objects[(bucket, key)] = data

    def send(self, body):
        with self.lock:
            self._next += 1
            self.queue.append(["m%d" % self._next, body, None, True])
            self.lock.notify_all()

    def send_notification(self, objects):
        self.send(json.dumps({"Records": [
            {"eventName": "ObjectCreated:Put", "s3": {"bucket": {"name": b}, "object": {"key": k, "size": 1}}}
            for b, k in objects]}))

    def redeliver(self):
        with self.lock:
            for m in self.queue:
                m[3] = True
            self.lock.notify_all()

    def wait_for(self, cond, timeout=15):
        deadline = time.time() + timeout
        with self.lock:
            while not cond():
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError("condition not met within %ss" % timeout)
                self.lock.wait(min(left, 0.1))

    # The services.

    def _receive(self, req):
        deadline = time.time() + min(int(req.get("WaitTimeSeconds", 0)), 20)
        with self.lock:
            self.receives += 1
            self.lock.notify_all()
            while True:
                visible = [m for m in self.queue if m[3]][:int(req.get("MaxNumberOfMessages", 1))]
                if visible or time.time() >= deadline:
                    break
                self.lock.wait(0.05)
            out = []
            for m in visible:
                m[3] = False
                self._next += 1
                m[2] = "rh-%s-%d" % (m[0], self._next)
                out.append({"MessageId": m[0], "ReceiptHandle": m[2], "Body": m[1]})
            return out

    def _assume_role(self, body):
        form = dict(urllib.parse.parse_qsl(body.decode()))
        with self.lock:
            self.assume_role_calls.append(form)
            self.keys["ASIATEMPKEY"] = ("temp/secret", "temp-session-token")
        exp = (datetime.datetime.utcnow() + datetime.timedelta(hours=1)).strftime("%Y-%m-%dT%H:%M:%SZ")
        return ("<AssumeRoleResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><AssumeRoleResult>"
                "<Credentials><AccessKeyId>ASIATEMPKEY</AccessKeyId><SecretAccessKey>temp/secret</SecretAccessKey>"
                "<SessionToken>temp-session-token</SessionToken><Expiration>%s</Expiration></Credentials>"
                "</AssumeRoleResult></AssumeRoleResponse>" % exp)

    def _check(self, handler, body):
        """The service the request was signed for and its key id, or (None, None)."""
        auth = handler.headers.get("Authorization", "")
        try:
            algo, rest = auth.split(" ", 1)
            fields = dict(p.strip().split("=", 1) for p in rest.split(","))
            key_id, day, region, service, term = fields["Credential"].split("/")
            signed = fields["SignedHeaders"].split(";")
            secret, token = self.keys[key_id]
            amz_date = handler.headers["X-Amz-Date"]
            assert algo == "AWS4-HMAC-SHA256" and term == "aws4_request" and region == REGION
            assert amz_date.startswith(day) and "host" in signed and "x-amz-date" in signed
            if token is not None:
                assert handler.headers.get("X-Amz-Security-Token") == token and "x-amz-security-token" in signed
            payload = hashlib.sha256(body).hexdigest()
            if service == "s3":
                assert handler.headers.get("X-Amz-Content-Sha256") == payload
            path, _, query = handler.path.partition("?")
            pairs = sorted((_encode(k), _encode(v)) for k, v in urllib.parse.parse_qsl(query, keep_blank_values=True))
            canon = "\n".join([
                handler.command, path, "&".join("%s=%s" % p for p in pairs),
                "".join("%s:%s\n" % (h, " ".join(handler.headers.get(h, "").split())) for h in signed),
                ";".join(signed), payload])
            scope = "%s/%s/%s/aws4_request" % (day, region, service)
            to_sign = "AWS4-HMAC-SHA256\n%s\n%s\n%s" % (amz_date, scope, hashlib.sha256(canon.encode()).hexdigest())
            k = _hmac(("AWS4" + secret).encode(), day)
            k = _hmac(_hmac(_hmac(k, region), service), "aws4_request")
            assert hmac.compare_digest(hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest(), fields["Signature"])
        except (AssertionError, KeyError, ValueError) as e:
            with self.lock:
                self.bad_signatures.append((handler.command, handler.path, auth, repr(e)))
            return None, None
        with self.lock:
            self.requests.append((service, key_id, dict(handler.headers)))
        return service, key_id
