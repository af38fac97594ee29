"""docs/policy.md's examples load: every `policy.json` piece of the
document, merged into one policy, and every component file it shows, written
into the policy tree, are what a daemon starts with; the modules they
configure say they read them, and nothing in them is refused."""

import json
import os
import re
import subprocess
import unittest

from dorrik_process import SOURCE_DIR, Daemon

DOC = os.path.join(SOURCE_DIR, "docs", "policy.md")
CRS = os.environ.get("CRS_DIR") or os.path.join(SOURCE_DIR, "..", "shared", "crs")


def examples(text):
    """(target, body) of each fenced block that follows a line naming its
    target: "In `policy.json`:" or "File `path`:"."""
    out, target, lines, inside = [], None, [], False
    pending = None
    for line in text.splitlines():
        if inside:
            if line.startswith("```"):
                inside = False
                if pending:
                    out.append((pending, "\n".join(lines) + "\n"))
                pending = None
            else:
                lines.append(line)
            continue
        if line.startswith("```"):
            inside, lines = True, []
            continue
        if line.strip():
            m = re.fullmatch(r"(?:In|File) `([^`]+)`:", line.strip())
            pending = m.group(1) if m else None
    return out


def merge(into, piece):
    for k, v in piece.items():
        if isinstance(v, dict) and isinstance(into.get(k), dict):
            merge(into[k], v)
        else:
            into[k] = v


def local_dirs(obj, where):
    """Points every "localpolicydir" of the policy at the test's tree."""
    if isinstance(obj, dict):
        for k, v in obj.items():
            if k == "localpolicydir":
                obj[k] = where
            else:
                local_dirs(v, where)


class PolicyDocTest(unittest.TestCase):
    def test_the_examples_load(self):
        with open(DOC, encoding="utf-8") as f:
            blocks = examples(f.read())
        pieces = [json.loads(b) for t, b in blocks if t == "policy.json"]
        files = [(t, b) for t, b in blocks if t != "policy.json"]
        self.assertGreaterEqual(len(pieces), 12)
        self.assertGreaterEqual(len(files), 5)
        d = Daemon()
        # The firewall's rule directory as `make run` makes it.
        waf = os.path.join(d.tmp, "run-waf4") + "/"
        subprocess.run(["sh", os.path.join(SOURCE_DIR, "tests", "support", "run_waf_dir.sh"), waf, CRS], check=True)
        d.env["BRACKWIN_WAF_DIR"] = waf
        with open(os.path.join(d.policy_dir, "policy.json")) as f:
            policy = json.load(f)
        for p in pieces:
            merge(policy, p)
        local_dirs(policy, d.policy_dir)
        for name in policy["applications"]:
            self.assertIn(name, policy, "the document's applications list names %s" % name)
        with open(os.path.join(d.policy_dir, "policy.json"), "w") as f:
            json.dump(policy, f)
        for path, body in files:
            if path.endswith(".json"):
                json.loads(body)
            full = os.path.join(d.policy_dir, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(body)
        d.start()
        try:
            d.wait_for_line("API Validator: Done reading API Validation policy file Passed:1 Failed:0", timeout=30)
            if os.path.isdir(os.path.join(CRS, "rules")):
                d.wait_for_line("ModsecLoadRules: Created WAF object", timeout=120)
            for line in ("app:shop version:1", "rulesFilterPolicyUpdate: filters:",
                         "alertThrottlingGlobalPolicyUpdate: throttle period in minutes is: 1",
                         "IP Reputation Policy Update completed"):
                d.wait_for_line(line, timeout=20)
            n = d.wait_quiet()
            log = d.lines()[:n]
            # "Unknown type for:" names each element of a list the modules
            # read from the object as written: not a refusal.
            for bad in ("Global Policy: Failed", "Couldnt compile", "invalid", "Invalid", "not an object",
                        "Error converting from base64", "Failed to compile", "skipping", "couldnt open",
                        "Couldnt parse", "Couldnt insert", "error:"):
                self.assertEqual([l.split("msg=")[-1] for l in log if bad in l], [], bad)
        finally:
            d.stop()


class ExamplesTest(unittest.TestCase):
    def test_blocks_are_taken_only_after_a_line_naming_their_target(self):
        text = "Prose.\n\n```\nnot this\n```\n\nIn `policy.json`:\n\n```json\n{\"a\": 1}\n```\n\nFile `x/y.txt`:\n\n```\nline\n```\n"
        self.assertEqual(examples(text), [("policy.json", '{"a": 1}\n'), ("x/y.txt", "line\n")])

    def test_merge_goes_into_objects_and_replaces_the_rest(self):
        base = {"global": {"a": 1, "b": {"c": 2}}, "list": [1]}
        merge(base, {"global": {"b": {"d": 3}}, "list": [2]})
        self.assertEqual(base, {"global": {"a": 1, "b": {"c": 2, "d": 3}}, "list": [2]})


if __name__ == "__main__":
    unittest.main()
