import json
import os
import signal
import unittest

from dorrik_process import Daemon

SPEC = """openapi: 3.0.3
info: {title: pets, version: "1.0"}
servers:
  - url: http://pets.example:8080/
paths:
  /pets:
    get:
      parameters:
        - {name: limit, in: query, schema: {type: integer, maximum: 100}}
      responses:
        "200": {description: pets}
"""


def write_policy(d, version, hostcheck):
    policy = {
        "version": version,
        "applications": ["global", "petApp"],
        "global": {"version": version, "localpolicydir": d.policy_dir, "globalconfig": {"mode": "Detection"}},
        "petApp": {"version": version, "localpolicydir": d.policy_dir,
                   "openapispec": {"enabled": "yes", "hostcheck": hostcheck}},
        "app_domain_config": {},
    }
    with open(os.path.join(d.policy_dir, "policy.json"), "w") as f:
        json.dump(policy, f)


class OpenAPIPolicyTest(unittest.TestCase):
    def test_specification_files_load_and_host_check_rewrites_them(self):
        d = Daemon()
        try:
            spec_dir = os.path.join(d.policy_dir, "openapispec")
            os.makedirs(spec_dir, exist_ok=True)
            spec = os.path.join(spec_dir, "pets.yaml")
            with open(spec, "w") as f:
                f.write(SPEC)
            write_policy(d, 3, "yes")
            d.start()
            n = d.wait_for_line("API Validator: Done reading API Validation policy file Passed:1 Failed:0")
            self.assertTrue(any("API Validator: success in loading the open api spec file name: " in l
                                for l in d.lines()[:n + 1]))
            self.assertFalse(os.path.exists(spec + "-orig"))

            # Host check off: the file loses its servers, the original is kept.
            write_policy(d, 4, "no")
            d.signal(signal.SIGUSR1)
            n = d.wait_for_line("API Validator: Done reading API Validation policy file Passed:1 Failed:0",
                                start=n + 1)
            with open(spec + "-orig") as f:
                self.assertEqual(f.read(), SPEC)
            with open(spec) as f:
                self.assertNotIn("servers", f.read())

            # On again: the backup is put back.
            write_policy(d, 5, "yes")
            d.signal(signal.SIGUSR1)
            n = d.wait_for_line("API Validator: Done reading API Validation policy file Passed:1 Failed:0",
                                start=n + 1)
            self.assertFalse(os.path.exists(spec + "-orig"))
            with open(spec) as f:
                self.assertEqual(f.read(), SPEC)

            # An empty folder loads nothing.
            os.remove(spec)
            write_policy(d, 6, "yes")
            d.signal(signal.SIGUSR1)
            d.wait_for_line("API Validator: Done reading API Validation policy file Passed:0 Failed:0", start=n + 1)

            self.assertIsNone(d.proc.poll())
            d.signal(signal.SIGTERM)
            self.assertEqual(d.wait_exit(), 0)
        finally:
            d.__exit__(None, None, None)


if __name__ == "__main__":
    unittest.main()
