"""The firewall module from outside: the Core Rule Set loaded from a rule
directory of the test's own (its files chosen by the policy tree's names),
an SQL injection in an in-line check denied and a benign one allowed, a Kong
log of the injection reaching the cloud with the finding and the engine's
audit text, an unchanged reload loading nothing, and a broken rule file
keeping the serving instance."""

import json
import os
import shutil
import signal
import subprocess
import time
import unittest
import urllib.request

from dorrik_process import SOURCE_DIR, Daemon, free_port, wait_port
from fake_cloud import FakeCloud

DENY = b"Unauthorized by Tervolan\n"
CRS = os.environ.get("CRS_DIR") or os.path.join(SOURCE_DIR, "..", "shared", "crs")
SQLI = "/shop/item?id=1%27%20or%201%3D1--"

# Engine settings of our own, as a production front end runs them.
with open(os.path.join(SOURCE_DIR, "tests", "support", "modsecurity.conf")) as f:
    MODSECURITY_CONF = f.read()


def need_rule_set(test):
    """Skips `test` without the rule set at CRS_DIR; under CI=true that fails."""
    if os.path.isdir(os.path.join(CRS, "rules")):
        return
    if os.environ.get("CI") == "true":
        test.fail("CI=true needs the Core Rule Set at %s" % CRS)
    test.skipTest("no Core Rule Set at %s" % CRS)


def policy(policy_dir):
    return {
        "version": 1,
        "applications": ["global", "shop"],
        "global": {
            "version": 1,
            "localpolicydir": policy_dir,
            "globalconfig": {"mode": "Detection"},
            "waf": {"enabled": "yes", "waffilesdir": "waf/", "blocking-rules": ["^942100$"],
                    "logging-rules": ["^9[0-9]{5}$"]},
            "rule_filters": {"version": 2, "filters": [
                {"loc": "req.uri", "expr": ["/*"], "application": "shop", "action": "ModuleActionLog"}]},
        },
        "shop": {"version": 1, "globalconfig": {}, "waf": {"enabled": "yes"}},
        "app_domain_config": {},
    }


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def check(port, path, request_id="chk"):
    """An Envoy check over h2c; without `request_id`, no X-Request-Id."""
    rid = ["-H", "X-Request-Id: " + request_id] if request_id else []
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "10", "--http2-prior-knowledge", *rid,
                          "http://127.0.0.1:%d%s" % (port, path)],
                         capture_output=True, timeout=20)
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    return int(head.split()[1]), body


def post(port, path, body):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body, method="POST")
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.status, r.read()


def kong_log(uri, rid):
    return {
        "request": {"uri": uri, "method": "GET",
                    "headers": {"X-Request-Id": rid, "host": "shop.example", "user-agent": "shop-client/1.0",
                                "accept": "application/json"}},
        "response": {"status": 200, "headers": {"content-type": "application/json"}, "body": "{}"},
        "client_ip": "10.9.9.9",
        "started_at": 1700000000000,
    }


