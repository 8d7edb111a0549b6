#pragma once
// The fake BitNames node: a method table per JSON-RPC method, one wallet per URL path over one
// shared chain, optional credentials, scripted faults and a log of every request. The HTTP
// server (server.cpp) hands each request to `FakeNode::handle` and writes back what it returns.
//
// Each wallet starts with a seed of its own and one address. Reservations, registrations,
// transfers and name updates wait in the mempool until fake_mine puts them into a block. The
// node's error texts that clients look for: "Missing BitName {hex}", "… does not exist" (a key
// the wallet does not hold), "failed to decrypt message" (a ciphertext that does not open under
// the key), "wallet does not have a seed", "could not find bitname reservation
// for `{name}`", "bitname `{name}` is already registered", "wallet seed has already been set",
// "failed to parse mnemonic: …" (phrases are 12 or 24 words of the fake's own word list, as
// generate_mnemonic gives them).
//
// A POST to a path ending in "/cusf.mainchain.v1.ValidatorService/GetChainTip" is the mainchain
// enforcer's tip question: it answers {"blockHeaderInfo":{"height":H}} whatever the body, asks for
// no credentials and is logged with "method" "GetChainTip"; fake_script rules for the method
// "GetChainTip" (delay_ms, close, http) answer it instead.
//
// Control methods (any path; never logged, never asked for credentials):
//   fake_reset               forget scripts, log, credentials and state
//   fake_requests            the log: [{"path","method","id","params","authorization","body",
//                            "http_method","headers","arrived_ms","answered_ms","connection",
//                            "connection_request"}, …]; headers by lower-case name; the times
//                            are Unix milliseconds with a fraction, "answered_ms" null while no
//                            reply has gone out (or none ever will); "connection" counts the
//                            connections accepted (1 for the first), "connection_request" the
//                            requests on that one (1: it came on a new connection)
//   fake_log                 {"keep": false}: calls are no longer logged (long benchmarks);
//                            {"keep": true} (the start) logs them again
//   fake_keep_alive          {"close_after": N}: a connection is closed once N answers have gone
//                            out on it, though each said keep-alive (as a node ends the idle
//                            connections it kept): a request that comes on such a connection
//                            is not read and the connection closed unanswered; 0 (the start)
//                            keeps them open
//   fake_auth                {"basic":"user:pass"} or {"bearer":"token"}; {} asks for none (401 otherwise)
//   fake_set_block_count     [n]
//   fake_batches             {"take": false}: a batch (a JSON array of requests) is refused
//                            whole with one error (code -32005, kNoBatches), nothing run or
//                            logged; {"take": true} (the start) answers a batch with an array of
//                            replies, each call logged and scripted on its own (a script's
//                            close, drop_reply or http answers for the whole request, its
//                            delay_ms and status too); an empty array is "Invalid request";
//                            {"take": false, "close": true}: the connection of a batch is
//                            closed before any byte of an answer, nothing run or logged
//   fake_mine                [] or {"blocks": N}: the mempool's transactions go into a block
//   fake_wallet              {"path": P, "seed": false} takes the wallet's seed away;
//                            {"path": P, "mnemonic": "w1 … w12"} sets it from a phrase;
//                            {"path": P} gives it back its own default seed
//   fake_fund                {"path": P, "sats": N}: a deposit of N sats to the wallet, spendable at
//                            once; its confirmations count from the next block ("confirm": false: from
//                            none, as a deposit whose block the node does not know)
//   fake_name                {"name": T, "record"?: {…}, "path"?: P}: a registered name at once,
//                            held by the wallet at P when given; with "registered": false only
//                            the held output is made and the chain keeps no record of the name
//                            "seq_id"?: S gives the record that sequence id; a name laid down
//                            again keeps its own unless given one
//   fake_output              {"address", "content", "memo"?, "count"?, "outpoint"?}: `count` (1)
//                            unspent outputs with that address, content and memo, each in a
//                            transaction of its own (or all at the given outpoint); answers
//                            their txids
//   fake_names               {"count", "prefix"}: registers prefix0 … prefix{count-1} at once,
//                            each with an empty record
//   fake_script              {"method": M or "*", "path"?: P, "times"?: N, "delay_ms"?: D, then one of
//                              "result": V | "error": {"code","message","data"?} (with "status"?) |
//                              "http": {"status","body" or "body_hex","content_type"?,"chunked"?,
//                                       "content_length"?,"body_delay_ms"?,"headers"?: {…}} |
//                              "close": true | "drop_reply": true}
//                            the first matching script answers instead of the method; with only
//                            "delay_ms" the method answers after the delay; "drop_reply" runs the
//                            method (its effect stays) and closes the connection without a reply.
//   fake_unscript            forgets every script and nothing else; answers how many were left
//   fake_enforcer            {"height": V}: the mainchain enforcer's tip height, written as given
//                            (so a text or a fraction can be answered too); 0 at the start
//   fake_forget_name         {"name": N}: the name's record leaves the chain (bitname_data then
//                            answers "Missing BitName"); outputs that carry it stay; true when
//                            the name was known
//   fake_drop_tx             {"txid": T}: the node forgets the transaction, waiting or mined
//                            (get_transaction_info then answers null; mined outputs stay)
//   fake_outputs             {"path", "utxos"?, "stxos"?, "tx_info"?: {txid: value}}: the wallet at
//                            `path` answers get_wallet_utxos and get_stxos with these raw lists,
//                            written as given (objects or pairs), and get_transaction_info with
//                            the value given for a txid (other txids as usual); {"path"} alone
//                            gives the wallet its real outputs back; "append": true adds to the
//                            lists and map already set (requests are limited to about 1 MB)
//   fake_pay_bundle          []: a transaction that spends every unspent withdrawal output waits
//                            for the next block; answers its txid, or null when none is unspent.
//                            pending_withdrawal_bundle answers a bundle while any withdrawal
//                            output is unspent, null otherwise
//
// Hosted resolver and name server (resolver.cpp), on the same port and any path:
//   vumo_resolver_info  []: {"bitname_commit_addr_v4": the fake's own "127.0.0.1:PORT"}
//   vumo_publish        [name, document, signature]: the document checks, then the signature over
//                       "vumo-resolver publish v1\nname: …\ncommitment: …" against the signing key
//                       the name's record holds; stores the document, answers its commitment hex
//   bitname_commit      [hex]: the stored document; [null]: refused as a hub refuses, unless a
//                       document was marked with fake_doc's "null": true, which it then answers
//   fake_doc            {"document": D, "null"?: true}: stores D (no checks), answers its commitment
//   fake_asset               {"path": P, "file": F | "body_hex": H, "sized"?: true, "status"?: 200,
//                             "content_length"?: N, "headers"?: {…}}: a GET of exactly P answers
//                            those bytes (read from F when the call is made), with Content-Length
//                            when sized, chunked otherwise; N announces another length; an
//                            asset is answered before any JSON-RPC handling (assets.cpp)
//   fake_asset_requests      the paths of the asset GETs answered so far, in order
//
// Hubs' channel post stores (channel_posts.cpp), one per URL path, on the same port:
//   vumo_channel_post   [post]: keeps the post exactly as given (no check), answers null
//   vumo_channel_posts  [channel, limit]: that path's posts whose "channel" is `channel`, in the
//                       order they arrived, at most `limit`
//   fake_script with "path" makes one hub answer otherwise: "result": null, a list holding a
//   malformed post, or an altered copy of a post.
//
// Started with the node's own command line (its first argument "--headless"), bitnames-fake
// plays the node program (node_mode.cpp): it writes each argument on a line of its own, then
// "fd N TARGET" for every descriptor it started with, to its standard output, and serves at
// the address of "--rpc-addr=HOST:PORT"; every other argument is ignored.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vumo/core/bytes.hpp"
#include "vumo/core/json.hpp"
#include "vumo/core/result.hpp"

