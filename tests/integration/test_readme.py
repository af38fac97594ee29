"""README.md's examples, run as written against a daemon started the way
`make run` starts it, so the README stays true.

Every indented block of the README is read as shell commands. A `# text`
line under a command is what that command prints (blanks folded, "..."
standing for anything); `# log: text` is a line the daemon logs. The ports
the examples name are the defaults; the test's daemon listens elsewhere, so
each `localhost:PORT` is pointed at the test's own listener for that
setting, and `$(pidof dorrik)` at the test's daemon. The lines that start
things (`make ...`, the receiver) are done by the test itself: the settings
a `make run` line gives are the daemon's, and the receiver is a FakeCloud.
"""

import os
import re
import shlex
import subprocess
import time
import unittest

from dorrik_process import SOURCE_DIR, Daemon
from fake_cloud import FakeCloud

README = os.path.join(SOURCE_DIR, "README.md")
CRS = os.environ.get("CRS_DIR") or os.path.join(SOURCE_DIR, "..", "shared", "crs")
RUN_WAF_DIR = os.path.join(SOURCE_DIR, "tests", "support", "run_waf_dir.sh")

# The default port of each listener the README may name.
DEFAULT_PORTS = {
    9002: "EXT_AUTHZ_HTTP_SERVICE_PORT",
    9003: "GRPC_LOG_SERVER_PORT",
    9004: "GENERIC_LOG_HTTP_SERVICE_PORT",
    9006: "EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT",
    9007: "EXT_ACL_NGINX_HTTP_SERVICE_PORT",
    9008: "ACL_AWS_HTTP_SERVICE_PORT",
    9009: "OTLP_TRACE_PORT",
    9101: "DP_SERVER_PORT",
    9110: "DP_PROFILER_PORT",
}
RECEIVER = "python3 tests/support/fake_cloud.py"
RECEIVER_PORT = 8090


class Step:
    def __init__(self, section, command):
        self.section, self.command, self.prints, self.logs = section, command, [], []


def complete(text):
    try:
        shlex.split(text)
    except ValueError:
        return False
    return not text.endswith("\\")


def steps(readme_text):
    """The README's commands in order, each with what it should print or log."""
    out, section, block, prev_blank = [], "", [], True
    lines = readme_text.splitlines() + [""]
    for line in lines:
        if line.startswith("## "):
            section = line[3:].strip()
        if line.startswith("    ") and (block or prev_blank):
            block.append(line[4:])
        elif block:
            pending = ""
            for b in block:
                if pending:
                    pending += "\n" + b
                elif b.startswith("# log: "):
                    out[-1].logs.append(b[len("# log: "):])
                    continue
                elif b.startswith("# "):
                    out[-1].prints.append(b[2:])
                    continue
                else:
                    pending = b
                if complete(pending):
                    out.append(Step(section, pending))
                    pending = ""
            assert not pending, "an unfinished command in README.md: %r" % pending
            block = []
        prev_blank = not line.strip()
    return out


def pattern(expected):
    parts = [re.escape(p) for p in " ".join(expected.split()).split("...")]
    return re.compile("^" + ".*".join(parts) + "$", re.S)


def make_run_env(command):
    """The settings a `VAR=value ... make run` line gives."""
    env = {}
    for word in shlex.split(command):
        if word == "make":
            break
        name, _, value = word.partition("=")
        env[name] = value
    return env


