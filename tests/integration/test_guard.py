"""Bypass points from the environment and the exception commands, on the real daemon."""

import json
import socket
import subprocess
import time
import unittest

from dorrik_process import Daemon, free_port


def post(port, path):
    out = subprocess.run(["curl", "-s", "-X", "POST", "-o", "-", "-w", "\n%{http_code}",
                          "http://127.0.0.1:%d/%s" % (port, path)],
                         capture_output=True, check=True, timeout=20).stdout.decode()
    text, _, code = out.rpartition("\n")
    return int(code), text


def wait_port(port, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("command service did not listen on %d" % port)


class GuardTest(unittest.TestCase):
    def test_bypass_list_and_exception_commands(self):
        port = free_port()
        with Daemon(env={"DP_SERVER_PORT": str(port), "BYPASS": "authzbypass, x"}) as d:
            wait_port(port)
            # Logged before the logger is set up: on standard error.
            text = "\n".join(d.stderr_lines() + d.lines())
            self.assertIn("BYPASS: bypass point set: authzbypass", text)
            self.assertIn("BYPASS: bypass point invalid: x", text)
            self.assertEqual(text.count("BYPASS: bypass point set: "), 1)
            self.assertEqual(text.count("BYPASS: bypass point invalid: "), 1)
            # The latency set-up comes before the start-up banner.
            self.assertLess(text.index("EnableLatencyCalculation: true"),
                            text.index("=====Tervolan dorrik starting===="))

            self.assertEqual(post(port, "dp-exceptions"), (200, "{}"))
            self.assertEqual(post(port, "dp-toggle-exception-handling"), (200, "false"))
            self.assertEqual(post(port, "dp-toggle-exception-handling"), (200, "true"))
            code, help_text = post(port, "dp-help")
            self.assertEqual(code, 200)
            self.assertIn("dp-exceptions", help_text)
            self.assertIn("dp-toggle-exception-handling", help_text)


if __name__ == "__main__":
    unittest.main()
