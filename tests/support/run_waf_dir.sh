#!/bin/sh
# run_waf_dir.sh DIR CRS_DIR: makes DIR the firewall's rule directory that
# `make run` starts the daemon with (BRACKWIN_WAF_DIR): our engine settings,
# with the Core Rule Set's set-up and rules linked from CRS_DIR. Without a
# rule set there the settings alone are written, and the daemon says once
# that the firewall has no rules and where it looked.
set -eu
dir=${1%/}
crs=$2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$dir"
mkdir -p "$dir"
cp "$here/modsecurity.conf" "$dir/modsecurity.conf"
ln -s "$crs/rules" "$dir/rules"
if [ -f "$crs/crs-setup.conf.example" ]; then
  ln -s "$crs/crs-setup.conf.example" "$dir/crs-setup.conf"
else
  echo "# no Core Rule Set at $crs" > "$dir/crs-setup.conf"
fi
