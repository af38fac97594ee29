import json
import os
import signal
import unittest

from dorrik_process import Daemon


def write_policy(d, version, extra=None):
    policy = {
        "version": version,
        "applications": ["global", "shop"],
        "global": {"version": 1, "localpolicydir": d.policy_dir, "globalconfig": {"mode": "Detection"}},
        "shop": {"globalconfig": {"redaction": "no"}},
        "app_domain_config": {},
    }
    policy.update(extra or {})
    with open(os.path.join(d.policy_dir, "policy.json"), "w") as f:
        json.dump(policy, f)


def write_log_yaml(d, text):
    with open(os.path.join(d.policy_dir, "debug", "log.yaml"), "w") as f:
        f.write(text)


class PolicyReloadTest(unittest.TestCase):
    ENV = {"TRANSACTION_FLUSH_WAIT": "0"}

    def start(self, d, version=7):
        write_policy(d, version)
        d.start()
        d.wait_for_line("msg=Global policy version:%d" % version)

    def test_reload_unchanged_broken_and_forced(self):
        d = Daemon(env=self.ENV)
        try:
            self.start(d)
            n = d.wait_for_line("msg=app:shop version:0")

            d.signal(signal.SIGUSR1)
            n = d.wait_for_line("msg=No change in global policy", start=n)

            with open(os.path.join(d.policy_dir, "policy.json"), "w") as f:
                f.write('{"version": 8, "applications": [')
            d.signal(signal.SIGUSR1)
            n = d.wait_for_line("msg=Global Policy: Failed to unmarshall: ", start=n)
            self.assertIsNone(d.proc.poll(), "a broken policy must not end the process")

            # A file of the wrong shape is refused as a whole; the version in
            # force stays, so the same version is still "no change" later.
            with open(os.path.join(d.policy_dir, "policy.json"), "w") as f:
                json.dump({"version": 9, "applications": "global"}, f)
            d.signal(signal.SIGUSR1)
            n = d.wait_for_line("msg=Global Policy: Invalid policy file: ", start=n)

            write_policy(d, 7)
            d.signal(signal.SIGUSR1)
            n = d.wait_for_line("msg=No change in global policy", start=n)

            # Forced: every object again, although no version changed.
            d.signal(signal.SIGUSR2)
            n = d.wait_for_line("msg=Global policy version:7", start=n)
            d.wait_for_line("msg=app:global version:1", start=n)
            d.wait_for_line("msg=app:shop version:0", start=n)
            self.assertIsNone(d.proc.poll())
            d.signal(signal.SIGTERM)
            self.assertEqual(d.wait_exit(), 0)
        finally:
            d.__exit__(None, None, None)

    def test_deep_policy_loads_and_a_deeper_one_is_refused(self):
        def write_deep(d, version, app_version, total):
            # `total` levels counted from the document: it, "shop", then
            # the objects nested under "shop" (written as text: Python's
            # encoder stops short of such depths).
            deep = '{"a": ' * (total - 2) + '"leaf"' + "}" * (total - 2)
            write_policy(d, version, {"shop": {"version": app_version, "globalconfig": {"redaction": "no"},
                                               "deep": "@DEEP@"}})
            path = os.path.join(d.policy_dir, "policy.json")
            with open(path) as f:
                text = f.read()
            with open(path, "w") as f:
                f.write(text.replace('"@DEEP@"', deep))

        d = Daemon(env=self.ENV)
        try:
            write_deep(d, 7, 3, 1000)
            d.start()
            n = d.wait_for_line("msg=Global policy version:7")
            d.wait_for_line("msg=app:shop version:3", start=n)
            self.assertFalse([l for l in d.lines() if "Failed to unmarshall" in l])

            write_deep(d, 8, 4, 1001)
            d.signal(signal.SIGUSR1)
            n = d.wait_for_line("err: nested deeper than 1000 levels", start=n)
            self.assertIn("msg=Global Policy: Failed to unmarshall: ", d.lines()[n])
            # The policy in force stays: the same version again is no change.
            write_deep(d, 7, 3, 1000)
            d.signal(signal.SIGUSR1)
            d.wait_for_line("msg=No change in global policy", start=n)
            self.assertIsNone(d.proc.poll())
        finally:
            d.__exit__(None, None, None)

    def test_log_level_follows_the_policy_tree(self):
        d = Daemon(env=self.ENV)
        try:
            write_log_yaml(d, "level: debug\ninterval: 0\n")
            self.start(d)
            n = d.wait_for_line("msg=&{Level:debug ClearOnRead:yes Interval:3600}")
            d.signal(signal.SIGUSR1)
            d.wait_for_line("level=debug src=dp id=<nil> key=<nil> msg=MAIN: Received signal updating policy: ", start=n)

            # Read again on every global update; the global object's own
            # version did not change, so it takes a forced reload.
            write_log_yaml(d, "level: error\n")
            d.signal(signal.SIGUSR2)
            n = d.wait_for_line("msg=&{Level:error ClearOnRead:yes Interval:3600}", start=n)
            d.signal(signal.SIGUSR1)
            d.wait_for_line("msg=No change in global policy", start=n)
            self.assertFalse(any("Received signal updating policy" in l for l in d.lines()[n:]))
        finally:
            d.__exit__(None, None, None)

    def test_environment_lines(self):
        env = dict(self.ENV, MAX_SAAS_QUEUE_HOLDING_CAP="abc",
                   TRAFFIC_DISTRIBUTION_HASH_MECHANISM=" Client-IP-Addr ,round-robin,bogus")
        with Daemon(env=env) as d:
            d.wait_for_line("msg=MAX_SAAS_QUEUE_HOLDING_CAP set to :16384")
            d.wait_for_line("msg=Traffic Distribution Hash Mechanism: client-ip-addr(2) added")
            d.wait_for_line("msg=Invalid hash mechanism: bogus")
            d.wait_for_line("msg=Global policy version:1")


if __name__ == "__main__":
    unittest.main()
