#!/usr/bin/env bash
# The personal-data module's cost on the Kong log path: runs
# bench/kong_load.sh twice with the same Kong log (complete messages, a
# 1 KiB JSON request body holding ten personal fields, a personal header and
# query parameter), first with a policy tree without the anonymizer policy,
# then with static rules for all twelve values. Compare the two "uploaded
# records" lines.
#
#   bench/pii_load.sh [build-dir] [duration-seconds] [connections] [cloud]
#
# cloud is kong_load.sh's (fake, nginx or host:port); use nginx for cost
# figures, since the Python fake cloud culls at high rates.
#
# Unthrottled, the upload path culls what it cannot send, and the two runs
# then upload different shares of what they took in. For the module's
# cost, pace the load below the upload capacity: RATE=n (logs a second,
# kong_load.sh's paced mode) runs PAIRS (default 3) pairs, alternating
# without and with the policy, and ends with a table of uploaded records/s
# and daemon CPU per record for each run, and the ratio of the medians.
#
#   RATE=4000 PAIRS=4 bench/pii_load.sh build 15 16 nginx
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
DURATION=${2:-20}
CONNS=${3:-32}
CLOUD=${4:-fake}
trees=$(mktemp -d)
trap 'rm -rf "$trees"' EXIT

python3 - "$trees" <<'PY'
import json, os, sys
root = sys.argv[1]
users = [{"email": "user%d@example.com" % i, "ssn": "123-45-%04d" % i, "note": "n" * 120} for i in range(5)]
body = {"users": users, "pad": ""}
body["pad"] = "p" * max(0, 1024 - len(json.dumps(body)))
log = {"request": {"uri": "/users?email=someone@example.com&page=1", "method": "POST",
                   "headers": {"host": "shop.example", "user-agent": "wrk", "content-type": "application/json",
                               "x-user-email": "someone@example.com"},
                   "body": body},
       "response": {"status": 200, "headers": {"content-type": "application/json"}, "body": {"ok": "y" * 1000}},
       "client_ip": "203.0.113.7", "latencies": {"request": 3}, "started_at": 1700000000000}
entity = {"entity-1": {"name": "EMAIL", "mask-value": "#", "mask-characters": "4", "objective": "anonymized"},
          "entity-2": {"name": "SSN", "mask-value": "*", "mask-characters": "7", "objective": "anonymized"}}
rules = [("Request.body", "users.#.email", "EMAIL"), ("Request.body", "users.#.ssn", "SSN"),
         ("Request.header", "x-user-email", "EMAIL"), ("Request.query", "email", "EMAIL")]
for n, (loc, param, kind) in enumerate(rules, 1):
    entity["static-entity-%d" % n] = {"action": "apply", "endpoint": "POST /users", "location": loc,
                                      "param-name": param, "pii-type": kind}
for name, anonymizer in (("plain", None), ("pii", {"version": "1", "headersredacted": "x-secret"})):
    d = os.path.join(root, name) + "/"
    os.makedirs(d + "api_config")
    os.makedirs(d + "pii")
    app = {"version": 1, "localpolicydir": d, "globalconfig": {}}
    if anonymizer:
        app["anonymizer"] = anonymizer
    policy = {"version": 1, "applications": ["global", "shop"],
              "global": {"version": 1, "localpolicydir": d, "globalconfig": {"mode": "Detection"},
                         "rule_filters": {"version": 1, "filters": [
                             {"loc": "req.uri", "expr": ["/users*"], "application": "shop",
                              "action": "Detection"}]}},
              "shop": app, "app_domain_config": {}}
    json.dump(policy, open(d + "policy.json", "w"))
    json.dump({"api-config": [{"api-name": "POST /users", "complete-message": "yes"}]},
              open(d + "api_config/api-config.json", "w"))
    json.dump(entity, open(d + "pii/entity-info.json", "w"))
    json.dump(log, open(d + "kong-log.json", "w"))
PY

if [ -z "${RATE:-}" ]; then
  echo "== without the anonymizer policy"
  bench/kong_load.sh "$BUILD" "$DURATION" "$CONNS" "$trees/plain" "$CLOUD"
  echo "== with the anonymizer policy (12 values per record)"
  bench/kong_load.sh "$BUILD" "$DURATION" "$CONNS" "$trees/pii" "$CLOUD"
  exit 0
fi

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for i in $(seq "${PAIRS:-3}"); do
  for name in plain pii; do
    echo "== pair $i: $name"
    RATE=$RATE bench/kong_load.sh "$BUILD" "$DURATION" "$CONNS" "$trees/$name" "$CLOUD" | tee "$trees/$name.$i.out"
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$trees" "${PAIRS:-3}" "$RATE" <<'PY'
import re, statistics, sys
root, pairs, rate = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def read(name, i):
    t = open("%s/%s.%d.out" % (root, name, i)).read()
    num = lambda pat: float(re.search(pat, t).group(1))
    return (num(r"uploaded records: \d+ of \d+ \((\d+)/s\)"), num(r"culled or dropped: (\d+)"),
            num(r"CPU per record: ([\d.]+) us"), num(r"net of idle: ([-\d.]+) us"))
print("paced at %s logs/s; per run: uploaded records/s, culled, daemon CPU us per record (net of idle)" % rate)
cols = {"plain": [], "pii": []}
for i in range(1, pairs + 1):
    row = []
    for name in ("plain", "pii"):
        r = read(name, i); cols[name].append(r)
        row.append("%-5s %6.0f/s culled %d, %6.1f us (%6.1f)" % (name, r[0], r[1], r[2], r[3]))
    print("pair %d: %s | %s" % (i, row[0], row[1]))
med = {n: (statistics.median(r[2] for r in v), statistics.median(r[3] for r in v)) for n, v in cols.items()}
ratios = [b[2] / a[2] for a, b in zip(cols["plain"], cols["pii"])]
print("median CPU per record: without %.1f us, with %.1f us (net of idle %.1f, %.1f): +%.1f us, %.3fx; "
      "per-pair ratios %s" % (med["plain"][0], med["pii"][0], med["plain"][1], med["pii"][1],
                             med["pii"][0] - med["plain"][0], med["pii"][0] / med["plain"][0],
                             " ".join("%.3f" % x for x in ratios)))
PY