class ReadmeTest(unittest.TestCase):
    def setUp(self):
        with open(README, encoding="utf-8") as f:
            self.steps = steps(f.read())

    def start(self, crs_dir, env, cloud):
        d = Daemon(env={})
        waf = os.path.join(d.tmp, "run-waf4") + "/"
        subprocess.run(["sh", RUN_WAF_DIR, waf, crs_dir], check=True)
        d.env["BRACKWIN_WAF_DIR"] = waf
        for k, v in env.items():
            d.env[k] = v.replace("127.0.0.1:%d" % RECEIVER_PORT, "127.0.0.1:%d" % cloud.port)
        d.start()
        self.addCleanup(d.stop)
        d.wait_for_line("init_nginx_downstream: starting", timeout=60)
        return d

    def shell(self, d, command):
        def port(m):
            p = int(m.group(1))
            self.assertIn(p, DEFAULT_PORTS, "README.md names port %d, which this test does not know" % p)
            return "localhost:%d" % d.port(DEFAULT_PORTS[p])
        command = re.sub(r"localhost:(\d+)", port, command)
        command = command.replace("$(pidof dorrik)", str(d.proc.pid))
        r = subprocess.run(["bash", "-c", command], cwd=d.tmp, capture_output=True, timeout=30)
        return r.returncode, r.stdout.decode("utf-8", "replace")

    def run_step(self, d, step):
        deadline = time.time() + 15
        while True:
            rc, out = self.shell(d, step.command)
            folded = " ".join(out.split())
            ok = rc == 0 and all(pattern(p).match(folded) for p in step.prints)
            # A record reaches the command service once the connector has
            # encoded it: a read may be a moment early.
            if ok or time.time() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(rc, 0, "%s: %r failed:\n%s" % (step.section, step.command, out))
        for p in step.prints:
            self.assertRegex(folded, pattern(p), "%s: %r" % (step.section, step.command))
        for text in step.logs:
            d.wait_for_line(text, timeout=20)

    def test_every_example_answers_as_shown(self):
        if not os.path.isdir(os.path.join(CRS, "rules")):
            if os.environ.get("CI") == "true":
                self.fail("CI=true needs the Core Rule Set at %s" % CRS)
            self.skipTest("no Core Rule Set at %s" % CRS)
        runs = [s for s in self.steps if re.search(r"(^|\s)make run\b", s.command) and "=" in s.command.split()[0]]
        self.assertEqual(len(runs), 1, "one `VAR=... make run` line gives the upload settings")
        self.assertTrue(any(s.command.startswith(RECEIVER + " %d" % RECEIVER_PORT) for s in self.steps))
        env = make_run_env(runs[0].command)
        self.assertTrue({"TENANT_ID", "INTERNAL_KRN_ID", "DEBUG_SAAS_URL"} <= set(env))
        with FakeCloud() as cloud:
            d = self.start(CRS, env, cloud)
            ran = 0
            for step in self.steps:
                first = step.command.split()[0]
                if "make" in shlex.split(step.command) or step.command.startswith(RECEIVER) or first.startswith("build/"):
                    continue
                with self.subTest(step.command[:60]):
                    self.run_step(d, step)
                ran += 1
            self.assertGreaterEqual(ran, 8)
            # The attack was judged by the rule set and both checks went up.
            self.assertTrue(cloud.wait_for_records(2))

    def test_without_a_rule_set_the_benign_example_still_passes(self):
        with FakeCloud() as cloud:
            d = self.start("/nonexistent", {}, cloud)
            benign = [s for s in self.steps if "/auth" in s.command and s.prints == ["OK 200"]]
            self.assertTrue(benign)
            self.run_step(d, benign[0])
            d.wait_for_line("the firewall has no rules", timeout=20)
            lines = [l for l in d.lines() if "the firewall has no rules" in l]
            self.assertEqual(len(lines), 1, lines)
            self.assertIn("/nonexistent", lines[0])


class StepsTest(unittest.TestCase):
    def test_commands_expectations_and_continued_lines(self):
        text = """
## A

    curl -s localhost:9004/x -d '{"a":
      1}'
    # OK
    kill -USR1 $(pidof dorrik)
    # log: reloaded

Prose.

    echo a \\
      b
"""
        got = steps(text)
        self.assertEqual([s.command for s in got],
                         ["curl -s localhost:9004/x -d '{\"a\":\n  1}'", "kill -USR1 $(pidof dorrik)", "echo a \\\n  b"])
        self.assertEqual(got[0].prints, ["OK"])
        self.assertEqual(got[1].logs, ["reloaded"])
        self.assertEqual(got[0].section, "A")

    def test_pattern(self):
        self.assertTrue(pattern('{"app":"default","lastSaasLog":{...}}').match('{"app":"default","lastSaasLog":{"a":1}}'))
        self.assertFalse(pattern('{"app":"default","lastSaasLog":{...}}').match('{"app":"","lastSaasLog":null}'))
        self.assertTrue(pattern("OK 200").match("OK 200"))


if __name__ == "__main__":
    unittest.main()
