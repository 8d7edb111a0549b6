#!/usr/bin/env bash
# Writes the node_replies seeds: the fake node's answers to the calls the target makes (the first byte
# picks the call, as in the target). Usage: node_replies_seeds.sh PATH/TO/bitnames-fake OUT-FOLDER
set -euo pipefail
fake=$1 out=$2
mkdir -p "$out"
port_file=$(mktemp)
"$fake" --listen 127.0.0.1:0 --port-file "$port_file" >/dev/null 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true; rm -f "$port_file"' EXIT
for i in $(seq 50); do [ -s "$port_file" ] && break; sleep 0.1; done
port=$(cat "$port_file")
call() { curl -s -X POST -H 'Content-Type: application/json' "http://127.0.0.1:$port/" -d "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"$1\",\"params\":$2}"; }
save() { local sel=$1 name=$2; shift 2; { printf "\\x$(printf %02x "$sel")"; call "$@"; } > "$out/$name"; }
call fake_wallet '{"path":"/"}' >/dev/null
call fake_fund '{"path":"/","sats":1000}' >/dev/null
call fake_name '{"name":"alice","path":"/","record":{"signing_pubkey":"'$(printf 'ab%.0s' $(seq 32))'"}}' >/dev/null
call fake_name '{"name":"bob"}' >/dev/null
call fake_mine '{}' >/dev/null
alice=$(printf alice | b3sum --no-names)
save 0 bitname_data bitname_data "[\"$alice\"]"
save 0 bitname_missing bitname_data "[\"$(printf 'ab%.0s' $(seq 32))\"]"
save 1 bitnames bitnames '[]'
save 2 list_utxos list_utxos '[]'
save 3 get_stxos get_stxos '[["nobody"]]'
save 4 balance balance '[]'
save 5 tx_info get_transaction_info '["nothing"]'
save 6 list_peers list_peers '[]'
save 7 decrypt_msg decrypt_msg '["bn-enc1qqq","AAAA"]'
save 8 wallet_utxos get_wallet_utxos '[]'
save 9 getblockcount getblockcount '[]'
save 0 unknown_method no_such_method '[]'
