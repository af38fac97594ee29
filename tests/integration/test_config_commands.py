"""The configuration, module and rule-engine commands from outside with curl:
the policy in force, every module's policy objects for one application, the
per-module run times after a few Kong logs, the rule engine's transaction
trace (its debug lines on standard error), rule flags and rule timings; and
the trace command of a daemon whose firewall is switched off."""

import json
import os
import subprocess
import time
import unittest
import urllib.request

from dorrik_process import Daemon, free_port, wait_port, write_file
from fake_cloud import FakeCloud

MODULES = {"Decryption", "IngressFilter", "RulesFilter", "IPReputation", "Session", "ActionEnforcer",
           "ControlParam", "SmartEngine", "APIValidator", "BrokenUserAuth", "BrokenUserAuthAlerts", "WAF",
           "alertThrottling", "StatsDataCollector", "DebugModule", "EgressFilter", "PII", "loggingEgressFilter"}
RULE_FILE = "REQUEST-942-APPLICATION-ATTACK-SQLI.conf"


def policy(policy_dir):
    return {
        "version": 1,
        "applications": ["global", "shopApp"],
        "global": {
            "version": 1,
            "localpolicydir": policy_dir,
            "globalconfig": {"mode": "Detection"},
            "waf": {"enabled": "yes", "waffilesdir": "waf/", "logging-rules": ["^942100$"]},
            "rule_filters": {"version": 1, "filters": [
                {"loc": "req.uri", "expr": ["/*"], "application": "shopApp", "action": "ModuleActionLog"}]},
        },
        "shopApp": {"version": 1, "globalconfig": {}, "waf": {"enabled": "yes"}},
        "app_domain_config": {},
    }



def curl(port, name, body=None):
    """POSTs one command with curl; answers (status, body text)."""
    cmd = ["curl", "-s", "-X", "POST", "-o", "-", "-w", "\n%{http_code}", "http://127.0.0.1:%d/%s" % (port, name)]
    if body is not None:
        cmd[1:1] = ["--header", "Content-Type: application/json", "--data-binary", body]
    out = subprocess.run(cmd, capture_output=True, check=True, timeout=20).stdout.decode()
    text, _, code = out.rpartition("\n")
    return int(code), text


def command(port, name, body=None):
    code, text = curl(port, name, body)
    assert code == 200, (name, code, text)
    return json.loads(text)


def kong_log(rid, uri="/shop/item?id=42"):
    return json.dumps({
        "request": {"uri": uri, "method": "GET",
                    "headers": {"X-Request-Id": rid, "host": "shop.example", "accept": "application/json"}},
        "response": {"status": 200, "headers": {"content-type": "application/json"}, "body": "{}"},
        "client_ip": "10.9.9.9",
        "started_at": 1700000000000,
    }).encode()


