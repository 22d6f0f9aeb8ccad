#!/bin/sh
# Builds the migration input fuzz target with clang (libFuzzer + AddressSanitizer + UBSan) and runs
# it for a bounded time from the seed corpus. Exit 77 (skipped) when clang is not installed.
set -eu
src_root=$1
out=$2
seconds=${3:-20}
cxx=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$cxx" ]; then
  echo "clang++ not found: the migration input fuzz run is skipped"
  exit 77
fi
mkdir -p "$out/corpus"
cp "$src_root/tests/fuzz/migration_inputs/corpus/"* "$out/corpus/"
flags=$(pkg-config --cflags --libs fmt 2>/dev/null || echo -lfmt)
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I "$src_root/src" \
  "$src_root/tests/fuzz/migration_inputs/fuzz_migration_inputs.cpp" \
  "$src_root/src/migration/attachment_test.cpp" \
  "$src_root/src/migration/duplicate_key.cpp" \
  "$src_root/src/migration/search_query.cpp" \
  $flags -o "$out/fuzz_migration_inputs"
cd "$out"
exec ./fuzz_migration_inputs -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
  -max_len=65536 -print_final_stats=1 corpus
