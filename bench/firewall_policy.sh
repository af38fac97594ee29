# Sourced by the firewall load scripts: writes the rule directory (D,
# $work/waf4) and the policy tree naming its files (P, $work/policy/) for
# the Core Rule Set at $CRS, the application's firewall on when $WAF is "yes".
mkdir -p "$work/waf4" "$work/policy/waf/rules"
cat > "$work/waf4/modsecurity.conf" <<'EOF'
SecRuleEngine On
SecRequestBodyAccess On
SecResponseBodyAccess On
SecResponseBodyMimeType text/plain text/html text/xml application/json
SecRequestBodyLimit 13107200
SecRequestBodyNoFilesLimit 131072
SecResponseBodyLimit 524288
SecRule REQUEST_HEADERS:Content-Type "^(?:application(?:/soap\+|/)|text/)xml" "id:200000,phase:1,t:none,t:lowercase,pass,nolog,ctl:requestBodyProcessor=XML"
SecRule REQUEST_HEADERS:Content-Type "^application/json" "id:200001,phase:1,t:none,t:lowercase,pass,nolog,ctl:requestBodyProcessor=JSON"
SecAction "id:900000,phase:1,pass,t:none,nolog,setvar:tx.blocking_paranoia_level=1"
EOF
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
