"""Starts the real daemon for an integration test and reads its log.

    with Daemon(env={"TENANT_ID": "t1"}) as d:
        d.wait_for_line("Registering for timer 2 sec")
        d.signal(signal.SIGUSR1)
        d.wait_for_line("No change in global policy")

The daemon runs with a copy of a policy tree (the repository's default
`policy/`, or the directory given) in a fresh temporary directory, so a test
may rewrite the policy freely. Its standard output and error go to a file
that `lines()` and `wait_for_line()` read; standard error (where lines
logged before the logger is set up go) is in `stderr_lines()`.
"""

import atexit
import os
import shutil
import signal
import subprocess
import tempfile
import time

SOURCE_DIR = os.environ.get("DORRIK_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BIN = os.environ.get("DORRIK_BIN", os.path.join(SOURCE_DIR, "build", "dorrik"))


# The first line of an AddressSanitizer, LeakSanitizer, ThreadSanitizer or
# UndefinedBehaviorSanitizer report. The daemon ends with _Exit, so a race
# report does not change its exit status: the test reads its standard error.
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                   "ERROR: ThreadSanitizer", ": runtime error: ")


# The daemon's TCP listeners (default ports in the comments).
TCP_LISTENERS = (
    "GENERIC_LOG_HTTP_SERVICE_PORT",      # 9004: Kong and the shared log routes
    "EXT_AUTHZ_HTTP_SERVICE_PORT",        # 9002: Envoy's in-line checks
    "EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT",  # NGINX's in-line checks
    "EXT_ACL_NGINX_HTTP_SERVICE_PORT",    # 9007: NGINX access logs
    "GRPC_LOG_SERVER_PORT",               # Envoy's access-log service
    "DP_SERVER_PORT",                     # the command service
    "DP_PROFILER_PORT",
    "OTLP_TRACE_PORT",                    # the trace receiver
    "ACL_AWS_HTTP_SERVICE_PORT",          # 9008: AWS execution logs
    "ENVOY_METRICS_SERVICE_PORT",
)


