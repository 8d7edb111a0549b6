#!/usr/bin/env bash
# Builds the armor fuzz target with clang (libFuzzer + AddressSanitizer) in its own build folder
# and runs it for a fixed time on the committed seeds.
#   core/fuzz/run.sh [seconds]     (default 60; VUMO_FUZZ_BUILD_DIR overrides build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-60}
build_dir=${VUMO_FUZZ_BUILD_DIR:-build-fuzz}

# g++ 12's standard library needs clang 19 for <expected>; older clangs cannot build the core.
cc=""; cxx=""
for v in 19 20 21; do
  if command -v "clang++-$v" >/dev/null && command -v "clang-$v" >/dev/null; then
    cc="clang-$v"; cxx="clang++-$v"; break
  fi
done
if [ -z "$cxx" ]; then
  echo "fuzz: no clang 19 or later found (install clang-19 libclang-rt-19-dev)" >&2
  exit 1
fi

mkdir -p "$build_dir"
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DVUMO_FUZZ=ON >"$build_dir/configure.log" 2>&1 ||
    { cat "$build_dir/configure.log" >&2; exit 1; }
fi
cmake --build "$build_dir" --target armor_fuzz -j "$(nproc 2>/dev/null || echo 2)"

# New inputs go to a scratch folder; the committed seeds are only read.
corpus="$build_dir/armor-corpus"
mkdir -p "$corpus"
log="$build_dir/armor-fuzz.log"
echo "fuzzing the armor readers for ${seconds}s (log: $log)"
if "$build_dir/core/armor_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
     -print_final_stats=1 -artifact_prefix="$build_dir/" "$corpus" core/fuzz/corpus/armor >"$log" 2>&1; then
  grep -E "^(Done|stat::number_of_executed_units)" "$log" || true
else
  echo "the armor fuzz target failed:" >&2
  tail -n 60 "$log" >&2
  exit 1
fi