namespace vumo::fake {

using core::Value;

struct HttpIn {
  std::string path;           // request target, query included
  std::string authorization;  // the Authorization header, empty when absent
  std::string body;
  std::string http_method = "POST";
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::uint64_t connection = 0;          // which connection it came on: 1 for the first accepted
  std::uint64_t connection_request = 0;  // its place on that connection: 1 for a connection's first
};

// What the server writes back.
struct HttpOut {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  bool chunked = false;                        // send the body in chunks without a length
  std::optional<std::uint64_t> content_length; // announce this length instead of the body's
  unsigned delay_ms = 0;                       // wait before the head
  unsigned body_delay_ms = 0;                  // wait between head and body
  bool close = false;                          // close the connection without answering
  std::vector<std::pair<std::string, std::string>> headers;  // further header lines
  std::optional<std::size_t> log_index;        // the request's log entry, to stamp when answered
  std::size_t log_count = 1;                   // entries from log_index on (a batch has several)
  std::uint64_t log_generation = 0;            // the log it is in (fake_reset starts a new one)
};

// A JSON-RPC error a method answers with.
struct MethodError {
  std::int64_t code = 0;
  std::string message;
  std::optional<Value> data;
};

// The answer to a call whose parameters do not fit the method.
inline MethodError invalid_params(std::string what) { return {-32602, "Invalid params: " + std::move(what), {}}; }

// The state of one wallet (one URL path). Keys and addresses derive from the seed, so a wallet
// restored from the same phrase makes the same ones again.
struct Wallet {
  std::string path;
  std::optional<core::Hash32> seed;     // none: the node's "does not have a seed" errors
  std::optional<std::string> mnemonic;  // the phrase the seed came from, when it came from one
  std::uint32_t next_index = 0;
  std::vector<std::string> addresses;
  std::map<std::string, core::Bytes> signing_keys;     // verifying key text → Ed25519 secret key
  std::map<std::string, core::Bytes> encryption_keys;  // encryption key text → X25519 secret key
  std::map<std::string, std::string> reservations;     // name hash hex → reservation txid
  bool initialised = false;
};

// One unspent output.
struct Utxo {
  Value outpoint;
  std::string address;
  Value content;
  Value memo;  // text or null
};

// A transaction waiting for the next block.
struct PendingTx {
  std::string txid;
  std::vector<Value> inputs;  // outpoints
  std::vector<Utxo> outputs;  // outpoints are given when mined
  Value data;                 // {"BitNameUpdate": {…}} or null
  std::uint64_t fee_sats = 0;
  std::optional<std::string> registers;  // name hash hex
  Value registration;                    // the registration data
  std::optional<std::string> updates;    // name hash hex of a BitNameUpdate
};

struct MinedTx {
  std::uint64_t height = 0;  // 1 for the first block
  std::uint32_t idx = 0;
  std::uint64_t fee_sats = 0;
};

// The one chain all wallets share.
struct Chain {
  std::vector<Utxo> utxos;
  std::vector<Value> stxos;  // {"outpoint", "output": {"output": {…}, "inpoint": {…}}, "address"}
  std::vector<PendingTx> mempool;
  std::map<std::string, Value> names;  // name hash hex → the record as bitname_data gives it
  std::vector<std::string> name_order;
  std::vector<std::string> block_hashes;
  std::map<std::string, MinedTx> txs;
  std::vector<std::string> pending_deposits;  // funded, for the next block to take
  Value peers = Value::array();
  std::uint64_t counter = 0;  // makes ids unique
  std::map<std::string, Value> raw_outputs;  // wallet path → the fake_outputs it answers with
};

// A file served to GET (fake_asset).
struct Asset {
  std::string body;
  bool sized = true;
  unsigned status = 200;
  std::optional<std::uint64_t> content_length;
  std::vector<std::pair<std::string, std::string>> headers;
};

class FakeNode;
using Method = std::function<Result<Value, MethodError>(FakeNode& node, Wallet& wallet, const Value& params)>;

class FakeNode {
 public:
  FakeNode();

