"""The session settings, key hashing and cache commands, driven from outside."""

import json
import os
import signal
import subprocess
import unittest

from dorrik_process import Daemon, wait_port


def curl(port, name, body=None):
    cmd = ["curl", "-s", "-X", "POST", "http://127.0.0.1:%d/%s" % (port, name)]
    if body is not None:
        cmd[1:1] = ["--header", "Content-Type: application/json", "--data-binary", json.dumps(body)]
    return json.loads(subprocess.run(cmd, capture_output=True, check=True, timeout=20).stdout)


def write_policy(d, globalconfig):
    policy = {
        "version": 1,
        "applications": ["global", "shop"],
        "global": {"version": 1, "localpolicydir": d.policy_dir, "globalconfig": dict(globalconfig, mode="Detection")},
        "shop": {"version": 1, "globalconfig": {"redaction": "no"}},
        "app_domain_config": {},
    }
    with open(os.path.join(d.policy_dir, "policy.json"), "w") as f:
        json.dump(policy, f)



class SessionSettingsTest(unittest.TestCase):
    def test_settings_hashing_and_cache_commands(self):
        d = Daemon(env={"TRANSACTION_FLUSH_WAIT": "0"})
        port = d.rest_port
        try:
            with open(os.path.join(d.policy_dir, "debug", "log.yaml"), "w") as f:
                f.write("level: trace\ninterval: 0\n")
            write_policy(d, {})
            d.start()
            n = d.wait_for_line("msg=Global policy version:1")
            wait_port(port)

            self.assertEqual(curl(port, "dp-calc-session-key", {"api": "sid-abc"}),
                             {"session_key": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})

            # A forced reload with new session settings; the session update
            # of the application forgets its learned locations.
            write_policy(d, {"session-key-hash-type": "fnv", "max-session-key-bytes": "8",
                             "session-cache-timeout-sec": "0"})
            d.signal(signal.SIGUSR2)
            n = d.wait_for_line("msg=session-cache-timeout-sec not configured, defaulting to: 86400", start=n)
            self.assertIn("level=error", d.lines()[n])
            d.wait_for_line("msg=Clearing auth location cache for app: shop auth session key size: 0 "
                            "session key size: 0", start=n)
            d.wait_for_line("msg=Session max key length:8 bytes")

            self.assertEqual(curl(port, "dp-calc-session-key", {"api": "abc"}), {"session_key": "16654208175385433931"})
            a = curl(port, "dp-calc-session-key", {"api": "prefix-A-12345678"})
            b = curl(port, "dp-calc-session-key", {"api": "prefix-B-12345678"})
            self.assertEqual(a, b)
            self.assertEqual(a, curl(port, "dp-calc-session-key", {"api": "12345678"}))

            self.assertEqual(curl(port, "dp-testsetmemorystress"), {"message": "memoryStressSwitched on"})
            self.assertEqual(curl(port, "dp-testresetmemorystress"), {"message": "memoryStressSwitched off"})
            self.assertEqual(curl(port, "dp-sessioncacheclear"), {"message": "Cache Cleared"})
            self.assertEqual(curl(port, "dp-sessioncacheshow", {"api": "sid-"}),
                             {"sessionCache": "Too much data to dump, use key to narrow down"})
            self.assertEqual(curl(port, "dp-sessioncacheshow", {"api": "nope"}), {"sessionCache": "Not found"})
            self.assertEqual(curl(port, "dp-dumpsession", {"count": "all"}), {})
            self.assertEqual(len(curl(port, "dp-sessionlist")["session_list"]["HashArray"]), 16)
            # The dump above walked the new list once.
            self.assertEqual(curl(port, "dp-sessionliststats"), {"session_list_stats": {"Walked": 1}})
            stats = curl(port, "dp-debugstats")
            self.assertEqual(stats["SessionGlobalStats"], {})
            self.assertGreaterEqual(stats["AuthLocationCacheStats"].get("PolicyInvalidation", 0), 2)
        finally:
            d.__exit__(None, None, None)


if __name__ == "__main__":
    unittest.main()
