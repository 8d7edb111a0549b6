#!/usr/bin/env bash
# Builds the hub's fuzz targets (the request reader, the index reader) with clang (libFuzzer +
# AddressSanitizer) in the fuzz build folder and runs each for a fixed time on the committed seeds.
#   hub/fuzz/run.sh [seconds]     (default 30; VUMO_FUZZ_BUILD_DIR overrides build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-30}
build_dir=${VUMO_FUZZ_BUILD_DIR:-build-fuzz}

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
cmake --build "$build_dir" --target hub_request_fuzz hub_index_fuzz -j "$(j=$(nproc 2>/dev/null || echo 2); echo $(( j < 6 ? j : 6 )))"

fuzz() {
  local name=$1 max_len=$2 what=$3
  local corpus="$build_dir/$name-corpus" log="$build_dir/$name-fuzz.log"
  mkdir -p "$corpus"
  echo "fuzzing $what for ${seconds}s (log: $log)"
  if "$build_dir/hub/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
       -print_final_stats=1 -artifact_prefix="$build_dir/$name-" "$corpus" "hub/fuzz/corpus/$name" >"$log" 2>&1; then
    grep -E "^(Done|stat::number_of_executed_units)" "$log" || true
  else
    echo "the $name fuzz target failed:" >&2
    tail -n 60 "$log" >&2
    exit 1
  fi
}
fuzz hub_request 65536 "the hub's request reader"
fuzz hub_index 65536 "the hub's index reader"
