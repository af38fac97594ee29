#!/bin/sh
# stage_dump.sh BUILD_DIR OUT_FILE
#
# Runs the Core Rule Set corpus through BUILD_DIR/crs-regression and writes
# every stage's ids and matched rules (message, data, matched values) to
# OUT_FILE. An engine change that must not move a verdict is checked by
# diffing this file before and after it:
#   tests/crs/stage_dump.sh build-before /tmp/x/before; tests/crs/stage_dump.sh build /tmp/x/after
#   diff /tmp/x/before /tmp/x/after
# The rule set is the one at CRS_DIR (default ../shared/crs beside the checkout).
set -eu
build=$1 out=$2
here=$(cd "$(dirname "$0")" && pwd)
crs=${CRS_DIR:-$here/../../../shared/crs}
corpus=$crs/tests/regression/tests
[ -d "$corpus" ] || corpus=$crs/tests
"$build/crs-regression" "$crs/rules" "$here/regression-setup.conf" "$corpus" -j "${JOBS:-3}" --stages "$out" | tail -n 1
