"""The operator's documents against the code: every environment setting the
daemon reads is in docs/settings.md and every one listed there is read;
every port setting is in docs/ports.md; and the source scan that finds the
settings catches a new one however it is read."""

import os
import re
import shutil
import tempfile
import unittest

import settings_scan

SOURCE_DIR = os.environ.get("DORRIK_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
DOCS = os.path.join(SOURCE_DIR, "docs")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class SettingsDocTest(unittest.TestCase):
    def test_every_setting_the_code_reads_is_documented_and_no_other(self):
        found, problems = settings_scan.scan(SOURCE_DIR)
        self.assertEqual(problems, [])
        docs = settings_scan.documented(os.path.join(DOCS, "settings.md"))
        missing = ["%s (read at %s)" % (n, ", ".join(found[n])) for n in sorted(set(found) - set(docs))]
        stale = ["%s (docs/settings.md line %s)" % (n, docs[n][0]) for n in sorted(set(docs) - set(found))]
        twice = ["%s (lines %s)" % (n, ", ".join(map(str, docs[n]))) for n in sorted(docs) if len(docs[n]) > 1]
        self.assertEqual(missing, [], "read by the code, not in docs/settings.md")
        self.assertEqual(stale, [], "in docs/settings.md, not read by the code")
        self.assertEqual(twice, [], "listed more than once in docs/settings.md")

    def test_every_port_setting_is_in_the_ports_document(self):
        found, _ = settings_scan.scan(SOURCE_DIR)
        ports = read(os.path.join(DOCS, "ports.md"))
        named = set(re.findall(r"`([A-Z][A-Z0-9_]*)`", ports))
        want = {n for n in found if n.endswith("_PORT")} | {"CEF_UDP_LISTEN_ADDRESS", "SNIFFER_SOCKET_PATH",
                                                            "DP_SERVER_NAME", "DP_PROFILER_SERVER_NAME"}
        self.assertEqual(sorted(want - named), [], "port settings missing from docs/ports.md")
        self.assertEqual(sorted(named - set(found)), [], "docs/ports.md names settings the code does not read")


class ScanTest(unittest.TestCase):
    """The scan over a small tree: each way of reading a setting is seen."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="settings-scan-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def test_reads_found_and_computed_reads_accounted_for(self):
        self.write("core/settings/a.cpp", """
std::optional<std::string> LookupEnv(const char* name) { return std::getenv(name) ? ... : ...; }
void A() {
  auto v = LookupEnv("PLAIN_ONE");
  const char* w = std::getenv( "VIA_GETENV" );
  // LookupEnv("IN_A_COMMENT")
  /* getenv("IN_A_BLOCK") */
  auto s = "LookupEnv(\\"IN_A_STRING\\")";
  read_count("BY_HELPER", x);
}
""")
        self.write("core/settings/a_test.cpp", 'LookupEnv("ONLY_IN_A_TEST");\n')
        self.write("bench/b_bench.cpp", 'getenv("ONLY_IN_A_BENCHMARK");\n')
        helpers = {"core/settings/a.cpp": (1, settings_scan._plain(r"\bread_count\(\s*" + settings_scan.NAME))}
        found, problems = settings_scan.scan(self.root, helpers)
        self.assertEqual(problems, [])
        self.assertEqual(sorted(found), ["BY_HELPER", "PLAIN_ONE", "VIA_GETENV"])
        self.assertEqual(found["PLAIN_ONE"], ["core/settings/a.cpp:4"])

    def test_a_new_computed_read_is_reported(self):
        # A helper that nobody listed: the names it reads could not be seen.
        self.write("intake/x/x.cpp", """
bool On(const char* n) { const char* v = getenv(n); return v; }
bool y = On("NEW_SWITCH");
""")
        found, problems = settings_scan.scan(self.root, {})
        self.assertEqual(len(problems), 1, problems)
        self.assertIn("intake/x/x.cpp: 1 reads with a computed name (lines 2)", problems[0])
        self.assertNotIn("NEW_SWITCH", found)

    def test_the_documentation_check_fails_both_ways(self):
        # The real tree with one setting more in the code and one more in
        # the document: each shows up on its side.
        tree = os.path.join(self.root, "tree")
        for top in settings_scan.DAEMON_DIRS:
            shutil.copytree(os.path.join(SOURCE_DIR, top), os.path.join(tree, top),
                            ignore=shutil.ignore_patterns("*_test.cpp", "*.py", "*.json", "*.yaml"))
        with open(os.path.join(tree, "core/settings/env.cpp"), "a") as f:
            f.write('\nstatic auto kAdded = dorrik::LookupEnv("ADDED_BY_A_CHANGE");\n')
        found, problems = settings_scan.scan(tree)
        self.assertEqual(problems, [])
        doc = os.path.join(self.root, "settings.md")
        with open(doc, "w") as f:
            f.write(read(os.path.join(DOCS, "settings.md")) + "| `LISTED_BUT_GONE` | bool | off | x | - |\n")
        docs = settings_scan.documented(doc)
        self.assertEqual(sorted(set(found) - set(docs)), ["ADDED_BY_A_CHANGE"])
        self.assertEqual(sorted(set(docs) - set(found)), ["LISTED_BUT_GONE"])


if __name__ == "__main__":
    unittest.main()
