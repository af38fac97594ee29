import json
import socket
import subprocess
import time
import unittest

from dorrik_process import Daemon, free_port, free_udp_port, wait_port, wait_udp_bound
from fake_cloud import FakeCloud

CEF_LINE = ("CEF:0|Gigamon|GigaVUE|6.0|1|http|1|src=10.0.0.1 dst=10.0.0.2 GigamonFlowID=abc GigamonMdataSeqNum=7 "
            "GigamonMdata_http_method=GET GigamonMdata_http_uri_raw=/a//B/?x=1 "
            "GigamonMdata_http_user_agent=Mozilla/5.0 (X11; Linux)")
ASM_LINE = ("<134>Dec 15 10:00:00 bigip ASM:CEF:0|F5|ASM|16.1|200021|Request|5|dvchost=bigip src=10.0.0.3 "
            "dpt=443 cn1=403 cs3=POST /asm/Items HTTP/1.1\\r\\nHost: shop.example\\r\\nX-Request-Id: asm-1\\r\\n"
            "Content-Length: 2\\r\\n\\r\\nhi")
FORTIWEB_LINE = ("<189>Dec 15 10:00:00 fweb CEF:0|Fortinet|FortiWeb|7.0|30001|traffic|5|cs2=fw-1 src=10.0.0.4 "
                 "dst=10.1.1.1 dpt=8443 dhost=none requestMethod=get request=/fw/Path?a=1 cn1=201")
FORTIWEB_ATTACK = "<189>Dec 15 10:00:00 fweb CEF:0|Fortinet|FortiWeb|7.0|20000|attack|5|cs2=fw-2 requestMethod=get request=/x"
LEEF_LINE = ("LEEF:1.0|Fortinet|FortiWeb|7.0|30248|messageID=leef-1\tsrc=10.0.0.5\tdst=10.0.0.9\tdstPort=443\t"
             "requestMethod=post\turl=/leef/A?b=2\tdomain=none\thttpResponseCode=404")
JSON_LINE = ('<13>Dec 15 10:00:00 fgt {"src":"10.0.0.6","dst":"10.0.0.7","http_method":"put","http_url":"/json/X",'
             '"http_host":"api.example","http_retcode":"204","msg_id":"json-1"}')


def curl(port, path, body=None):
    cmd = ["curl", "-s", "-X", "POST", "-o", "-", "http://127.0.0.1:%d/%s" % (port, path)]
    if body is not None:
        cmd[1:1] = ["--header", "Content-Type: application/json", "--data-binary", body]
    return subprocess.run(cmd, capture_output=True, check=True, timeout=20).stdout.decode()


def traffic_stats(dp_port):
    return json.loads(curl(dp_port, "dp-debugstats"))["TrafficStats"]


