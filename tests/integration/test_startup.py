import re
import signal
import time
import unittest

from dorrik_process import Daemon

TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)"


class StartupTest(unittest.TestCase):
    def test_banner_lines_and_clean_exit(self):
        with Daemon() as d:
            d.wait_for_line("BUILD-DETAILS: DATE: ")
            lines = d.lines()
            # The rule engine prints its transformation registry and its
            # rule switches to standard output when it registers them,
            # before the program's start-up runs.
            first = next(i for i, l in enumerate(lines) if l.startswith("time="))
            for l in lines[:first]:
                self.assertRegex(l, r"^(----- All Transformations----- map\[.*\]|rules init \w+ (true|false))$")
            lines = lines[first:]
            self.assertRegex(lines[0], "^time=" + TIME + r" level=error src=dp id=<nil> key=<nil> msg======Tervolan dorrik starting====$")
            self.assertRegex(lines[1], "^time=" + TIME + r" level=error src=dp id=<nil> key=<nil> msg=BUILD-DETAILS: DATE: \S+ BUILDER: \S* COMMIT_STRING: \S+ BUILD_NUMBER: \S+$")
            # A listener still coming up could log after the exit banner.
            d.wait_quiet()
            d.signal(signal.SIGTERM)
            self.assertEqual(d.wait_exit(), 0)
            self.assertIn("msg======Tervolan dorrik exiting====", d.lines()[-1])

    def test_sighup_is_ignored(self):
        with Daemon(env={"DORRIK_TEST_MARK": "1"}) as d:
            d.wait_for_line("BUILD-DETAILS: DATE: ")
            # The listeners start on tasks of their own and log as they come
            # up: wait until the start-up has gone quiet.
            before = d.wait_quiet()
            d.signal(signal.SIGHUP)
            time.sleep(0.5)
            self.assertIsNone(d.proc.poll(), "SIGHUP must not end the process")
            # A listener slow to come up on a loaded machine may still log
            # its start-up after the quiet spell; what SIGHUP must not do is
            # log about itself. The signals are handled in order, so SIGTERM
            # after it bounds what it could have written.
            d.signal(signal.SIGTERM)
            self.assertEqual(d.wait_exit(), 0)
            after = d.lines()[before:]
            for line in after:
                self.assertNotRegex(line, r"(?i)hangup|sighup", "SIGHUP must log nothing")
            self.assertEqual(sum("exiting" in l for l in after), 1, after)


if __name__ == "__main__":
    unittest.main()
