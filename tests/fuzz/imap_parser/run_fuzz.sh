#!/bin/sh
# Builds the IMAP parser fuzz target with clang (libFuzzer + AddressSanitizer + UBSan) and runs it
# for a bounded time from the seed corpus. Exit 77 (skipped) when clang is not installed.
set -eu
src_root=$1
out=$2
seconds=${3:-20}
cxx=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$cxx" ]; then
  echo "clang++ not found: the IMAP parser fuzz run is skipped"
  exit 77
fi
mkdir -p "$out/corpus"
cp "$src_root/tests/fuzz/imap_parser/corpus/"* "$out/corpus/"
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I "$src_root/src" \
  "$src_root/tests/fuzz/imap_parser/fuzz_imap_parser.cpp" \
  "$src_root/src/imap_service/imap_parser.cpp" \
  "$src_root/src/imap_service/imap_responses.cpp" \
  -o "$out/fuzz_imap_parser"
cd "$out"
exec ./fuzz_imap_parser -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
  -max_len=65536 -print_final_stats=1 corpus
