"""The REST command service, driven from outside with curl."""

import json
import os
import socket
import subprocess
import time
import unittest

from dorrik_process import Daemon, wait_port


def curl(port, path, body=None, method="POST"):
    """Runs curl against the command service; answers (status, body text)."""
    cmd = ["curl", "-s", "-X", method, "-o", "-", "-w", "\n%{http_code}", "http://127.0.0.1:%d/%s" % (port, path)]
    if body is not None:
        cmd[1:1] = ["--header", "Content-Type: application/json", "--data-binary", body]
    out = subprocess.run(cmd, capture_output=True, check=True, timeout=20).stdout.decode()
    text, _, code = out.rpartition("\n")
    return int(code), text



def kong_log(rid):
    return json.dumps({
        "request": {"uri": "/api/Orders", "method": "GET", "headers": {"X-Request-Id": rid, "host": "shop.example"}},
        "response": {"status": 200, "headers": {"content-type": "application/json"}, "body": "{}"},
        "client_ip": "203.0.113.9",
        "started_at": 1700000000000,
    })



def wait_started(port, timeout=20):
    """Waits until start-up has installed the last connector queue.

    The command service answers while start-up is still going on; the PII
    queue comes last, so a slow run (a sanitizer build) could otherwise see
    the stats before it exists.
    """
    deadline = time.time() + timeout
    while time.time() < deadline:
        code, text = curl(port, "dp-debugstats")
        if code == 200 and "Name" in json.loads(text).get("PIIQueueStats", {}):
            return
        time.sleep(0.05)
    raise AssertionError("start-up did not install the PII queue within %ss" % timeout)


class CommandServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon().start()
        cls.env = cls.daemon.env
        cls.port = cls.daemon.rest_port
        wait_port(cls.port)
        wait_started(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def test_listens_on_loopback_by_default(self):
        self.daemon.wait_for_line("dp service name  not available defaulting to: 127.0.0.1")

    def test_debugstats_has_every_record(self):
        code, text = curl(self.port, "dp-debugstats")
        self.assertEqual(code, 200)
        stats = json.loads(text)
        self.assertEqual(len(stats), 32)
        self.assertEqual(list(stats)[:4], ["TrafficStats", "SaasStats", "LogStats", "QueueStats"])
        self.assertEqual(stats["SaasQueuStats"]["Name"], "SAAS_CONNECTOR_QUEUE")
        self.assertEqual(stats["PIIQueueStats"]["Name"], "PII_CONNECTOR_QUEUE")
        self.assertEqual([r["Name"] for r in stats["RatesPerSecond"]],
                         ["IncomingLogsCounter", "IncomingMsgsCounter", "OutgoingLogsCounter",
                          "OutgoingMsgsCounter", "OutgoingBytesCounter"])
        code, text = curl(self.port, "dp-debugstatsclear")
        self.assertEqual((code, json.loads(text)), (200, {"message": "Debug stats cleared"}))

    def test_help_lists_commands_in_row_order(self):
        code, text = curl(self.port, "dp-help")
        self.assertEqual(code, 200)
        names = [c["CommandName"] for c in json.loads(text)["AvailableCommands"]]
        self.assertEqual(names[:4], ["dpcontroller", "dp-controller", "dp-debugstats", "dp-debugstatsclear"])
        self.assertLess(names.index("dp-status"), names.index("dp-softrestart"))
        self.assertEqual(len(names), len(set(names)))

    def test_only_post_routes(self):
        self.assertEqual(curl(self.port, "dp-help", method="GET")[0], 404)
        self.assertEqual(curl(self.port, "dp-no-such-command")[0], 404)

    def test_generic_command(self):
        self.assertEqual(curl(self.port, "dpcontroller", body=""), (422, '{"message":"Invalid request"}'))
        self.assertEqual(curl(self.port, "dp-controller", body='{"name":"x","value":{}}'),
                         (200, '{"message":"Success!"}'))

    def test_status(self):
        code, text = curl(self.port, "dp-status")
        self.assertEqual(code, 200)
        status = json.loads(text)
        self.assertEqual(status["ProcessStatus"], "Active")
        self.assertIn("SecondsBooted", status["Boot"])
        # The repository's policy is loaded at start.
        self.assertNotEqual(status["PolicyVersion"], "")
        self.assertNotEqual(status["PolicyUpdateTime"], "0001-01-01T00:00:00Z")

    def test_memory_figures_and_record_sizes(self):
        def show():
            code, text = curl(self.port, "dp-memstatsshow")
            self.assertEqual(code, 200)
            return json.loads(text)["CurrentMemoryStats"]
        code, text = curl(self.port, "dp-datastructuresinfo")
        self.assertEqual(code, 200)
        sizes = json.loads(text)
        self.assertEqual(sorted(sizes), ["ControllingParamCacheType", "IdentityParamCacheType", "NormalizedMsgInfo",
                                        "SessionCacheType", "transactionInfoType"])
        self.assertTrue(all(v > 0 for v in sizes.values()))
        first = show()
        for _ in range(20):
            curl(self.port, "dp-debugstats")
        second = show()
        # A sanitizer build leaves malloc to the sanitizer: no counts there.
        sanitized = ("alloc_dealloc_mismatch=0" in os.environ.get("ASAN_OPTIONS", "")
                     or "tsan.supp" in os.environ.get("TSAN_OPTIONS", ""))
        if sanitized:
            self.assertEqual(first["Mallocs"], 0)
            return
        for key in ("Mallocs", "Frees", "HeapObjects"):
            self.assertGreater(first[key], 0, key)
        self.assertGreater(second["TotalAlloc"], first["TotalAlloc"])
        self.assertGreater(second["Mallocs"], first["Mallocs"])

    def test_inferencer_self_test(self):
        def duplicates():
            return json.loads(curl(self.port, "dp-debugstats")[1])["APIInferencerStatsType"].get("DuplicateParams", 0)

        self.assertEqual(curl(self.port, "dp-logconfig", body='{"data":{"level":"info"}}')[0], 200)
        try:
            for _ in range(2):
                before = duplicates()
                self.assertEqual(curl(self.port, "dp-test-inferencer"), (200, '"PASS"'))
                self.assertEqual(duplicates(), before + 1)
            self.daemon.wait_for_line("Testing .......")
            self.daemon.wait_for_line("PASS: Invalid pattern:/gateway-api/bulkuser/quorvelmix")
        finally:
            curl(self.port, "dp-logconfig", body='{"data":{"level":"error"}}')

    def test_logconfig(self):
        self.assertEqual(curl(self.port, "dp-logconfig", body='{"data":{"level":"info"}}'),
                         (200, '{"message":"Success!"}'))
        self.daemon.wait_for_line("Configured datapath logger level to:info until next policy update")
        self.assertEqual(curl(self.port, "dp-logconfig", body="not json")[0], 400)
        self.assertEqual(curl(self.port, "dp-logconfig", body='{"data":{"level":"error"}}')[0], 200)

    def test_enqueue_without_tenant_is_counted_as_lost(self):
        # TENANT_ID is unset: every record that reaches the upload queue is
        # refused and counted.
        log_port = int(self.env["GENERIC_LOG_HTTP_SERVICE_PORT"])
        wait_port(log_port)
        before = json.loads(curl(self.port, "dp-debugstats")[1])["QueueStats"].get("MsgLostEnvMissing", 0)
        for i in range(3):
            subprocess.run(["curl", "-s", "-o", "/dev/null", "-X", "POST", "--data-binary", kong_log("lost-%d" % i),
                            "http://127.0.0.1:%d/mergedlog" % log_port], check=True, timeout=20)
        deadline = time.time() + 10
        lost = before
        while time.time() < deadline and lost < before + 3:
            time.sleep(0.1)
            lost = json.loads(curl(self.port, "dp-debugstats")[1])["QueueStats"].get("MsgLostEnvMissing", 0)
        self.assertEqual(lost, before + 3)
        saas = json.loads(curl(self.port, "dp-debugstats")[1])["SaasQueuStats"]
        self.assertNotIn("MsgCount", saas)

    def test_file_logging_stays_in_the_log_directory(self):
        code, _ = curl(self.port, "dp-filelogging-enable", body='{"api":"/tmp/../etc/dorrik.trace"}')
        self.assertEqual(code, 400)


class SoftRestartTest(unittest.TestCase):
    def test_replies_then_exits_cleanly(self):
        with Daemon(env={"DP_SERVER_NAME": "127.0.0.1"}) as d:
            port = d.rest_port
            wait_port(port)
            self.assertEqual(curl(port, "dp-softrestart"), (200, '{"message":"Success"}'))
            d.wait_for_line("=====Tervolan dorrik exiting in 5 seconds ====")
            self.assertEqual(d.wait_exit(timeout=15), 0)


class PortTakenTest(unittest.TestCase):
    def test_listener_failure_is_logged_and_the_process_runs_on(self):
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        port = blocker.getsockname()[1]
        try:
            with Daemon(env={"DP_SERVER_PORT": str(port)}) as d:
                i = d.wait_for_line("dp service name  not available defaulting to: 127.0.0.1")
                d.wait_for_line("already in use", start=i)
                time.sleep(0.5)
                self.assertIsNone(d.proc.poll(), "the process must run on without the service")
        finally:
            blocker.close()


if __name__ == "__main__":
    unittest.main()