class SyslogIntakeTest(unittest.TestCase):
    def start(self, cloud, level, extra=None):
        self.udp_port = free_udp_port()
        self.dp_port = free_port()
        env = cloud.daemon_env()
        env.update({k: str(free_port()) for k in (
            "GENERIC_LOG_HTTP_SERVICE_PORT", "DP_PROFILER_PORT", "EXT_AUTHZ_HTTP_SERVICE_PORT",
            "GRPC_LOG_SERVER_PORT", "EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT", "EXT_ACL_NGINX_HTTP_SERVICE_PORT")})
        env.update({"DP_SERVER_PORT": str(self.dp_port), "SAAS_CONNECTOR_LIMIT": "2",
                    "CEF_UDP_LISTEN_ADDRESS": "127.0.0.1", "CEF_UDP_LISTEN_PORT": str(self.udp_port)})
        env.update(extra or {})
        d = Daemon(env=env).start()
        self.addCleanup(d.stop)
        d.wait_for_line("CEF: Starting UDP listener on 127.0.0.1:%d with " % self.udp_port)
        wait_port(self.dp_port)
        curl(self.dp_port, "dp-logconfig", '{"data":{"level":"%s"}}' % level)
        d.wait_for_line("Configured datapath logger level to:%s" % level)
        wait_udp_bound(self.udp_port)  # the bind follows the start line
        return d

    def send(self, *datagrams):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for dg in datagrams:
            s.sendto(dg if isinstance(dg, bytes) else dg.encode(), ("127.0.0.1", self.udp_port))
        s.close()

    def by_id(self, cloud, n):
        recs = cloud.wait_for_records(n)
        return {r["Id"]: r for r in recs}

    def sensor_type_logged(self, d, sensor):
        d.wait_for_line('"SensorType":"%s"' % sensor)

    def test_each_format_gives_its_record(self):
        with FakeCloud() as cloud:
            d = self.start(cloud, "trace")
            subprocess.run(["logger", "--udp", "--rfc3164", "-n", "127.0.0.1", "-P", str(self.udp_port),
                            "-S", "65000", CEF_LINE], check=True, timeout=10)
            self.send(ASM_LINE, FORTIWEB_LINE, LEEF_LINE)
            recs = self.by_id(cloud, 4)
            self.assertIn("abc;seq=7", recs, d.lines()[-20:])
            cef = recs["abc;seq=7"]
            # The upload carries the raw path; the record's normalized path shows in its dump.
            self.assertEqual(cef["HTTPReq.Uri"], "/a//B/")
            self.assertEqual(cef["HTTPReq.Query"], "x=1")
            d.wait_for_line('"Uri":"/a/b"')
            self.assertEqual(cef["HTTPResp.ResponseCode"], 200)
            self.assertEqual(cef["Req.Header.user-agent"], "Mozilla/5.0 (X11; Linux)")
            self.assertEqual(cef["SrcInfo.RemoteAddress"], "10.0.0.1")
            self.assertEqual(cef["SrcInfo.Source"], 3)
            self.sensor_type_logged(d, "CEF Logger")

            asm = [r for r in recs.values() if r.get("HTTPReq.Uri") == "/asm/Items"]
            self.assertEqual(len(asm), 1, list(recs))
            self.assertEqual(asm[0]["HTTPReq.Method"], "POST")
            self.assertEqual(asm[0]["HTTPResp.ResponseCode"], 403)
            self.assertEqual(asm[0]["Req.Header.host"], "shop.example")
            self.assertEqual(asm[0]["DownstreamL3L4.DestPort"], 443)
            self.sensor_type_logged(d, "F5 ASM Logger")

            fw = recs["fw-1"]
            self.assertEqual(fw["HTTPReq.Method"], "GET")
            self.assertEqual(fw["HTTPReq.Uri"], "/fw/Path")
            self.assertEqual(fw["Req.Header.host"], "10.1.1.1:8443")
            self.assertEqual(fw["HTTPResp.ResponseCode"], 201)
            self.sensor_type_logged(d, "Fortinet FortiWeb CEF")

            leef = recs["leef-1"]
            self.assertEqual(leef["HTTPReq.Method"], "POST")
            self.assertEqual(leef["HTTPReq.Uri"], "/leef/A")
            self.assertEqual(leef["HTTPResp.ResponseCode"], 404)
            self.assertEqual(leef["Req.Header.host"], "10.0.0.9:443")
            self.sensor_type_logged(d, "Fortinet FortiWeb LEEF")

            # An attack log is counted and skipped.
            self.send(FORTIWEB_ATTACK)
            deadline = time.time() + 10
            while time.time() < deadline and traffic_stats(self.dp_port).get("FortiwebCEFAttackLogSkipped", 0) < 1:
                time.sleep(0.1)
            stats = traffic_stats(self.dp_port)
            self.assertEqual(stats.get("FortiwebCEFAttackLogSkipped"), 1)
            self.assertEqual(stats.get("CEFLogMessages"), 2)
            self.assertEqual(stats.get("LEEFLogMessages"), 1)
            self.assertEqual(d.sanitizer_reports(), [])

    def test_fortinet_json_with_origin(self):
        with FakeCloud() as cloud:
            d = self.start(cloud, "trace", {"SYSLOG_ORIGIN": "Fortinet"})
            d.wait_for_line("SYSLOG_ORIGIN set to: fortinet")
            self.send(JSON_LINE)
            recs = self.by_id(cloud, 1)
            self.assertIn("json-1", recs, d.lines()[-20:])
            r = recs["json-1"]
            self.assertEqual(r["HTTPReq.Method"], "PUT")
            self.assertEqual(r["HTTPReq.Uri"], "/json/X")
            self.assertEqual(r["HTTPResp.ResponseCode"], 204)
            self.assertEqual(r["Req.Header.host"], "api.example")
            self.sensor_type_logged(d, "fortinet JSON syslogger")

    def test_full_queue_drops_and_empty_datagram_is_logged(self):
        with FakeCloud(count_only=True) as cloud:
            d = self.start(cloud, "info", {"CEF_UDP_MAX_WORKERS": "1", "CEF_UDP_QUEUE_SIZE": "1"})
            d.wait_for_line("CEF: Starting UDP listener on 127.0.0.1:%d with 1 workers" % self.udp_port)
            self.send(b"")
            d.wait_for_line("CEF: Error reading from UDP, no data: ")
            self.send(*([CEF_LINE] * 500))
            d.wait_for_line("CEF: Worker queue full, dropping message from 127.0.0.1:")
            # The kernel's count of what it dropped comes with the next
            # datagram it delivers.
            time.sleep(0.2)
            self.send(CEF_LINE)
            seen = lambda st: sum(st.get(k, 0) for k in ("CEFLogDropped", "CEFLogMessages", "SyslogKernelDrops"))
            deadline = time.time() + 10
            while time.time() < deadline:
                stats = traffic_stats(self.dp_port)
                if seen(stats) >= 501:
                    break
                time.sleep(0.1)
            # Every datagram sent is handled or counted as dropped, by us or
            # by the kernel.
            self.assertGreater(stats.get("CEFLogDropped", 0), 0)
            self.assertEqual(seen(stats), 501, stats)
            # The drops are summed into a line a second at error level.
            d.wait_for_line("times since the last line)")
            self.assertLess(sum("CEF: Worker queue full" in l for l in d.lines()), 20)
            self.assertEqual(d.sanitizer_reports(), [])


if __name__ == "__main__":
    unittest.main()