  void add_method(std::string name, Method method);
  HttpOut handle(const HttpIn& in);
  // The reply of the request logged at `index` is going out now.
  void mark_answered(std::size_t index, std::uint64_t generation);

  // Node-wide chain state.
  std::uint64_t block_count = 0;
  Chain chain;

  // Answers after which the server closes a kept connection (fake_keep_alive); 0: never.
  std::uint64_t close_kept_after = 0;

  // "127.0.0.1:PORT" once listening; the resolver methods name it.
  std::string listen_address;
  // Documents held for bitname_commit, by commitment hex.
  struct Documents {
    std::map<std::string, Value> by_commitment;
    std::optional<std::string> null_answer;  // the commitment answered to a null parameter
  };
  Documents documents;
  // Files served to GET, by exact path, and the paths asked for.
  std::map<std::string, Asset> assets;
  std::vector<std::string> asset_requests;
  // Channel posts as hubs were handed them, by URL path.
  std::map<std::string, std::vector<Value>> channel_posts;

  Wallet& wallet_at(const std::string& path);
  // Puts the mempool into a new block.
  void mine_block();

 private:
  struct Script {
    std::string method;                // "*" for any method
    std::optional<std::string> path;   // any path when absent
    std::optional<std::uint64_t> times;// unlimited when absent
    Value action;
  };

