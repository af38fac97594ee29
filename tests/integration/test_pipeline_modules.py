import json
import os
import signal
import unittest

from dorrik_process import Daemon

ROWS = ["Decryption", "IngressFilter", "RulesFilter", "IPReputation", "Session", "ActionEnforcer",
        "ControlParam", "SmartEngine", "APIValidator", "BrokenUserAuth", "BrokenUserAuthAlerts", "WAF",
        "alertThrottling", "StatsDataCollector", "DebugModule", "EgressFilter", "PII", "loggingEgressFilter"]
STOPPED = ["ActionEnforcer", "APIValidator", "WAF", "StatsDataCollector", "DebugModule"]


def write_policy(d, version):
    policy = {
        "version": version,
        "applications": ["global", "shop"],
        "global": {"version": version, "localpolicydir": d.policy_dir, "globalconfig": {"mode": "Detection"}},
        "shop": {"globalconfig": {}},
        "app_domain_config": {},
    }
    with open(os.path.join(d.policy_dir, "policy.json"), "w") as f:
        json.dump(policy, f)
    with open(os.path.join(d.policy_dir, "debug", "log.yaml"), "w") as f:
        f.write("level: info\ninterval: 0\n")


class ModuleRegistryTest(unittest.TestCase):
    def test_reload_stops_and_restarts_the_modules(self):
        d = Daemon(env={"TRANSACTION_FLUSH_WAIT": "0"})
        try:
            write_policy(d, 3)
            d.start()
            n = d.wait_for_line("Registering for timer 2 sec")
            # The first load ends with every row running, in row order.
            running = [l for l in d.lines()[:n] if "TargetState: 2CurrentState: 2" in l]
            self.assertEqual([r for r in ROWS if any("msg=UPDATE POLICY: %sTargetState" % r in l for l in running)],
                             ROWS)

            write_policy(d, 4)
            d.signal(signal.SIGUSR1)
            start = n + 1
            first = d.wait_for_line("-------------------STARTING APP DOMAIN POLICY UPDATE ------------------",
                                    start=start)
            d.wait_for_line("-------------------DONE WITH APP DOMAIN POLICY UPDATE ------------------", start=first)
            d.wait_for_line("-------------------DONE POLICY UPDATE FOR APP:shop------------------", start=first)
            last = d.wait_for_line("msg=UPDATE POLICY: loggingEgressFilterTargetState: 2CurrentState: 2", start=first)
            reload_lines = d.lines()[start:last + 1]
            stopped = [r for r in ROWS if any("msg=UPDATE POLICY: module:%s placed in Stop state" % r in l
                                              for l in reload_lines)]
            self.assertEqual(stopped, STOPPED)
            # Stopping comes before the configuration is applied.
            stop_at = max(i for i, l in enumerate(reload_lines) if "placed in Stop state" in l)
            apply_at = min(i for i, l in enumerate(reload_lines) if "STARTING APP DOMAIN POLICY UPDATE" in l)
            self.assertLess(stop_at, apply_at)
            self.assertEqual(sum("TargetState: 2CurrentState: 2" in l for l in reload_lines), len(ROWS))

            self.assertIsNone(d.proc.poll())
            d.signal(signal.SIGTERM)
            self.assertEqual(d.wait_exit(), 0)
        finally:
            d.__exit__(None, None, None)


if __name__ == "__main__":
    unittest.main()
