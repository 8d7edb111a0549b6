#!/usr/bin/env bash
# Builds every fuzz target with clang (libFuzzer + AddressSanitizer) in their own build folder and
# runs each for a fixed time on the committed seeds in <folder>/fuzz/corpus/<name>, with the
# dictionary <folder>/fuzz/<name>.dict where there is one. The targets: the armor readers, the
# endpoint records, the mail item list, the listener's envelope stream, the hub's request, index
# and stored post readers and its item files; the JSON reader, the encrypted-file container, the
# backup, the password message, the sealed chat message, a channel's group post, the paid memo,
# a checksum list line, the node's replies, a profile document from a hub and the history journal.
#   tools/fuzz.sh [seconds]     (default 60 per target; VUMO_FUZZ_BUILD_DIR overrides build-fuzz)
#   VUMO_FUZZ_JOBS=N runs N targets side by side (default 1; each still gets its seconds).
#   A target that reads seeds it writes itself makes them again with VUMO_FUZZ_WRITE_SEEDS=DIR
#   (see core/fuzz/fuzz_support.hpp); the node's replies come from bitnames-rpc/fuzz/node_replies_seeds.sh.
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
targets=(armor_fuzz endpoint_record_fuzz envelope_fuzz hub_request_fuzz hub_index_fuzz hub_post_fuzz hub_files_fuzz
  mail_items_fuzz json_fuzz file_container_fuzz backup_fuzz password_message_fuzz sealed_fuzz group_post_fuzz
  paid_memo_fuzz checksum_line_fuzz node_replies_fuzz profile_fuzz journal_fuzz)
cmake --build "$build_dir" --target "${targets[@]}" -j "$(nproc 2>/dev/null || echo 2)"

# fuzz DIR NAME MAX_LEN WHAT: the target DIR/NAME_fuzz on the seeds in DIR/fuzz/corpus/NAME; new
# inputs go to a scratch folder, the committed seeds are only read. With VUMO_FUZZ_JOBS above 1 it
# runs in the background, at most that many at once; `finish` waits for them.
jobs_max=${VUMO_FUZZ_JOBS:-1}
pids=()
fuzz_one() {
  local dir=$1 name=$2 max_len=$3 what=$4
  local corpus="$build_dir/$name-corpus" log="$build_dir/$name-fuzz.log" dict=()
  mkdir -p "$corpus"
  [ -f "$dir/fuzz/$name.dict" ] && dict=(-dict="$dir/fuzz/$name.dict")
  echo "fuzzing $what for ${seconds}s (log: $log)"
  if "$build_dir/$dir/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
       "${dict[@]}" -print_final_stats=1 -artifact_prefix="$build_dir/$name-" "$corpus" "$dir/fuzz/corpus/$name" \
       >"$log" 2>&1; then
    echo "$name: $(grep -E "^(Done|stat::number_of_executed_units)" "$log" | tr '\n' ' ')"
  else
    echo "the $name fuzz target failed:" >&2
    tail -n 60 "$log" >&2
    return 1
  fi
}
fuzz() {
  if [ "$jobs_max" -le 1 ]; then
    fuzz_one "$@" || exit 1
    return
  fi
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do wait -n || failed=1; done
  fuzz_one "$@" &
  pids+=($!)
}
failed=0
finish() {
  for p in "${pids[@]}"; do wait "$p" || failed=1; done
  [ "$failed" -eq 0 ] || exit 1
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
fuzz core json 65536 "the JSON reader"
fuzz core file_container 65536 "the encrypted-file container, in memory and streamed to a folder"
fuzz core backup 65536 "the backup and the wrapped vault key"
fuzz core password_message 16384 "the password message"
fuzz core sealed 16384 "the sealed chat message"
fuzz core group_post 8192 "a channel's group post"
fuzz core paid_memo 256 "the paid memo"
fuzz core checksum_line 4096 "a checksum list line"
fuzz bitnames-rpc node_replies 65536 "the node's replies"
fuzz app profile 65536 "a profile document from a hub"
fuzz app journal 4096 "the chat history's journal after damage"
finish
