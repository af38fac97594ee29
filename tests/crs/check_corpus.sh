#!/bin/sh
# check_corpus.sh RUNNER RULES_DIR SETUP_FILE TESTS_DIR EVERY CHECK
#
# Runs every EVERY-th corpus stage with one of the runner's checking modes:
#   prefilter  every value an expression's pre-filter turned away is
#              searched again with a plain RE2 of the expression;
#   reach      stand-ins remember every text handed to a transformation,
#              then every transformation runs on every such text, and one
#              that changes a text its reach says it leaves alone fails.
# Any fault fails the test. Skips (77) without a corpus.
set -u
runner=$1 rules=$2 setup=$3 tests=$4 every=$5 check=$6

case "$check" in
  prefilter) lines='^(loaded|PREFILTER FAULT|rx check|[0-9]+ stages in)' ;;
  reach) lines='^(loaded|REACH FAULT|reach check|[0-9]+ stages in)' ;;
  *) echo "unknown check: $check"; exit 2 ;;
esac
if [ ! -d "$rules" ] || [ ! -f "$setup" ] || [ ! -d "$tests" ]; then
  echo "no Core Rule Set corpus at $tests: skipped"
  exit 77
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$runner" "$rules" "$setup" "$tests" -j 2 "--check-$check" --every "$every" > "$out"
rc=$?
grep -E "$lines" "$out"
if [ $rc -ne 0 ]; then
  echo "crs-regression exited with $rc"
  exit 1
fi
exit 0
