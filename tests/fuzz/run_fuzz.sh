#!/bin/sh
# Builds one fuzz target with clang (libFuzzer + AddressSanitizer + UBSan) and runs it for a bounded
# time from its seed corpus. Exit 77 (skipped) when clang is not installed.
# Usage: run_fuzz.sh TARGET SECONDS OUT [ARG...]
#   TARGET   the folder under tests/fuzz that holds fuzz_TARGET.cpp and corpus/
#   OUT      work folder: the built binary and a copy of the corpus
#   ARG      a source file (relative to the source tree), a compiler or linker flag (starting with
#            "-"), or "--pkg NAME": pkg-config's flags for NAME (-lNAME when pkg-config lacks it)
set -eu
target=$1
seconds=$2
out=$3
shift 3
src_root=$(cd "$(dirname "$0")/../.." && pwd)

# The remaining arguments, rewritten in place: sources made absolute, --pkg expanded.
n=$#
while [ "$n" -gt 0 ]; do
  arg=$1
  shift
  n=$((n - 1))
  case $arg in
    --pkg)
      pkg=$1
      shift
      n=$((n - 1))
      for flag in $(pkg-config --cflags --libs "$pkg" 2>/dev/null || echo "-l$pkg"); do
        set -- "$@" "$flag"
      done
      ;;
    -*) set -- "$@" "$arg" ;;
    *) set -- "$@" "$src_root/$arg" ;;
  esac
done

cxx=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$cxx" ]; then
  echo "clang++ not found: the $target fuzz run is skipped"
  exit 77
fi
mkdir -p "$out/corpus"
cp "$src_root/tests/fuzz/$target/corpus/"* "$out/corpus/"
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I "$src_root/src" "$src_root/tests/fuzz/$target/fuzz_$target.cpp" "$@" \
  -o "$out/fuzz_$target"
cd "$out"
exec "./fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
  -max_len=65536 -print_final_stats=1 corpus