def wait_until(check, what, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("no %s within %ss" % (what, timeout))


class ConfigCommandsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = FakeCloud().__enter__()
        d = Daemon(env=dict(cls.cloud.daemon_env(), TRANSACTION_FLUSH_WAIT="0"))
        cls.kong, cls.rest = d.kong_port, d.rest_port
        rule_dir = os.path.join(d.tmp, "waf4") + "/"
        d.env["BRACKWIN_WAF_DIR"] = rule_dir
        pd = d.policy_dir
        write_file(os.path.join(pd, "policy.json"), json.dumps(policy(pd)))
        write_file(os.path.join(rule_dir, "modsecurity.conf"), "SecRuleEngine On\nSecRequestBodyAccess On\n")
        write_file(os.path.join(rule_dir, "crs-setup.conf"), "\n")
        write_file(os.path.join(rule_dir, "rules", RULE_FILE),
              'SecRule ARGS "@contains attack" "id:942100,phase:2,pass,log,msg:\'attack\'"\n')
        write_file(os.path.join(pd, "waf", "version.txt"), "1.0.0\n")
        write_file(os.path.join(pd, "waf", "rules", RULE_FILE), "")
        cls.daemon = d.start()
        d.wait_for_line("ModsecLoadRules: Created WAF object (was missing)", timeout=30)
        wait_port(cls.kong)
        wait_port(cls.rest)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.daemon.stop()
        finally:
            cls.cloud.__exit__(None, None, None)

    def post_log(self, rid, uri="/shop/item?id=42"):
        req = urllib.request.Request("http://127.0.0.1:%d/mergedlog" % self.kong, data=kong_log(rid, uri),
                                     method="POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            self.assertEqual(r.status, 200)

    def test_policy_in_force(self):
        self.assertEqual(command(self.rest, "dp-app-list"), ["global", "shopApp", "app_domain_config"])
        raw = command(self.rest, "dp-raw-config")
        self.assertEqual(set(raw), {"global", "shopApp", "app_domain_config"})
        self.assertEqual(raw["global"]["obj"]["global.waf.enabled"], "yes")
        dump = command(self.rest, "dp-debugdump")
        self.assertEqual(dump["Current_raw_policy"], raw)
        self.assertEqual(dump["system status"]["PolicyVersion"], "1")
        config = command(self.rest, "dp-systemconfig")
        self.assertEqual(config["waf-policy"]["Enabled"], True)
        self.assertEqual(config["waf-logging"], {"RegexString": "^942100$"})
        self.assertEqual(config["ruleFilters"], {"Version": 1})
        self.assertEqual(config["ruleFilterSet"]["Rules"], [])
        self.assertIn("FilterName", config["ingressURLFilterRules"])

    def test_module_policies_for_one_application(self):
        shop = command(self.rest, "dp-module-app-policy", '{"app":"shopApp"}')
        self.assertEqual(set(shop), MODULES)
        self.assertEqual(shop["WAF"]["PolicyObj"]["Enabled"], True)
        self.assertIn("ModsecWhitelist", shop["WAF"]["PolicyObj"])
        self.assertIsNone(shop["Decryption"]["PolicyObj"])
        self.assertEqual(shop["IPReputation"]["PolicyObj"], {"IpReputationEnabled": False, "GeoLocationEnabled": False})
        nobody = command(self.rest, "dp-module-app-policy", '{"app":"nosuch"}')
        self.assertEqual(set(nobody), MODULES)
        self.assertTrue(all(v["PolicyObj"] is None for v in nobody.values()), nobody)
        self.assertIn("shopApp", command(self.rest, "dp-modules")["WAF"])

    def test_module_timings(self):
        self.assertEqual(command(self.rest, "dp-module-timings-enable-disable", '{"enable":"true"}'), "Done")
        try:
            for i in range(3):
                self.post_log("t-%d" % i)
            # The logs pass the first phase on a worker: wait for the runs.
            wait_until(lambda: command(self.rest, "dp-module-timings", '{"clear":"false"}')["2"]["invoked"] >= 3,
                       "firewall runs")
        finally:
            self.assertEqual(command(self.rest, "dp-module-timings-enable-disable", "{}"), "Done")
        cleared = command(self.rest, "dp-module-timings", '{"clear":"true"}')
        self.assertGreaterEqual(cleared["2"]["invoked"], 3)
        self.assertGreater(cleared["2"]["TimeTaken"], 0)
        after = command(self.rest, "dp-module-timings")
        self.assertEqual(set(after), set(cleared))
        self.assertTrue(all(v == {"TimeTaken": 0, "invoked": 0} for v in after.values()), after)
        self.daemon.wait_for_line("TotalTime : ")

    def test_rule_engine_trace_flags_and_timings(self):
        d = self.daemon
        self.assertEqual(command(self.rest, "dp-crs-trace-enable"), "Debug logging enabled")
        try:
            start = len(d.stderr_lines())
            self.post_log("trace-1")
            wait_until(lambda: any('tx_id="' in l for l in d.stderr_lines()[start:]), "engine debug line")
        finally:
            self.assertEqual(command(self.rest, "dp-crs-trace-disable"), "Debug logging disabled")

        for body, reply in (('{"recordruletimings":"no"}', "true"), ('{"recordruletimingsclear":"no"}', "Unknown"),
                            ("", "Unknown"), ('{"recordruletimings":"true"}', "true")):
            self.assertEqual(command(self.rest, "dp-crsupdate-flags", body), reply, body)
        try:
            self.post_log("timed-1", "/shop/item?q=attack")
            timings = wait_until(lambda: command(self.rest, "dp-crsrule-timings"), "rule timings")
            self.assertIn("942100", timings)
            self.assertIsInstance(timings["942100"], int)
            d.wait_for_line("Rule Timings: ----")
            d.wait_for_line("Timings Max: ")
        finally:
            self.assertEqual(command(self.rest, "dp-crsupdate-flags",
                                     '{"recordruletimings":"false","recordruletimingsclear":"true"}'), "true")
        self.assertEqual(command(self.rest, "dp-crsrule-timings"), {})


class FirewallOffTest(unittest.TestCase):
    def test_trace_without_an_engine(self):
        rest = free_port()
        env = {k: str(free_port()) for k in (
            "GENERIC_LOG_HTTP_SERVICE_PORT", "DP_PROFILER_PORT", "EXT_AUTHZ_HTTP_SERVICE_PORT",
            "GRPC_LOG_SERVER_PORT", "EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT", "EXT_ACL_NGINX_HTTP_SERVICE_PORT")}
        env.update({"DP_SERVER_PORT": str(rest), "BRACKWIN_WAF": "false"})
        with Daemon(env=env) as d:
            wait_port(rest)
            d.wait_for_line("-------------------DONE WITH GLOBAL POLICY UPDATE")
            self.assertEqual(command(rest, "dp-crs-trace-enable"), "WAF object not found")
            self.assertEqual(curl(rest, "dp-crsrule-timings"), (200, ""))


if __name__ == "__main__":
    unittest.main()
