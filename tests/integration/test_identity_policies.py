"""The control-parameter and smart-engine policies, loaded and reloaded from outside."""

import json
import os
import signal
import subprocess
import unittest

from dorrik_process import Daemon, wait_port


def curl(port, name):
    cmd = ["curl", "-s", "-X", "POST", "http://127.0.0.1:%d/%s" % (port, name)]
    return json.loads(subprocess.run(cmd, capture_output=True, check=True, timeout=20).stdout)



CONTROLLED = {"controlled-params-v1": [{"GET /accounts/{id}": [{"Request.Path.id": {
    "relationship_id": "r1",
    "controlling-params-v1": [{"GET /me": [{"param": "Response.Body.account.id", "relationship": "equalset"}]}]}}]}]}


class IdentityPoliciesTest(unittest.TestCase):
    def write_policy(self, control_sum="", identity_sum="", models=None):
        urls = {}
        if control_sum:
            urls["control-params"] = {"checksum": control_sum}
        if identity_sum:
            urls["identity-params"] = {"checksum": identity_sum}
        shop = {"version": 1, "localpolicydir": self.d.policy_dir, "remotepolicycomponenturls": urls}
        if models is not None:
            shop["models"] = models
        policy = {
            "version": 1,
            "applications": ["global", "shop"],
            "global": {"version": 1, "localpolicydir": self.d.policy_dir, "globalconfig": {"mode": "Detection"}},
            "shop": shop,
            "app_domain_config": {},
        }
        with open(os.path.join(self.d.policy_dir, "policy.json"), "w") as f:
            json.dump(policy, f)

    def write_control(self, body):
        os.makedirs(os.path.join(self.d.policy_dir, "control-params"), exist_ok=True)
        with open(self.control_file, "w") as f:
            json.dump(body, f)

    def reload(self):
        """Reloads; answers the index of the line that ends this load's update of shop, and the load's first line."""
        first = len(self.d.lines())
        self.d.signal(signal.SIGUSR2)
        return self.d.wait_for_line("-------------------DONE POLICY UPDATE FOR APP:shop-", start=first), first

    def logged(self, text, start, end):
        return any(text in l for l in self.d.lines()[start:end + 1])

    def test_loads_and_reloads(self):
        self.d = Daemon(env={"TRANSACTION_FLUSH_WAIT": "0"})
        port = self.d.rest_port
        try:
            self.control_file = os.path.join(self.d.policy_dir, "control-params", "control-params.json")
            with open(os.path.join(self.d.policy_dir, "debug", "log.yaml"), "w") as f:
                f.write("level: trace\ninterval: 0\n")
            self.write_policy(identity_sum="abc")
            self.d.start()
            n = self.d.wait_for_line("msg=Error reading control params file:" + self.control_file + " err:")
            n = self.d.wait_for_line("msg=UPDATE POLICY: Updates failed for :ControlParam app:shop", start=n)
            n = self.d.wait_for_line("msg=SmartEngineIDRCPolicyUpdate: Initiated, Starting with Identity", start=n)
            n = self.d.wait_for_line("msg=IdentityCfg.ModuleVersion is: 2", start=n)
            n = self.d.wait_for_line("-------------------DONE POLICY UPDATE FOR APP:shop-", start=n)
            wait_port(port)

            self.write_control({})
            n, first = self.reload()
            self.assertTrue(self.logged("msg=No relevant configurations present for control param", first, n))

            self.write_control({"policyruleid": "12345"})
            n, first = self.reload()
            self.assertTrue(self.logged("msg=No controlled params config present", first, n))
            self.assertEqual(curl(port, "dp-dump-alert-debounce"), {"policy_rule_ids": [12345]})

            # Control-parameter versions: abc gives 2, abc again keeps it, abd gives 3;
            # identity versions: abc kept at 2, then abd gives 3.
            self.write_control(CONTROLLED)
            self.write_policy(control_sum="abc", identity_sum="abc")
            n, first = self.reload()
            self.assertTrue(self.logged("msg=New Control Params Global Config ModuleVersion is: 2", first, n))
            self.assertFalse(self.logged("IdentityCfg.ModuleVersion is:", first, n))
            stats = curl(port, "dp-relationship-stats")
            self.assertEqual(stats["shop"]["ControlParam"], {"ParamStats": {"r1": {}}})
            self.assertEqual(stats["shop"]["IdentityParam"], {})
            self.assertEqual(curl(port, "dp-dump-alert-debounce"), {"policy_rule_ids": [12345, 2600000]})
            self.assertEqual(curl(port, "dp-model-param-stats")["ControlParam"],
                             {"App": {"shop": {"ParamStats": {"r1": {}}}}})

            n, first = self.reload()
            self.assertFalse(self.logged("ModuleVersion is:", first, n))

            self.write_policy(control_sum="abd", identity_sum="abd")
            n, first = self.reload()
            self.assertTrue(self.logged("msg=New Control Params Global Config ModuleVersion is: 3", first, n))
            self.assertTrue(self.logged("msg=IdentityCfg.ModuleVersion is: 3", first, n))

            # The models inside the application: no identity file is read.
            self.write_policy(control_sum="abd", identity_sum="abd", models={"identity-params": {"params_v1": [
                {"GET /me": [{"param": "Request.Header.x-user", "relationship_id": "id1"}]}]}})
            n, first = self.reload()
            self.assertTrue(self.logged("msg=SmartEngineIDRCPolicyUpdate: Initiated, Starting with Identity", first, n))
            self.assertTrue(self.logged("msg=UpdateIdentityParams: Updating identity for api: GET /me", first, n))
            self.assertFalse(self.logged("identity-resps config file:", first, n))
            stats = curl(port, "dp-relationship-stats")
            self.assertEqual(stats["shop"]["IdentityParam"], {"ParamStats": {"id1": {}}})

            self.assertIsNone(self.d.proc.poll())
            self.d.signal(signal.SIGTERM)
            self.assertEqual(self.d.wait_exit(), 0)
        finally:
            self.d.__exit__(None, None, None)


if __name__ == "__main__":
    unittest.main()
