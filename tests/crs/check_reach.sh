#!/bin/sh
# check_reach.sh RUNNER RULES_DIR SETUP_FILE TESTS_DIR EVERY
#
# Runs every EVERY-th corpus stage with stand-ins that remember every text
# handed to a transformation, then runs every transformation on every such
# text: one that changes a text its reach says it leaves alone fails the
# test. Skips (77) without a corpus.
set -u
runner=$1 rules=$2 setup=$3 tests=$4 every=$5

if [ ! -d "$rules" ] || [ ! -f "$setup" ] || [ ! -d "$tests" ]; then
  echo "no Core Rule Set corpus at $tests: skipped"
  exit 77
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$runner" "$rules" "$setup" "$tests" -j 2 --check-reach --every "$every" > "$out"
rc=$?
grep -E '^(loaded|REACH FAULT|reach check|[0-9]+ stages in)' "$out"
if [ $rc -ne 0 ]; then
  echo "crs-regression exited with $rc"
  exit 1
fi
exit 0
