"""Which environment settings the daemon's code reads, from its source.

A setting is read in one of two ways:

- by name, a string literal handed to `getenv` or `LookupEnv`;
- through a helper that takes the name (or a piece of it) and calls one of
  them with a computed argument. Each such helper is listed in HELPERS with
  the pattern of its call sites; a computed call that no helper accounts
  for is reported, so a new way of reading the environment cannot slip past
  the documentation check.

    names, problems = scan(source_dir)   # {name: ["file:line", ...]}, [text]
"""

import os
import re

# The folders the daemon is built from (tests/ and bench/ are not the daemon).
DAEMON_DIRS = ("brackwin", "core", "record", "pipeline", "identity", "personaldata", "detection", "intake",
               "commands", "main")

SKIP_FILE = re.compile(r"(_test|_bench|_fuzz)\.(cpp|cc|h)$|(^|/)test_support\.h$|(^|/)testing/")

READ_CALL = re.compile(r"\b(?:std::)?(?:getenv|secure_getenv|LookupEnv)\s*\(\s*")
LITERAL = re.compile(r'"([A-Za-z_][A-Za-z0-9_]*)"\s*\)')
NAME = r'"([A-Za-z_][A-Za-z0-9_]*)"'


def _calls(text, pattern):
    """(match, line) for every match of `pattern` in `text`."""
    for m in re.finditer(pattern, text):
        yield m, text.count("\n", 0, m.start()) + 1


def _prefixed(text, reads, prefix_calls):
    """Names made of each prefix joined to each name the helper reads."""
    names = [m.group(1) for m, _ in _calls(text, reads)]
    out = []
    for m, line in _calls(text, prefix_calls):
        out += [(m.group(1) + n, line) for n in names]
    return out


def _plain(pattern):
    return lambda text: [(m.group(1), line) for m, line in _calls(text, pattern)]


def _pairs(pattern):
    return lambda text: [(m.group(g), line) for m, line in _calls(text, pattern) for g in (1, 2)]


# file -> (number of computed reads in it, how to find the names they read).
HELPERS = {
    # LookupEnv itself; PopulateBatchingLimitOf; the TLS switches, the syslog
    # counts and the AWS texts, each read by a small lambda.
    "core/settings/env.cpp": (5, lambda t: (
        _plain(r"\bPopulateBatchingLimitOf\(\s*" + NAME)(t) + _plain(r"\bread_switch\(\s*" + NAME)(t) +
        _plain(r"\bread_count\(\s*" + NAME)(t) + _plain(r"\bget\(\s*" + NAME + r"\s*\)")(t))),
    # The proxy settings of a connector: the same four names behind a prefix.
    "core/settings/connector_settings.cpp": (1, lambda t: _prefixed(
        t, r"\bread\(\s*" + NAME + r"\s*\)", r"\bReadConnectorProxySettings\(\s*\"([A-Z_]*)\"\s*\)")),
    # The HTTP client's proxy variables, upper and lower case.
    "core/http/client.cpp": (2, _pairs(r"\bEnv\(\s*" + NAME + r"\s*,\s*" + NAME + r"\s*\)")),
    # glibc's own heap variables, read so that the operator's choice wins.
    "core/startup/heap_settings.cpp": (1, _plain(r'"glibc\.malloc\.[a-z_]+"\s*,\s*' + NAME)),
    # The rule engine's two print and timing switches.
    "brackwin/internal/brackwinwaf/rule_eval.cpp": (1, _plain(r"\bEnvIsTrue\(\s*" + NAME + r"\s*\)")),
}


def daemon_sources(source_dir):
    for top in DAEMON_DIRS:
        for root, dirs, files in os.walk(os.path.join(source_dir, top)):
            dirs.sort()
            for f in sorted(files):
                rel = os.path.relpath(os.path.join(root, f), source_dir)
                if f.endswith((".cpp", ".cc", ".h")) and not SKIP_FILE.search(rel):
                    yield rel


def _strip_comments(text):
    """The text with // and /* */ comments blanked (line breaks kept), and
    strings that mention a read; other strings kept."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            literal = text[i:j + 1]
            # A string that only mentions a read (a log text, say) is no read.
            out.append(c + " " * (len(literal) - 2) + c if READ_CALL.search(literal) else literal)
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def scan(source_dir, helpers=None):
    helpers = HELPERS if helpers is None else helpers
    names, problems = {}, []

    def add(name, where):
        names.setdefault(name, []).append(where)

    for rel in daemon_sources(source_dir):
        with open(os.path.join(source_dir, rel), encoding="utf-8", errors="replace") as f:
            text = _strip_comments(f.read())
        computed = []
        for m, line in _calls(text, READ_CALL):
            # A declaration or definition of LookupEnv is not a read.
            before = text[max(0, m.start() - 40):m.start()]
            if re.search(r"(optional<std::string>|char\*)\s*$", before):
                continue
            lit = LITERAL.match(text, m.end())
            if lit:
                add(lit.group(1), "%s:%d" % (rel, line))
            else:
                computed.append(line)
        want, finder = helpers.get(rel, (0, None))
        if len(computed) != want:
            problems.append("%s: %d reads with a computed name (lines %s), %d accounted for by HELPERS in "
                            "tests/docs/settings_scan.py: add the helper there, with the pattern of its calls"
                            % (rel, len(computed), ", ".join(map(str, computed)) or "none", want))
        if finder:
            found = finder(text)
            if not found:
                problems.append("%s: the helper's pattern in HELPERS finds no setting" % rel)
            for name, line in found:
                add(name, "%s:%d" % (rel, line))
    return names, problems


def documented(settings_md):
    """The settings named in the first column of the tables of docs/settings.md."""
    out = {}
    with open(settings_md, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            m = re.match(r"\|\s*`([A-Za-z_][A-Za-z0-9_]*)`\s*\|", line)
            if m:
                out.setdefault(m.group(1), []).append(n)
    return out


if __name__ == "__main__":
    import sys
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    found, probs = scan(src)
    for k in sorted(found):
        print(k, " ".join(found[k]))
    for p in probs:
        print("PROBLEM:", p)
