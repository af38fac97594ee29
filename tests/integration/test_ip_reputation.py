"""IP reputation and geo blocking from outside: a reputation list and
country files of our own in the policy tree; in-line checks from listed
addresses and from a blocked country are denied, Kong logs from them reach
the cloud with the module's findings, and a bad list line on a forced
reload keeps the tree in force."""

import json
import os
import signal
import subprocess
import unittest
import urllib.request

from dorrik_process import Daemon, wait_port, write_file
from fake_cloud import FakeCloud

DENY = b"Unauthorized by Tervolan\n"

TEXT_A = ('ModSecurity: Warning. Client IP in IP Reputation Blacklist [id "910110"] [rev ""] '
          '[msg "Client IP has a Bad IP Reputation"] [data ""] [severity "1"] [ver ""]')
TEXT_B = ("ModSecurity: Warning. Matched \"Operator `Within' with parameter `UA ID YU LT EG RO BG TR RU PK MY CN' "
          "against variable `GEO:COUNTRY_CODE' (Value: `RR' ) [id \"910100\"] [rev \"\"] "
          "[msg \"Client IP is from a HIGH Risk Country Location\"] [data \"\"] [severity \"1\"] [ver \"\"]")


def policy(policy_dir):
    return {
        "version": 1,
        "applications": ["global", "shop"],
        "global": {
            "version": 1,
            "localpolicydir": policy_dir,
            "globalconfig": {"mode": "Detection"},
            "ip_reputation": {"action": "ModuleActionBlock", "enabled": "yes"},
            "geo_location": {"action": "ModuleActionBlock", "country-name": ["Ruritania"], "enabled": "yes"},
            "rule_filters": {"version": 2, "filters": [
                {"loc": "req.uri", "expr": ["/*"], "application": "shop", "action": "ModuleActionLog"}]},
        },
        "shop": {"version": 1, "globalconfig": {}, "ip_reputation": {"enabled": "yes"},
                 "geo_location": {"enabled": "yes"}},
        "app_domain_config": {},
    }



def check(port, client):
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "10", "--http2-prior-knowledge",
                          "-H", "X-Forwarded-For: " + client, "-H", "X-Request-Id: chk-" + client,
                          "http://127.0.0.1:%d/shop/items" % port], capture_output=True, timeout=20)
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    return int(head.split()[1]), body


def post(port, path, body):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body, method="POST")
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.status, r.read()


def kong_log(client_ip, rid):
    return {
        "request": {"uri": "/shop/items?x=1", "method": "GET", "headers": {"X-Request-Id": rid, "host": "shop.example"}},
        "response": {"status": 200, "headers": {"content-type": "application/json"}, "body": "{}"},
        "client_ip": client_ip,
        "started_at": 1700000000000,
    }


class IpReputationTest(unittest.TestCase):
    def test_list_and_country_block_and_report(self):
        with FakeCloud() as cloud:
            d = Daemon(env=dict(cloud.daemon_env(), SAAS_CONNECTOR_LIMIT="2", TRANSACTION_FLUSH_WAIT="0"))
            self.envoy, self.kong, self.rest = d.inline_port, d.kong_port, d.rest_port
            pd = d.policy_dir
            write_file(os.path.join(pd, "policy.json"), json.dumps(policy(pd)))
            # The last entry has no line feed.
            write_file(os.path.join(pd, "ipreputation", "ip_blacklist.data"), "10.1.2.3\n2001:db8::/32\n198.51.100.7")
            geo = os.path.join(pd, "ipreputation", "geoip")
            write_file(os.path.join(geo, "GeoLite2-Country-Locations-en.csv"),
                  "geoname_id,locale_code,continent_code,continent_name,country_iso_code,country_name,"
                  "is_in_european_union\n"
                  "7000001,en,EU,Europe,RR,\"Ruritania\",0\n"
                  "7000002,en,EU,Europe,GF,Grand Fenwick,0\n")
            write_file(os.path.join(geo, "GeoLite2-Country-Blocks-IPv4.csv"),
                  "network,geoname_id,registered_country_geoname_id,represented_country_geoname_id\n"
                  "203.0.113.0/24,7000001,7000001,\n"
                  "192.0.2.0/24,7000002,7000002,\n")
            write_file(os.path.join(geo, "GeoLite2-Country-Blocks-IPv6.csv"),
                  "network,geoname_id,registered_country_geoname_id\n")
            d.start()
            try:
                d.wait_for_line("IP Reputation Policy Update completed")
                wait_port(self.envoy)
                wait_port(self.kong)
                wait_port(self.rest)

                for client in ("10.1.2.3", "198.51.100.7", "203.0.113.9", "2001:db8::5"):
                    self.assertEqual(check(self.envoy, client), (401, DENY), client)
                for client in ("10.1.2.4", "192.0.2.1", "2001:db9::5"):
                    self.assertEqual(check(self.envoy, client), (200, b"OK"), client)

                for client, rid in (("10.1.2.3", "k-listed"), ("203.0.113.9", "k-country"), ("10.9.9.9", "k-clean")):
                    self.assertEqual(post(self.kong, "/mergedlog", json.dumps(kong_log(client, rid)).encode()),
                                     (200, b"OK"))
                deadline_recs = cloud.wait_for_records(3)
                by_id = {}
                for r in cloud.records():
                    by_id.setdefault(r.get("Id"), r)
                for rid in ("k-listed", "k-country", "k-clean"):
                    self.assertIn(rid, by_id, [r.get("Id") for r in deadline_recs])
                rules = lambda rid: [json.loads(m) for m in by_id[rid].get("KelbrinAction.MatchedRules", [])]
                listed = [m for m in rules("k-listed") if m.get("PolicyRuleId") == 910110]
                self.assertEqual(len(listed), 1, rules("k-listed"))
                self.assertEqual(listed[0].get("Details"), TEXT_A)
                country = [m for m in rules("k-country") if m.get("PolicyRuleId") == 910100]
                self.assertEqual(len(country), 1, rules("k-country"))
                self.assertEqual(country[0].get("Details"), TEXT_B)
                self.assertFalse([m for m in rules("k-clean") if m.get("PolicyRuleId") in (910110, 910100)])

                out = subprocess.run(["curl", "-s", "-X", "POST", "http://127.0.0.1:%d/dp-debugstats" % self.rest],
                                     capture_output=True, check=True, timeout=20).stdout
                stats = json.loads(out)
                self.assertGreaterEqual(stats["IPReputationStats"]["IPReputationBlockCount"], 4)
                self.assertGreaterEqual(stats["IPReputationStats"]["GeoIPBlockCount"], 2)
                self.assertGreaterEqual(stats["GeoIPCountryStats"]["ruritania"], 2)

                # A bad line fails the list on a forced reload; the old tree stays.
                write_file(os.path.join(pd, "ipreputation", "ip_blacklist.data"), "10.9.9.9\n10.1.2\n")
                start = len(d.lines())
                d.signal(signal.SIGUSR2)
                d.wait_for_line("Invalid IP/CIDR in IP Reputation file:10.1.2", start=start)
                d.wait_for_line("There was an error processing IP Reputation File", start=start)
                d.wait_for_line("-------------------DONE POLICY UPDATE FOR APP:shop------------------", start=start)
                self.assertEqual(check(self.envoy, "10.1.2.3"), (401, DENY))
                self.assertEqual(check(self.envoy, "10.9.9.9"), (200, b"OK"))
            finally:
                d.stop()


if __name__ == "__main__":
    unittest.main()
