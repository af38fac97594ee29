#!/bin/sh
# Builds one detector fuzz target with clang's libFuzzer (plus ASan and
# UBSan) and runs it for a bounded time.
#   run_fuzz.sh <clang++> <source root> <target: sqli|xss> <work dir> <seconds>
# Exits 77 (a skipped test) when this clang cannot link libFuzzer.
set -eu
cxx=$1 root=$2 target=$3 work=$4 seconds=$5
dir=$root/brackwin/internal/injection
mkdir -p "$work/corpus-$target"
case $target in
  sqli) sources="$dir/sqli.cpp $dir/sql_lexer.cpp $dir/sql_words.cpp" ;;
  xss) sources="$dir/xss.cpp" ;;
  *) echo "unknown fuzz target $target" >&2; exit 2 ;;
esac
if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
    "$cxx" -x c++ -fsanitize=fuzzer - -o "$work/probe" 2>/dev/null; then
  echo "$cxx cannot link libFuzzer; skipping"
  exit 77
fi
# Seed a fresh corpus with a few shapes worth mutating.
if [ -z "$(ls -A "$work/corpus-$target")" ]; then
  i=0
  for seed in "1' or '1'='1" "x') UNION ALL SELECT NULL--" "sleep(5)" "1; drop table t" "/*!50000select*/ @@version" \
      "<script>alert(1)</script>" "<img src=x onerror=alert(1)>" "\" onmouseover=\"x()" \
      "<a href='&#106;avascript:x'>" "<!--[if IE]><b>-->"; do
    i=$((i + 1))
    printf '%s' "$seed" > "$work/corpus-$target/seed$i"
  done
fi
# shellcheck disable=SC2086
"$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" $sources "$dir/${target}_fuzz.cpp" -o "$work/${target}_fuzz"
exec "$work/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -max_len=8192 \
  -print_final_stats=1 "$work/corpus-$target"
