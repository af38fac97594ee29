# Sourced by the firewall load scripts: writes the rule directory (D,
# $work/waf4) and the policy tree naming its files (P, $work/policy/) for
# the Core Rule Set at $CRS, the application's firewall on when $WAF is "yes".
mkdir -p "$work/waf4" "$work/policy/waf/rules"
cp tests/support/modsecurity.conf "$work/waf4/modsecurity.conf"
cp "$CRS/crs-setup.conf.example" "$work/waf4/crs-setup.conf"
cp -r "$CRS/rules" "$work/waf4/rules"
echo 1 > "$work/policy/waf/version.txt"
for f in "$CRS"/rules/*.conf; do : > "$work/policy/waf/rules/$(basename "$f")"; done
python3 - "$work/policy/" "$WAF" <<'PY'
import json, sys
pd, waf = sys.argv[1], sys.argv[2]
json.dump({"version": 1, "applications": ["global", "shop"],
           "global": {"version": 1, "localpolicydir": pd, "globalconfig": {"mode": "Detection"},
                      "waf": {"enabled": "yes", "waffilesdir": "waf/", "blocking-rules": ["^942100$"],
                              "logging-rules": ["^9[0-9]{5}$"]},
                      "rule_filters": {"version": 2, "filters": [
                          {"loc": "req.uri", "expr": ["/*"], "application": "shop", "action": "ModuleActionLog"}]}},
           "shop": {"version": 1, "globalconfig": {}, "waf": {"enabled": waf}},
           "app_domain_config": {}}, open(pd + "policy.json", "w"))
PY
