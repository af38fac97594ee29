#!/bin/sh
# check_floor.sh RUNNER RULES_DIR SETUP_FILE TESTS_DIR FLOOR_FILE
#
# Runs the regression runner and fails when its pass rate (in percent, two
# decimals) is below the one in FLOOR_FILE. Skips (77) without a corpus,
# except under CI=true, where a missing corpus fails.
set -u
runner=$1 rules=$2 setup=$3 tests=$4 floor_file=$5

if [ ! -d "$rules" ] || [ ! -f "$setup" ] || [ ! -d "$tests" ]; then
  if [ "${CI:-}" = "true" ]; then
    echo "no Core Rule Set corpus at $tests: CI=true needs it"
    exit 1
  fi
  echo "no Core Rule Set corpus at $tests: skipped"
  exit 77
fi
floor=$(tr -d ' \n' < "$floor_file")
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$runner" "$rules" "$setup" "$tests" > "$out"
rc=$?
if [ $rc -ne 0 ]; then
  cat "$out"
  echo "crs-regression exited with $rc"
  exit 1
fi
last=$(tail -n 1 "$out")
passed=$(echo "$last" | sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed$/\1/p')
failed=$(echo "$last" | sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed$/\2/p')
if [ -z "$passed" ] || [ -z "$failed" ] || [ $((passed + failed)) -eq 0 ]; then
  cat "$out"
  echo "crs-regression printed no totals"
  exit 1
fi
# Compare in hundredths of a percent.
rate=$((passed * 10000 / (passed + failed)))
want=$(echo "$floor" | awk -F. '{ f = $2 "00"; printf "%d", $1 * 100 + substr(f, 1, 2) }')
grep -E '^(loaded|[0-9]+ stages in)' "$out"
printf 'pass rate %d.%02d%% (floor %s%%): %s\n' $((rate / 100)) $((rate % 100)) "$floor" "$last"
if [ "$rate" -lt "$want" ]; then
  grep -E '^ *FAIL' "$out"
  echo "pass rate below the floor"
  exit 1
fi
exit 0
