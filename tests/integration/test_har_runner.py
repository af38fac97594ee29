"""The HAR runner from outside: a daemon in HAR-runner mode with our stub
script (tests/support/har_stub.py) takes an upload with curl, runs one job
at a time, reports the job's states, stores the file by its last name in
its own folder and removes it after, and uploads the records of the job
under its API key, organisation, domain and application."""

import glob
import json
import os
import subprocess
import tempfile
import time
import unittest

from dorrik_process import SOURCE_DIR, Daemon, free_port, wait_port
from fake_cloud import FakeCloud

STUB = os.path.join(SOURCE_DIR, "tests", "support", "har_stub.py")


def curl(url, *args):
    cmd = ["curl", "-s", "-X", "POST", "-o", "-", "-w", "\n%{http_code}"] + list(args) + [url]
    out = subprocess.run(cmd, capture_output=True, check=True, timeout=30).stdout.decode()
    text, _, code = out.rpartition("\n")
    return int(code), text


class HarRunnerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud().__enter__()
        cls.rest = free_port()
        cls.tmp = tempfile.mkdtemp(prefix="dorrik-har-it-")
        env = cls.cloud.daemon_env()
        env.update({k: str(free_port()) for k in (
            "GENERIC_LOG_HTTP_SERVICE_PORT", "EXT_AUTHZ_HTTP_SERVICE_PORT", "GRPC_LOG_SERVER_PORT",
            "EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT", "EXT_ACL_NGINX_HTTP_SERVICE_PORT", "DP_PROFILER_PORT")})
        env.update({"DP_SERVER_PORT": str(cls.rest), "SAAS_CONNECTOR_LIMIT": "1", "HAR_RUNNER": "true",
                    "HAR_SCRIPT_PATH": STUB, "TMPDIR": cls.tmp})
        cls.daemon = Daemon(env=env).start()
        wait_port(cls.rest)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.cloud.__exit__(None, None, None)
        subprocess.run(["rm", "-rf", cls.tmp], check=False)

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.rest, path)

    def upload(self, stub, name, query):
        har = os.path.join(self.tmp, "upload.har")
        with open(har, "w") as f:
            json.dump({"stub": stub, "log": {"entries": []}}, f)
        return curl(self.url("dp-play-har?" + query), "-H", "apikey: k1", "-F", "file=@%s;filename=%s" % (har, name))

    def status(self, job):
        code, text = curl(self.url("dp-har-job-status?job-id=" + job))
        return code, json.loads(text)

    def wait_status(self, job, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            code, st = self.status(job)
            if code == 200 and not st["Running"]:
                return st
            time.sleep(0.1)
        self.fail("job %s did not end: %r" % (job, self.status(job)))

    def test_jobs(self):
        code, text = self.upload({"sleep": 1.5}, "../../x.har", "org=o1&app=a1&app-domain=d1&job-id=j1&timeout=5")
        self.assertEqual((code, json.loads(text)), (200, "Job Submitted"))
        self.assertEqual(self.status("j1"), (200, {"Running": True, "Success": False, "Reason": ""}))
        code, text = self.upload({}, "y.har", "job-id=j9")
        self.assertEqual((code, json.loads(text)), (429, "Another job is already running. Please retry"))

        # The file lands by its last name in the runner's own folder.
        folders = glob.glob(os.path.join(self.tmp, "dorrik-har-*"))
        self.assertEqual(len(folders), 1)
        self.assertEqual(os.stat(folders[0]).st_mode & 0o777, 0o700)
        self.assertEqual(os.listdir(folders[0]), ["x.har"])
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "x.har")))

        # Records during the job: the job's key, organisation, domain and application.
        for _ in range(2):
            self.assertEqual(curl(self.url("dp-test-send-req"))[0], 200)
        self.assertEqual(len([r for r in self.cloud.wait_for_records(2) if r.get("Id") == "testmsgid"]), 2)
        with self.cloud.lock:
            posts = [(p, h, d) for p, h, d, _ in self.cloud.posts if isinstance(d, dict) and "Batch" in d]
        self.assertTrue(posts)
        for path, headers, doc in posts:
            self.assertIn("/o1/d1/", path)
            self.assertEqual(headers.get("apikey"), "k1")
            self.assertEqual(doc["MsgHeader"]["TenantId"], "a1")

        self.assertEqual(self.wait_status("j1"), {"Running": False, "Success": True, "Reason": ""})
        self.assertEqual(os.listdir(folders[0]), [])
        self.daemon.wait_for_line("har stub: replaying %s/x.har with 0 entries" % folders[0])

        code, text = self.upload({}, "z.har", "job-id=j2&timeout=0")
        self.assertEqual(code, 200)
        self.assertEqual(self.wait_status("j2"), {"Running": False, "Success": False, "Reason": "Timeout"})
        self.daemon.wait_for_line("Command timed out")
        code, text = curl(self.url("dp-har-job-status?job-id=j1"))
        self.assertEqual((code, json.loads(text)), (404, "Job j1 not found"))

        code, text = self.upload({}, "..", "job-id=j3")
        self.assertEqual(code, 400)
        self.assertTrue(text.startswith("upload file err: "), text)

        # The job's organisation, domain and application come from the query:
        # each is one segment of the upload path, whatever it holds.
        code, text = self.upload({"sleep": 1.5}, "w.har",
                                 "org=o%2F..%2Fx%3Fq&app=a%201%23f&app-domain=d%2F2&job-id=j4&timeout=5")
        self.assertEqual(code, 200, text)
        self.assertEqual(curl(self.url("dp-test-send-req"))[0], 200)
        deadline = time.time() + 20
        paths = []
        while time.time() < deadline and not paths:
            with self.cloud.lock:
                paths = [p for p, _, d, _ in self.cloud.posts
                         if isinstance(d, dict) and d.get("MsgHeader", {}).get("TenantId") == "a 1#f"]
            time.sleep(0.05)
        self.assertTrue(paths, self.daemon.lines()[-20:])
        for path in paths:
            self.assertIn("/o%2F..%2Fx%3Fq/d%2F2/a%201%23f/", path)


if __name__ == "__main__":
    unittest.main()
