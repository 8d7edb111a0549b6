#!/usr/bin/env bash
# Builds every fuzz target (the armor readers, the endpoint records, the mail item list, the listener's envelope stream,
# the hub's request, index and stored post readers and its item files) with clang (libFuzzer + AddressSanitizer) in their own build
# folder and runs each for a fixed time on the committed seeds in <folder>/fuzz/corpus/<name>.
#   tools/fuzz.sh [seconds]     (default 60; VUMO_FUZZ_BUILD_DIR overrides build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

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
cmake --build "$build_dir" --target armor_fuzz endpoint_record_fuzz envelope_fuzz hub_request_fuzz hub_index_fuzz hub_post_fuzz \
  hub_files_fuzz mail_items_fuzz \
  -j "$(nproc 2>/dev/null || echo 2)"

# fuzz DIR NAME MAX_LEN WHAT: the target DIR/NAME_fuzz on the seeds in DIR/fuzz/corpus/NAME; new
# inputs go to a scratch folder, the committed seeds are only read.
fuzz() {
  local dir=$1 name=$2 max_len=$3 what=$4
  local corpus="$build_dir/$name-corpus" log="$build_dir/$name-fuzz.log"
  mkdir -p "$corpus"
  echo "fuzzing $what for ${seconds}s (log: $log)"
  if "$build_dir/$dir/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
       -print_final_stats=1 -artifact_prefix="$build_dir/$name-" "$corpus" "$dir/fuzz/corpus/$name" >"$log" 2>&1; then
    grep -E "^(Done|stat::number_of_executed_units)" "$log" || true
  else
    echo "the $name fuzz target failed:" >&2
    tail -n 60 "$log" >&2
    exit 1
  fi
}
fuzz core armor 16384 "the armor readers"
fuzz core endpoint_record 4096 "the endpoint records"
fuzz core mail_items 65536 "the mailbox fetch item list"
# Above the largest body, so that lengths past the bound are tried with bytes after them.
fuzz chat envelope 270000 "the listener's envelope stream"
fuzz hub hub_request 65536 "the hub's request reader"
fuzz hub hub_index 65536 "the hub's index reader"
fuzz hub hub_post 16384 "the hub's stored post reader"
fuzz hub hub_files 65536 "the hub's mail item and endpoint record files"