class FirewallTest(unittest.TestCase):
    def test_core_rule_set_judges_requests(self):
        need_rule_set(self)
        with FakeCloud() as cloud:
            envoy, kong, rest = free_port(), free_port(), free_port()
            d = Daemon(env={})
            rule_dir = os.path.join(d.tmp, "waf4") + "/"
            env = cloud.daemon_env()
            env.update({"GENERIC_LOG_HTTP_SERVICE_PORT": str(kong), "SAAS_CONNECTOR_LIMIT": "2",
                        "DP_SERVER_PORT": str(rest), "DP_PROFILER_PORT": str(free_port()),
                        "EXT_AUTHZ_HTTP_SERVICE_PORT": str(envoy), "GRPC_LOG_SERVER_PORT": str(free_port()),
                        "EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT": str(free_port()),
                        "EXT_ACL_NGINX_HTTP_SERVICE_PORT": str(free_port()), "TRANSACTION_FLUSH_WAIT": "0",
                        "BRACKWIN_WAF_DIR": rule_dir})
            d.env.update(env)
            pd = d.policy_dir
            write(os.path.join(pd, "policy.json"), json.dumps(policy(pd)))
            # D: our settings, the rule set's set-up and rules.
            write(os.path.join(rule_dir, "modsecurity.conf"), MODSECURITY_CONF)
            shutil.copyfile(os.path.join(CRS, "crs-setup.conf.example"), os.path.join(rule_dir, "crs-setup.conf"))
            shutil.copytree(os.path.join(CRS, "rules"), os.path.join(rule_dir, "rules"))
            # P: the version and the names of the files to read.
            write(os.path.join(pd, "waf", "version.txt"), "4.0.0\n")
            for name in os.listdir(os.path.join(CRS, "rules")):
                if name.endswith(".conf"):
                    write(os.path.join(pd, "waf", "rules", name), "")
            d.start()
            try:
                d.wait_for_line("ModsecLoadRules: Created WAF object (was missing)", timeout=60)
                wait_port(envoy)
                wait_port(kong)
                wait_port(rest)

                self.assertEqual(check(envoy, SQLI), (401, DENY))
                self.assertEqual(check(envoy, "/shop/item?id=42"), (200, b"OK"))

                self.assertEqual(post(kong, "/mergedlog", json.dumps(kong_log(SQLI, "k-sqli")).encode()),
                                 (200, b"OK"))
                self.assertEqual(post(kong, "/mergedlog", json.dumps(kong_log("/shop/item?id=42", "k-ok")).encode()),
                                 (200, b"OK"))
                # The checks above upload records of their own, so wait for
                # the two Kong records by their ids, not for a count.
                by_id = {}
                deadline = time.time() + 30
                while time.time() < deadline and not {"k-sqli", "k-ok"} <= by_id.keys():
                    time.sleep(0.05)
                    by_id = {}
                    for r in cloud.records():
                        by_id.setdefault(r.get("Id"), r)
                self.assertIn("k-sqli", by_id)
                self.assertIn("k-ok", by_id)
                rules = lambda rid: [json.loads(m) for m in by_id[rid].get("KelbrinAction.MatchedRules", [])]
                sqli = [m for m in rules("k-sqli") if m.get("PolicyRuleId") == 942100]
                self.assertEqual(len(sqli), 1, rules("k-sqli"))
                # The engine's audit text, one line per matched value.
                details = sqli[0].get("Details", "")
                self.assertTrue(details.startswith('[client "10.9.9.9"] Brackwin: '), details)
                self.assertIn('[id "942100"]', details)
                self.assertIn('[uri "%s"]' % SQLI, details)
                # The rule set's silent bookkeeping rules are no findings.
                self.assertFalse([m for m in rules("k-ok") if m.get("Rule") == "WAF_RequestVulnerability"],
                                 rules("k-ok"))

                # Nothing changed: nothing is loaded (said at info level).
                self.assertEqual(post(rest, "/dp-logconfig", b'{"data":{"level":"info"}}')[0], 200)
                start = len(d.lines())
                d.signal(signal.SIGUSR2)
                d.wait_for_line("Modsec update not needed", start=start)

                # A broken rule file with a new version: the load fails and
                # the serving instance keeps judging.
                write(os.path.join(rule_dir, "rules", "REQUEST-901-INITIALIZATION.conf"),
                      'SecRule ARGS "@noSuchOperator x" "id:901999,phase:1,pass"\n')
                write(os.path.join(pd, "waf", "version.txt"), "4.0.1\n")
                start = len(d.lines())
                d.signal(signal.SIGUSR2)
                d.wait_for_line("ModsecLoadRules: Failed to load Rules", start=start, timeout=60)
                d.wait_for_line("-------------------DONE POLICY UPDATE FOR APP:shop------------------", start=start)
                self.assertEqual(check(envoy, SQLI), (401, DENY))
                self.assertEqual(check(envoy, "/shop/item?id=42"), (200, b"OK"))
                self.assertEqual(d.sanitizer_reports(), [])
            finally:
                d.stop()

    def test_checks_without_a_request_id_are_each_judged_on_their_own_api(self):
        # The firewall runs for "GET /shop/a" only. Envoy checks without an
        # X-Request-Id share no transaction, so each is judged by its own
        # API's configuration whichever came first.
        with FakeCloud() as cloud:
            envoy = free_port()
            d = Daemon(env={})
            rule_dir = os.path.join(d.tmp, "waf4") + "/"
            env = cloud.daemon_env()
            env.update({"EXT_AUTHZ_HTTP_SERVICE_PORT": str(envoy), "SAAS_CONNECTOR_LIMIT": "2",
                        "GENERIC_LOG_HTTP_SERVICE_PORT": str(free_port()), "DP_SERVER_PORT": str(free_port()),
                        "DP_PROFILER_PORT": str(free_port()), "GRPC_LOG_SERVER_PORT": str(free_port()),
                        "EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT": str(free_port()),
                        "EXT_ACL_NGINX_HTTP_SERVICE_PORT": str(free_port()), "TRANSACTION_FLUSH_WAIT": "0",
                        "BRACKWIN_WAF_DIR": rule_dir})
            d.env.update(env)
            pd = d.policy_dir
            doc = policy(pd)
            doc["shop"]["localpolicydir"] = pd
            write(os.path.join(pd, "policy.json"), json.dumps(doc))
            write(os.path.join(pd, "api_config", "api-config.json"), json.dumps({"api-config": [
                {"api-name": "GET /shop/a", "services": "waf"}, {"api-name": "GET /shop/free", "services": ""}]}))
            rules = "REQUEST-942-APPLICATION-ATTACK-SQLI.conf"
            write(os.path.join(rule_dir, "modsecurity.conf"), MODSECURITY_CONF)
            write(os.path.join(rule_dir, "crs-setup.conf"), "# none\n")
            write(os.path.join(rule_dir, "rules", rules),
                  'SecRule ARGS "@contains attack" "id:942100,phase:2,deny,log,tag:\'attack-sqli\'"\n')
            write(os.path.join(pd, "waf", "version.txt"), "4.0.0\n")
            write(os.path.join(pd, "waf", "rules", rules), "")
            d.start()
            try:
                d.wait_for_line("ModsecLoadRules: Created WAF object (was missing)", timeout=60)
                wait_port(envoy)
                for order in (("/shop/a", "/shop/free"), ("/shop/free", "/shop/a"), ("/shop/a", "/shop/free")):
                    for api in order:
                        want = (401, DENY) if api == "/shop/a" else (200, b"OK")
                        self.assertEqual(check(envoy, api + "?q=attack", request_id=None), want,
                                         (order, api, d.lines()[-20:]))
                self.assertEqual(d.sanitizer_reports(), [])
            finally:
                d.stop()


if __name__ == "__main__":
    unittest.main()