class Daemon:
    def __init__(self, env=None, policy_dir=None, args=None, cpus=None):
        self.tmp = tempfile.mkdtemp(prefix="dorrik-it-")
        # Most tests start their daemon in setUpClass rather than in a with
        # block; the directory (policy copy, log, socket) goes when the test
        # process ends, whichever way the daemon was started.
        atexit.register(shutil.rmtree, self.tmp, True)
        self.policy_dir = os.path.join(self.tmp, "policy") + "/"
        shutil.copytree(policy_dir or os.path.join(SOURCE_DIR, "policy"), self.policy_dir)
        self.log_path = os.path.join(self.tmp, "dorrik.log")
        self.err_path = os.path.join(self.tmp, "dorrik.err")
        self.env = dict(os.environ)
        # Keep the test independent of the developer's environment.
        for k in ("TENANT_ID", "INTERNAL_KRN_ID", "TAP_INTERFACE", "LOGGING_URL", "BYPASS"):
            self.env.pop(k, None)
        self.env["TERVOLAN_POLICY_DIR"] = self.policy_dir
        # Every TCP listener off its default port, so that daemons of tests
        # run side by side never meet there; a test may still set any of
        # them, and reads the one it talks to from the attributes below.
        for var in TCP_LISTENERS:
            self.env[var] = str(free_port())
        # The syslog listener runs in every mode: keep it on loopback and off
        # the default port 514, which parallel daemons would share.
        self.env["CEF_UDP_LISTEN_ADDRESS"] = "127.0.0.1"
        self.env["CEF_UDP_LISTEN_PORT"] = str(free_udp_port())
        # The sniffer socket likewise: one of its own in the daemon's directory.
        self.sniffer_socket = os.path.join(self.tmp, "suricata.socket")
        self.env["SNIFFER_SOCKET_PATH"] = self.sniffer_socket
        self.env.update(env or {})
        self.args = args or []
        # The processors the daemon may run on (as taskset gives them), or
        # None for the test's own.
        self.cpus = cpus
        self.proc = None

    def port(self, var):
        """The port the daemon listens on for the setting `var` (one of TCP_LISTENERS)."""
        return int(self.env[var])

    @property
    def kong_port(self):
        return self.port("GENERIC_LOG_HTTP_SERVICE_PORT")

    @property
    def inline_port(self):
        return self.port("EXT_AUTHZ_HTTP_SERVICE_PORT")

    @property
    def nginx_auth_port(self):
        return self.port("EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT")

    @property
    def als_port(self):
        return self.port("GRPC_LOG_SERVER_PORT")

    @property
    def rest_port(self):
        return self.port("DP_SERVER_PORT")

    def start(self):
        self._log = open(self.log_path, "wb")
        self._err = open(self.err_path, "wb")
        self.proc = subprocess.Popen([BIN] + self.args, stdout=self._log, stderr=self._err,
                                     stdin=subprocess.DEVNULL, env=self.env, cwd=self.tmp,
                                     preexec_fn=(lambda: os.sched_setaffinity(0, self.cpus)) if self.cpus else None)
        return self

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        try:
            self.stop()
        finally:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def stop(self, timeout=10):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc and not self._log.closed:
            self._log.close()
            self._err.close()
            reports = self.sanitizer_reports()
            if reports:
                raise AssertionError("the daemon reported a sanitizer finding:\n" + "\n".join(reports))
        return self.proc.returncode if self.proc else None

    def sanitizer_reports(self):
        """Standard error from the first sanitizer report on (a sanitizer build only writes these)."""
        err = self.stderr_lines()
        for i, line in enumerate(err):
            if any(m in line for m in SANITIZER_MARKS):
                return err[i:i + 200]
        return []

    def signal(self, signo):
        self.proc.send_signal(signo)

    def lines(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace").splitlines()

    def stderr_lines(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace").splitlines()

    def wait_for_line(self, text, timeout=10, start=0):
        """Waits until a log line (from index `start`) contains `text`; returns its index."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            for i, line in enumerate(self.lines()[start:], start):
                if text in line:
                    return i
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError("no log line with %r within %ss; log:\n%s" % (text, timeout, "\n".join(self.lines()[-40:])))

    def wait_quiet(self, quiet=0.5, timeout=10):
        """Waits until no line has been logged for `quiet` seconds; answers the line count."""
        before, quiet_since, deadline = -1, time.time(), time.time() + timeout
        while time.time() < deadline:
            n = len(self.lines())
            if n != before:
                before, quiet_since = n, time.time()
            elif time.time() - quiet_since >= quiet:
                break
            time.sleep(0.05)
        return before

    def wait_exit(self, timeout=10):
        return self.proc.wait(timeout)


def write_file(path, text):
    """Writes `text` to `path`, making its folders."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


# Ports handed out to tests on this machine, with when: a test's daemon
# binds its ports some time after they are chosen, so two tests running
# side by side (or another checkout's suite) must never be given the same
# one. They come from below the kernel's ephemeral range, so that no
# outgoing connection takes one in the meantime either.
PORT_LEDGER = os.path.join(tempfile.gettempdir(), "dorrik-test-ports.ledger")
PORT_RANGE = (20000, 32767)
PORT_HOLD_SECONDS = 1800


def _bindable(port, kind):
    import socket
    s = socket.socket(socket.AF_INET, kind)
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def _ledger_port(kind):
    import fcntl
    import random
    with open(PORT_LEDGER, "a+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.seek(0)
        now = time.time()
        held = {}
        for line in f.read().split("\n"):
            parts = line.split()
            if len(parts) == 2 and now - float(parts[1]) < PORT_HOLD_SECONDS:
                held[int(parts[0])] = parts[1]
        for _ in range(1000):
            port = random.randint(*PORT_RANGE)
            if port not in held and _bindable(port, kind):
                break
        else:
            raise AssertionError("no free port left in %d-%d" % PORT_RANGE)
        held[port] = "%.0f" % now
        f.seek(0)
        f.truncate()
        f.write("".join("%d %s\n" % kv for kv in held.items()))
    return port


def free_port():
    """A loopback TCP port that nothing listens on and no other test was given lately."""
    import socket
    return _ledger_port(socket.SOCK_STREAM)


def free_udp_port():
    """Likewise for UDP."""
    import socket
    return _ledger_port(socket.SOCK_DGRAM)


def wait_port(port, timeout=10):
    """Waits until something accepts connections on 127.0.0.1:port."""
    import socket
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("nothing listens on port %d" % port)


def wait_udp_bound(port, timeout=10):
    """Waits until something has bound the UDP port 127.0.0.1:port."""
    import errno
    import socket
    deadline = time.time() + timeout
    while time.time() < deadline:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.bind(("127.0.0.1", port))
        except OSError as e:
            if e.errno == errno.EADDRINUSE:
                return
            raise
        finally:
            s.close()
        time.sleep(0.05)
    raise AssertionError("nothing has bound UDP port %d" % port)
