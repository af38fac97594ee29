import subprocess
import unittest

from dorrik_process import Daemon, free_port, wait_port
from fake_cloud import FakeCloud


def curl(*args):
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "10", *args], capture_output=True, timeout=20)
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return status, headers, body


class InlineTest(unittest.TestCase):
    def start(self, cloud, extra=None):
        self.envoy, self.nginx = free_port(), free_port()
        env = cloud.daemon_env()
        env.update({"GENERIC_LOG_HTTP_SERVICE_PORT": str(free_port()), "SAAS_CONNECTOR_LIMIT": "2",
                    "DP_SERVER_PORT": str(free_port()), "DP_PROFILER_PORT": str(free_port()),
                    "EXT_AUTHZ_HTTP_SERVICE_PORT": str(self.envoy), "GRPC_LOG_SERVER_PORT": str(free_port()),
                    "EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT": str(self.nginx),
                    "EXT_ACL_NGINX_HTTP_SERVICE_PORT": str(free_port())})
        env.update(extra or {})
        d = Daemon(env=env).start()
        wait_port(self.envoy)
        wait_port(self.nginx)
        return d

    def test_envoy_check_over_h2c(self):
        with FakeCloud() as cloud:
            d = self.start(cloud)
            try:
                status, headers, body = curl("--http2-prior-knowledge", "-H", "X-Request-Id: e-1",
                                             "http://127.0.0.1:%d/kong" % self.envoy)
                self.assertEqual((status, body), (200, b"OK"), d.lines()[-20:])
                self.assertEqual(headers.get("x-qz-logging-level"), "default")
                # HTTP/1 is not served in HTTP/2 mode.
                out = subprocess.run(["curl", "-s", "--max-time", "3", "http://127.0.0.1:%d/" % self.envoy],
                                     capture_output=True)
                self.assertNotEqual(out.stdout, b"OK")
            finally:
                d.stop()

    def test_envoy_check_over_http1_when_h2_is_off(self):
        with FakeCloud() as cloud:
            d = self.start(cloud, {"DISABLE_HTTP2_LISTENERS": "TRUE"})
            try:
                d.wait_for_line("DISABLE_HTTP2_LISTENERS is set to true")
                status, _, body = curl("http://127.0.0.1:%d/any/path" % self.envoy)
                self.assertEqual((status, body), (200, b"OK"))
            finally:
                d.stop()

    def test_nginx_auth(self):
        with FakeCloud() as cloud:
            d = self.start(cloud)
            try:
                status, headers, body = curl("-X", "POST", "-H", "X-Request-Id: n-1", "-H", "X-Method: GET",
                                             "-H", "X-Req-Url: http://10.1.2.3:8080/api/Users//42?x=1",
                                             "-H", "X-Client-Addr: 10.0.0.5:5000",
                                             "http://127.0.0.1:%d/auth" % self.nginx)
                self.assertEqual((status, body), (200, b"OK"), d.lines()[-20:])
                self.assertEqual(headers.get("x-qz-logging-level"), "default")
                status, _, _ = curl("http://127.0.0.1:%d/not-a-route" % self.nginx)
                # The catch-all "/" of the shared table is the Envoy check.
                self.assertEqual(status, 200)
            finally:
                d.stop()


if __name__ == "__main__":
    unittest.main()
