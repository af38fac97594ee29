"""The personal-data rule caches built from an application's policy and entity-info file, driven from outside."""

import json
import os
import subprocess
import unittest

from dorrik_process import Daemon, wait_port


def curl(port, name, body=None):
    cmd = ["curl", "-s", "-X", "POST", "http://127.0.0.1:%d/%s" % (port, name)]
    if body is not None:
        cmd[1:1] = ["--header", "Content-Type: application/json", "--data-binary", json.dumps(body)]
    return json.loads(subprocess.run(cmd, capture_output=True, check=True, timeout=20).stdout)



ENTITY_INFO = {
    "entity-1": {"name": "EMAIL", "mask-value": "*", "mask-characters": "4", "objective": "anonymized"},
    "static-entity-1": {"action": "apply", "endpoint": "POST /users", "location": "Request.header",
                        "param-name": "x-user-email", "pii-type": "EMAIL"},
    "static-entity-2": {"action": "apply", "endpoint": "POST /users", "location": "Request.query",
                        "param-name": "email", "pii-type": "EMAIL"},
    "static-entity-3": {"action": "skip", "endpoint": "GET /skipped", "location": "Request.query",
                        "param-name": "email", "pii-type": "EMAIL"},
}


def write_policy(d):
    os.makedirs(os.path.join(d.policy_dir, "pii"), exist_ok=True)
    with open(os.path.join(d.policy_dir, "pii", "entity-info.json"), "w") as f:
        json.dump(ENTITY_INFO, f)
    policy = {
        "version": 1,
        "applications": ["global", "shop"],
        "global": {"version": 1, "localpolicydir": d.policy_dir, "globalconfig": {"mode": "Detection"}},
        "shop": {"version": 1, "localpolicydir": d.policy_dir, "anonymizer": {"version": "3"}},
        "app_domain_config": {},
    }
    with open(os.path.join(d.policy_dir, "policy.json"), "w") as f:
        json.dump(policy, f)


class PIICacheCommandsTest(unittest.TestCase):
    def test_static_cache_show_stats_and_clear(self):
        d = Daemon(env={"TRANSACTION_FLUSH_WAIT": "0", "PII_API_KEY_VALUE": "k3y-s3cret"})
        port = d.rest_port
        try:
            write_policy(d)
            d.start()
            d.wait_for_line("msg=Global policy version:1")
            wait_port(port)

            shown = curl(port, "dp-piicacheshow", {"api": "POST /users"})
            self.assertEqual(list(shown), ["shop"])
            self.assertEqual(shown["shop"]["API"], "POST /users")
            request, response = shown["shop"]["PII Static Cache"]
            self.assertEqual(request["State"], 4)
            header = request["HeaderAnonyInfo"]["X-User-Email"]
            self.assertEqual((header["GenJSONPath"], header["type"], header["score"]), ("X-User-Email", "EMAIL", 255))
            self.assertEqual(request["QueryAnonyInfo"]["email.#"]["GenJSONPath"], "email.#")
            self.assertNotIn("BodyAnonyInfo", request)
            self.assertEqual(response["State"], 0)

            # A skip rule never reaches the static cache.
            self.assertEqual(curl(port, "dp-piicacheshow", {"api": "GET /skipped"}),
                             {"shop": {"API": "GET /skipped", "PII Static Cache": None}})
            whole = curl(port, "dp-piicacheshow")
            self.assertEqual(list(whole["shop"]["PII Static Cache " + "-" * 48]), ["POST /users"])
            self.assertEqual(curl(port, "dp-piicachestats"), {"shop": {"pii cache stats": {}}})

            # Clearing drops samples and statistics; the policy's rules stay,
            # so anonymization goes on.
            self.assertEqual(curl(port, "dp-piicacheclear"), {"message": "Cache Cleared"})
            self.assertEqual(curl(port, "dp-piicacheshow", {"api": "POST /users"}), shown)
            self.assertEqual(curl(port, "dp-piicachestats"), {"shop": {"pii cache stats": {}}})
            # The analyzer key is a secret: it reaches no log line.
            self.assertFalse([l for l in d.lines() + d.stderr_lines() if "k3y-s3cret" in l])
        finally:
            d.__exit__(None, None, None)


if __name__ == "__main__":
    unittest.main()
