#!/usr/bin/env bash
# The session module's cost on the Kong log path: runs bench/kong_load.sh
# twice with the same Kong log of an identified application, first with no
# session configuration (the session row finds no key), then with the
# session named by the client address ("XFFIPSessionID") and a configured
# "X-Session" request header that the log does not carry, so every record
# searches the header, falls back to the address and finds its session.
# Compare the two "answered requests/s" and "uploaded records" lines.
#
#   bench/session_load.sh [build-dir] [duration-seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
DURATION=${2:-20}
CONNS=${3:-32}
trees=$(mktemp -d)
trap 'rm -rf "$trees"' EXIT

python3 - "$trees" <<'PY'
import json, os, sys
root = sys.argv[1]
for name, app in (("plain", {"globalconfig": {}}),
                  ("session", {"globalconfig": {"XFFIPSessionID": "yes"},
                               "metadata": [{"name": "session_key", "locations": [
                                   {"loc": "req.header", "sub-location": "X-Session", "api-list": ["*"]}]}]})):
    d = os.path.join(root, name) + "/"
    os.makedirs(d + "debug")
    policy = {"version": 1, "applications": ["global", "shop"],
              "global": {"version": 1, "localpolicydir": d, "globalconfig": {"mode": "Detection"},
                         "rule_filters": {"version": 1, "filters": [
                             {"loc": "req.uri", "expr": ["/api/*"], "application": "shop", "action": "Detection"}]}},
              "shop": dict(app, version=1, localpolicydir=d),
              "app_domain_config": {}}
    with open(d + "policy.json", "w") as f:
        json.dump(policy, f)
PY
for name in plain session; do
  echo "== $name"
  bench/kong_load.sh "$BUILD" "$DURATION" "$CONNS" "$trees/$name"
done