  // One request object's reply; nothing when a script's close or HTTP answer replaces the whole
  // reply (set in `out`, with the script's delay and status).
  std::optional<std::string> answer(const HttpIn& in, const Value& request, HttpOut& out);
  Result<Value, MethodError> control(const std::string& method, const Value& params);
  Result<Value, MethodError> run_method(const std::string& path, const std::string& method, const Value& params);
  bool authorized(const std::string& header) const;
  Value log_entry(const HttpIn& in, Value method, Value id, Value params) const;
  // The mainchain enforcer's one question.
  HttpOut enforcer(const HttpIn& in);
  void scripted_http(const Value& h, HttpOut& out) const;
  std::optional<Value> take_script(const std::string& path, const std::string& method);

  std::map<std::string, Method> methods_;
  std::map<std::string, Wallet> wallets_;
  std::vector<Script> scripts_;
  std::vector<Value> log_;
  std::string expected_authorization_;  // empty: no credentials asked for
  Value enforcer_height_ = 0;
  std::uint64_t log_generation_ = 0;
  bool batches_ = true;
  bool batches_closed_ = false;  // refused batches get a closed connection instead of the error
  bool keep_log_ = true;          // fake_log
};

// What a node that takes no batches answers to one (code -32005).
inline constexpr const char* kNoBatches = "Batched requests are not supported by this server";

// The node's methods (methods.cpp).
void register_node_methods(FakeNode& node);
// Control methods that work on the chain and wallets (methods.cpp); nothing when `method` is
// not one of them.
std::optional<Result<Value, MethodError>> chain_control(FakeNode& node, const std::string& method,
                                                        const Value& params);
// The hosted resolver's methods and its control method (resolver.cpp).
void register_resolver_methods(FakeNode& node);
std::optional<Result<Value, MethodError>> resolver_control(FakeNode& node, const std::string& method,
                                                           const Value& params);
// vumo_channel_post and vumo_channel_posts (channel_posts.cpp).
void register_channel_post_methods(FakeNode& node);
// fake_asset and fake_asset_requests (assets.cpp); nothing for another method.
std::optional<Result<Value, MethodError>> asset_control(FakeNode& node, const std::string& method,
                                                        const Value& params);
// The answer to a GET of an asset's path; nothing for any other request.
std::optional<HttpOut> asset_answer(FakeNode& node, const HttpIn& in);
// The process as the node program (node_mode.cpp).
int run_as_node(int argc, char** argv);
// A wallet's keys and addresses start from its default seed.
void init_wallet(Wallet& wallet);

}  // namespace vumo::fake
