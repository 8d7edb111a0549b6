// The node's own methods, answered from the fake's chain and wallets.
//
// Keys are real: Ed25519 signatures over the message bytes, and messages sealed to an X25519
// key (libsodium's sealed boxes, base64). Transactions wait in the mempool until fake_mine.
#include <sodium.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "fake_node.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/bech32.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/key_text.hpp"
#include "vumo/core/output_records.hpp"

namespace vumo::fake {
namespace {

using R = Result<Value, MethodError>;

// Answers node calls and chain controls from one shared chain and the calling wallet's keys.
// Methods that create something append a PendingTx to the mempool; mine_block later moves its
// inputs from utxos to stxos, gives its outputs their outpoints and writes names and heights.
// Controls such as fake_fund and fake_name write outputs or names directly. A wallet owns an
// output when it lists the output's address, and a coin is free while no waiting transaction has
// it as an input. The register functions fill the method table; chain_control is asked by name and
// gives nothing for a name it does not handle.
constexpr std::int64_t kNodeError = -32000;

// Names are keyed by this hash of their plain text, so reserving, registering and the name
// controls reach the same record from the same text.
std::string b3hex(std::string_view text) { return core::blake3_hex(core::as_bytes(text)); }

MethodError node_error(std::string message) { return {kNodeError, std::move(message), {}}; }
MethodError no_seed() { return node_error("wallet does not have a seed"); }

// Positional parameters that must all be texts.
std::optional<std::vector<std::string>> text_params(const Value& params, std::size_t count) {
  // The count has to match exactly, so an extra parameter fails just as a missing one or a number
  // does. Callers turn the empty result into their own "Invalid params" text.
  if (!params.is_array() || params.size() != count) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& p : params) {
    if (!p.is_string()) return std::nullopt;
    out.push_back(p.get<std::string>());
  }
  return out;
}

const std::vector<std::string_view>& word_list() {
  static const std::vector<std::string_view> words = {
      "abandon", "ability", "able",   "about",  "above",  "absent", "absorb", "abstract", "absurd",  "abuse",
      "access",  "accident", "account", "accuse", "achieve", "acid",  "acoustic", "acquire", "across", "act",
      "action",  "actor",   "actress", "actual", "adapt",  "add",    "addict", "address",  "adjust",  "admit",
      "adult",   "advance", "advice",  "aerobic", "affair", "afford", "afraid", "again",   "age",     "agent",
      "agree",   "ahead",   "aim",     "air",    "airport", "aisle", "alarm",  "album",    "alcohol", "alert",
      "alien",   "all",     "alley",   "allow",  "almost", "alone",  "alpha",  "already",  "also",    "alter",
      "always",  "amateur", "amazing", "among"};
  return words;
}

// Hashes seed, purpose and index together, so the same three give the same 32 bytes again. The
// purpose text keeps an address, a signing key and an encryption key apart even at an equal index.
core::Hash32 derive(const core::Hash32& seed, std::string_view purpose, std::uint32_t index) {
  core::Blake3Hasher h;
  h.update(core::ByteView(seed.data(), seed.size()));
  h.update(core::as_bytes(purpose));
  // The bytes are laid out by hand, so the result does not depend on the machine's byte order:
  // index 258 becomes 2, 1, 0, 0.
  const std::uint8_t le[4] = {static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8),
                              static_cast<std::uint8_t>(index >> 16), static_cast<std::uint8_t>(index >> 24)};
  h.update(core::ByteView(le, 4));
  return h.finalize();
}

// The counter moves on with each call, so two equal requests still get different ids: with the
// counter at 0 and no blocks the first transfer hashes "transfer 0 0", the next "transfer 1 0".
// mine_block draws on the same counter for its block hashes.
std::string new_id(FakeNode& node, std::string_view what) {
  return b3hex(fmt::format("{} {} {}", what, node.chain.counter++, node.block_count));
}

// Replaces the wallet's whole identity. Index, addresses, keys and reservations belong to the old
// seed and go with it, while outputs stay on the chain and are the wallet's again once a seed
// brings back their address. Without a seed the address list stays empty, so code that reads
// addresses.front() has to check the seed first.
void set_seed(Wallet& w, std::optional<core::Hash32> seed, std::optional<std::string> mnemonic) {
  w.seed = seed;
  w.mnemonic = std::move(mnemonic);
  w.next_index = 0;
  w.addresses.clear();
  w.signing_keys.clear();
  w.encryption_keys.clear();
  w.reservations.clear();
  if (w.seed) {
    // Every wallet has one address from the start, so it can be funded and hold names.
    const auto a = derive(*w.seed, "address", w.next_index++);
    // Twenty of the 32 derived bytes make the address. It takes index 0, so the next address or
    // key starts at index 1, and the first address is the same after each restore from one phrase.
    w.addresses.push_back(core::base58_encode(core::ByteView(a.data(), 20)));
  }
}

// Needs a seed, which the caller checks. Addresses and both kinds of keys share next_index, so a
// restored wallet makes the same ones only when the calls come in the same order: a signing key
// asked for first takes index 1 and moves the next address to index 2.
std::string new_address(Wallet& w) {
  const auto a = derive(*w.seed, "address", w.next_index++);
  w.addresses.push_back(core::base58_encode(core::ByteView(a.data(), 20)));
  return w.addresses.back();
}

// Ownership goes by address alone; nothing on a Utxo says whose it is. A wallet whose seed was
// taken away has no addresses and therefore owns nothing.
bool wallet_owns(const Wallet& w, const std::string& address) {
  return std::find(w.addresses.begin(), w.addresses.end(), address) != w.addresses.end();
}

Value filled(const Utxo& u) { return {{"address", u.address}, {"content", u.content}, {"memo", u.memo}}; }
// The shape used for unspent listings. Spent outputs reuse filled but put an inpoint beside it,
// which is why the two are separate.
Value pointed(const Utxo& u) { return {{"outpoint", u.outpoint}, {"output", filled(u)}}; }

// A spent output stays in utxos until a block takes its spender, so this scan is what keeps a coin
// from being used twice in between. Outpoints are compared as whole JSON values.
bool spent_in_mempool(const FakeNode& node, const Value& outpoint) {
  for (const auto& tx : node.chain.mempool)
    for (const auto& in : tx.inputs)
      if (in == outpoint) return true;
  return false;
}

// The pointer goes into the chain's own vector and holds until an output is added or removed, so
// use it before anything is mined or laid down. When several outputs share an outpoint, the first
// one is found.
const Utxo* find_utxo(const FakeNode& node, const Value& outpoint) {
  for (const auto& u : node.chain.utxos)
    if (u.outpoint == outpoint) return &u;
  return nullptr;
}

// An output without a readable bitcoin value counts as 0, which suits sums. pick_coins has to tell
// such outputs from coins and therefore asks content_bitcoin_sats itself.
std::uint64_t coin_sats(const Utxo& u) { return core::content_bitcoin_sats(u.content).value_or(0); }

// ---- raw wallet outputs (fake_outputs) and the withdrawal bundle ----

// The raw list or map that fake_outputs set for this wallet under `key`.
const Value* raw_outputs(const FakeNode& node, const Wallet& w, const char* key) {
  auto it = node.chain.raw_outputs.find(w.path);
  // Null means nothing was set under this key. A list that was set but is empty still gives a
  // pointer, so the wallet then answers with the empty list and not with its real outputs.
  if (it == node.chain.raw_outputs.end() || !it->second.contains(key)) return nullptr;
  return &it->second[key];
}

bool is_withdrawal(const Utxo& u) { return u.content.is_object() && u.content.contains("Withdrawal"); }

std::optional<std::string> name_hash_hex(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  // Parsing and writing the hash again brings any spelling the parser takes to the one form the
  // names map is keyed by.
  auto h = core::parse_hex32(v.get<std::string>());
  if (!h) return std::nullopt;
  return core::hex_encode_32(*h);
}

// Stored records keep commitments as hexadecimal text, which the client reads like the list.
Value stored_commitment(const Value& v) {
  // Only a list of exactly 32 whole numbers from 0 to 255 becomes text. A single 256, negative
  // number or text among them hands the value back as it was given, and so does a list of 31.
  if (v.is_array() && v.size() == 32) {
    core::Hash32 h{};
    for (std::size_t i = 0; i < 32; ++i) {
      if (!v[i].is_number_unsigned() || v[i].get<std::uint64_t>() > 255) return v;
      h[i] = static_cast<std::uint8_t>(v[i].get<std::uint64_t>());
    }
    return core::hex_encode_32(h);
  }
  return v;
}

constexpr const char* kRecordKeys[] = {"commitment", "socket_addr_v4", "socket_addr_v6",
                                       "encryption_pubkey", "signing_pubkey", "paymail_fee_sats"};

Value new_record(FakeNode& node, const Value& data) {
  // The sequence id is a text, one more than the names listed so far: with two names in the list
  // the next record gets "3". It has to be worked out before add_name lengthens that list.
  Value record = {{"seq_id", std::to_string(node.chain.name_order.size() + 1)}};
  for (const char* key : kRecordKeys) {
    // A key the data lacks is stored as null, so a record has all of kRecordKeys and readers need
    // not test for them. Keys outside that list are dropped.
    Value v = data.is_object() && data.contains(key) ? data[key] : Value(nullptr);
    record[key] = std::string_view(key) == "commitment" ? stored_commitment(v) : v;
  }
  return record;
}

// A field of an update says one of three things: the text "Delete" sets it to null, an object with
// "Set" replaces it, and an absent key or any other value leaves the stored one alone. A
// commitment goes through the same conversion as at registration, so both ways store the same
// form.
void apply_update(Value& record, const Value& update) {
  if (!update.is_object()) return;
  for (const char* key : kRecordKeys) {
    if (!update.contains(key)) continue;
    const Value& u = update[key];
    if (u == "Delete")
      record[key] = nullptr;
    else if (u.is_object() && u.contains("Set"))
      record[key] = std::string_view(key) == "commitment" ? stored_commitment(u["Set"]) : u["Set"];
  }
}

void add_name(FakeNode& node, const std::string& hash_hex, Value record) {
  // The test must come before the assignment below, which itself makes the key known. A name laid
  // down twice thus keeps its first place in name_order and gets the new record.
  if (!node.chain.names.contains(hash_hex)) node.chain.name_order.push_back(hash_hex);
  node.chain.names[hash_hex] = std::move(record);
}

// Coins of the wallet, not yet spent in the mempool, enough for `needed`.
std::optional<std::vector<const Utxo*>> pick_coins(const FakeNode& node, const Wallet& w, std::uint64_t needed,
                                                   std::uint64_t& total) {
  std::vector<const Utxo*> picked;
  // The sum reaches the caller on failure too; it then holds all the wallet could spend and goes
  // into the "not enough funds" text.
  total = 0;
  for (const auto& u : node.chain.utxos) {
    // Coins are taken in chain order until the sum is enough: from 300, 500 and 900 a need of 700
    // takes the first two and leaves 100 over. The test for an empty list makes a need of 0 still
    // take one coin when the wallet has one.
    if (total >= needed && !picked.empty()) break;
    if (!wallet_owns(w, u.address) || spent_in_mempool(node, u.outpoint)) continue;
    const auto sats = core::content_bitcoin_sats(u.content);
    // Outputs that are not coins, such as a held name, are passed over here; picking one would
    // spend it as if it were money.
    if (!sats) continue;
    picked.push_back(&u);
    total += *sats;
  }
  if (total < needed) return std::nullopt;
  return picked;
}

// A payment of `value` (content `content`) to `dest`, with change back to the wallet.
R pay(FakeNode& node, Wallet& w, const std::string& dest, Value content, std::uint64_t value, std::uint64_t fee,
      Value memo) {
  if (!w.seed) return Unexpected(no_seed());
  // Tested by subtraction, because value + fee would wrap round before it could be compared. The
  // sums below rely on this.
  if (value > UINT64_MAX - fee) return Unexpected(node_error("amount overflow"));
  std::uint64_t total = 0;
  auto coins = pick_coins(node, w, value + fee, total);
  if (!coins) return Unexpected(node_error(fmt::format("not enough funds: need {} sats, have {}", value + fee, total)));
  PendingTx tx;
  tx.txid = new_id(node, "transfer");
  // The picked pointers are read here, before anything can change utxos. The coins themselves stay
  // in the chain's list; from the push below on, the waiting transaction is what marks them as
  // taken.
  for (const auto* c : *coins) tx.inputs.push_back(c->outpoint);
  tx.outputs.push_back({nullptr, dest, std::move(content), std::move(memo)});
  // Change goes to the wallet's first address, and only when something is left: coins of 800 for a
  // value of 600 and a fee of 100 give back 100, coins of 700 give no second output. Outpoints are
  // null until mine_block numbers them.
  if (total > value + fee) tx.outputs.push_back({nullptr, w.addresses.front(), {{"BitcoinSats", total - value - fee}}, nullptr});
  tx.fee_sats = fee;
  node.chain.mempool.push_back(tx);
  return Value(tx.txid);
}

std::optional<std::uint64_t> u64_member(const Value& v, const char* key) {
  // A negative number, a fraction such as 1.5 or the text "5" gives nothing, just like an absent
  // key. Some callers then refuse the call, others fall back to a default through value_or.
  if (!v.is_object() || !v.contains(key) || !v[key].is_number_unsigned()) return std::nullopt;
  return v[key].get<std::uint64_t>();
}

// Splits at each single space, so a doubled, leading or trailing space makes an empty word that is
// counted and then not found in the list. The number of words is tested first: a phrase of three
// unknown words is refused for its length. On success the value means nothing; callers look only
// at whether there was an error.
R parse_mnemonic(std::string_view phrase) {
  std::vector<std::string> words;
  std::string word;
  for (char c : phrase) {
    if (c == ' ') {
      words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  // The last word has no space after it and is added here. An empty phrase therefore counts as one
  // word.
  words.push_back(word);
  if (words.size() != 12 && words.size() != 24)
    return Unexpected(node_error(fmt::format("failed to parse mnemonic: invalid number of words: {}", words.size())));
  for (const auto& w : words)
    if (std::find(word_list().begin(), word_list().end(), w) == word_list().end())
      return Unexpected(node_error(fmt::format("failed to parse mnemonic: unknown word `{}`", w)));
  return Value(true);
}

// The methods here that make addresses or keys test for the seed before they touch next_index, so
// a refused call does not shift the keys that later calls get.
void register_keys(FakeNode& node) {
  node.add_method("get_new_address", [](FakeNode&, Wallet& w, const Value&) -> R {
    if (!w.seed) return Unexpected(no_seed());
    return Value(new_address(w));
  });
  // A wallet without a seed answers an empty list here, not the seed error, since nothing has to
  // be derived.
  node.add_method("get_wallet_addresses", [](FakeNode&, Wallet& w, const Value&) -> R { return Value(w.addresses); });
  node.add_method("get_new_verifying_key", [](FakeNode&, Wallet& w, const Value&) -> R {
    if (!w.seed) return Unexpected(no_seed());
    const auto s = derive(*w.seed, "signing", w.next_index++);
    core::Hash32 pk{};
    core::Bytes sk(crypto_sign_SECRETKEYBYTES);
    // The derived bytes seed the key pair, so the same seed and index give the same key again. The
    // secret key is filed under the public key's text, which is what sign_arbitrary_msg is handed
    // later.
    crypto_sign_seed_keypair(pk.data(), sk.data(), s.data());
    const std::string text = core::key_text_encode(core::kVerifyingKeyPrefix, pk);
    w.signing_keys[text] = std::move(sk);
    return Value(text);
  });
  node.add_method("get_new_encryption_key", [](FakeNode&, Wallet& w, const Value&) -> R {
    if (!w.seed) return Unexpected(no_seed());
    const auto s = derive(*w.seed, "encryption", w.next_index++);
    core::Hash32 pk{};
    core::Bytes sk(crypto_box_SECRETKEYBYTES);
    crypto_box_seed_keypair(pk.data(), sk.data(), s.data());
    const std::string text = core::key_text_encode(core::kEncryptionKeyPrefix, pk);
    // The secret key stays with the wallet for decrypt_msg. encrypt_msg works from the returned
    // text alone, so any other wallet can write to this key.
    w.encryption_keys[text] = std::move(sk);
    return Value(text);
  });
  node.add_method("get_wallet_master_xvk", [](FakeNode&, Wallet& w, const Value&) -> R {
    if (!w.seed) return Unexpected(no_seed());
    // The index is fixed at 0 and next_index left alone, so the answer stays the same for as long
    // as the seed does.
    return Value("xvk" + core::hex_encode_32(derive(*w.seed, "xvk", 0)));
  });
  node.add_method("set_seed_from_mnemonic", [](FakeNode&, Wallet& w, const Value& params) -> R {
    auto p = text_params(params, 1);
    if (!p) return Unexpected(invalid_params("expected [mnemonic]"));
    // The phrase is read before the wallet is looked at, so a seeded wallet also names a bad word.
    if (auto parsed = parse_mnemonic((*p)[0]); !parsed) return parsed;
    if (w.seed) {
      // The same phrase again succeeds and changes nothing, which keeps the addresses and keys
      // made so far. A wallet on its default seed has no phrase to match, so a valid one is
      // refused there until fake_wallet takes the seed away.
      if (w.mnemonic == (*p)[0]) return Value(nullptr);
      return Unexpected(node_error("wallet seed has already been set"));
    }
    set_seed(w, core::blake3_hash((*p)[0]), (*p)[0]);
    return Value(nullptr);
  });
  node.add_method("generate_mnemonic", [](FakeNode&, Wallet&, const Value&) -> R {
    std::string phrase;
    const auto& words = word_list();
    for (int i = 0; i < 12; ++i) {
      if (i) phrase += ' ';
      // Words are drawn independently, so one may come up twice. The phrase is not stored in the
      // wallet; it takes effect once set_seed_from_mnemonic is called with it.
      phrase += words[randombytes_uniform(static_cast<std::uint32_t>(words.size()))];
    }
    return Value(phrase);
  });

  node.add_method("sign_arbitrary_msg", [](FakeNode&, Wallet& w, const Value& params) -> R {
    auto p = text_params(params, 2);
    if (!p) return Unexpected(invalid_params("expected [verifying_key, message]"));
    if (!w.seed) return Unexpected(no_seed());
    // Only a key this wallet made since its last change of seed is found. After a restore the key
    // has to be asked for again, in the same order, before it signs.
    auto key = w.signing_keys.find((*p)[0]);
    if (key == w.signing_keys.end())
      return Unexpected(node_error(fmt::format("verifying key {} does not exist", (*p)[0])));
    const std::string& msg = (*p)[1];
    std::uint8_t sig[crypto_sign_BYTES];
    // Signs the message's raw bytes with nothing put in front of them. The detached signature has
    // 64 bytes, so the answer carries 128 hexadecimal digits.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                         key->second.data());
    return Value(core::hex_encode(core::ByteView(sig, sizeof sig)));
  });
  node.add_method("verify_signature", [](FakeNode&, Wallet&, const Value& params) -> R {
    auto p = text_params(params, 4);
    if (!p) return Unexpected(invalid_params("expected [signature, verifying_key, kind, message]"));
    const auto& [sig_text, key_text, kind, msg] = std::tie((*p)[0], (*p)[1], (*p)[2], (*p)[3]);
    // The kind must be one of the two known words but does not change the check below, which
    // covers the message bytes alone either way.
    if (kind != "arbitrary" && kind != "transaction")
      return Unexpected(invalid_params(fmt::format("unknown signature kind `{}`", kind)));
    auto sig = core::normalize_signature_hex(sig_text);
    if (!sig) return Unexpected(invalid_params(sig.error().display()));
    auto key = core::key_text_bytes(key_text, core::kVerifyingKeyPrefix);
    if (!key) return Unexpected(invalid_params(fmt::format("`{}` is not a verifying key", key_text)));
    // The normalised signature starts with a two-character prefix, which is cut off before
    // decoding.
    auto sig_bytes = core::hex_decode(std::string_view(*sig).substr(2));
    if (!sig_bytes || sig_bytes->size() != crypto_sign_BYTES) return Unexpected(invalid_params("bad signature"));
    // A signature that does not match is an answer of false. Errors are kept for input that is no
    // signature or no verifying key at all.
    const bool ok = crypto_sign_verify_detached(sig_bytes->data(), reinterpret_cast<const unsigned char*>(msg.data()),
                                                msg.size(), key->data()) == 0;
    return Value(ok);
  });
  node.add_method("encrypt_msg", [](FakeNode&, Wallet&, const Value& params) -> R {
    auto p = text_params(params, 2);
    if (!p) return Unexpected(invalid_params("expected [encryption_key, message]"));
    auto key = core::key_text_bytes((*p)[0], core::kEncryptionKeyPrefix);
    if (!key) return Unexpected(invalid_params(fmt::format("`{}` is not an encryption key", (*p)[0])));
    const std::string& msg = (*p)[1];
    // A sealed box is 48 bytes longer than its message: 10 bytes give 58, and an empty message
    // still gives 48. Sealing makes a one-time key, so the same message gives a different
    // ciphertext on each call and tests cannot compare ciphertexts.
    core::Bytes sealed(msg.size() + crypto_box_SEALBYTES);
    crypto_box_seal(sealed.data(), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), key->data());
    return Value(core::base64_encode(sealed));
  });
  node.add_method("decrypt_msg", [](FakeNode&, Wallet& w, const Value& params) -> R {
    auto p = text_params(params, 2);
    if (!p) return Unexpected(invalid_params("expected [encryption_key, ciphertext]"));
    if (!w.seed) return Unexpected(no_seed());
    auto held = w.encryption_keys.find((*p)[0]);
    if (held == w.encryption_keys.end())
      return Unexpected(node_error(fmt::format("encryption key {} does not exist", (*p)[0])));
    auto pk = core::key_text_bytes((*p)[0], core::kEncryptionKeyPrefix);
    auto sealed = core::base64_decode((*p)[1]);
    // The length has to be tested before the subtraction below, which would wrap round for a
    // shorter input. Bad base64, a short text and a box that does not open all end in the same
    // error text.
    if (!pk || !sealed || sealed->size() < crypto_box_SEALBYTES) return Unexpected(node_error("failed to decrypt message"));
    core::Bytes plain(sealed->size() - crypto_box_SEALBYTES);
    if (crypto_box_seal_open(plain.data(), sealed->data(), sealed->size(), pk->data(), held->second.data()) != 0)
      return Unexpected(node_error("failed to decrypt message"));
    // The plain bytes go back as hexadecimal, though encrypt_msg takes its message as text, so a
    // box holding bytes that are not valid UTF-8 can still be answered in JSON.
    return Value(core::hex_encode(plain));
  });
}

// A name made through the node's methods needs two blocks. register_bitname looks for the
// reservation among mined outputs, so a block must come between reserving and registering, and
// bitname_data finds the record once a second block has written it.
void register_names(FakeNode& node) {
  node.add_method("bitname_data", [](FakeNode& n, Wallet&, const Value& params) -> R {
    auto p = text_params(params, 1);
    if (!p) return Unexpected(invalid_params("expected [name_hash]"));
    auto hex = name_hash_hex(Value((*p)[0]));
    if (!hex) return Unexpected(invalid_params(fmt::format("`{}` is not a name hash", (*p)[0])));
    auto it = n.chain.names.find(*hex);
    if (it == n.chain.names.end()) return Unexpected(node_error("Missing BitName " + *hex));
    return it->second;
  });
  node.add_method("bitnames", [](FakeNode& n, Wallet&, const Value&) -> R {
    Value out = Value::array();
    // Walks name_order so that names come in the order they were added; the map itself would give
    // them sorted by hash. The two must hold the same names, because the index operator would
    // create an empty entry for one that is missing.
    for (const auto& hex : n.chain.name_order) out.push_back(Value::array({hex, n.chain.names[hex]}));
    return out;
  });
  node.add_method("reserve_bitname", [](FakeNode& n, Wallet& w, const Value& params) -> R {
    auto p = text_params(params, 1);
    if (!p) return Unexpected(invalid_params("expected [name]"));
    if (!w.seed) return Unexpected(no_seed());
    PendingTx tx;
    tx.txid = new_id(n, "reserve");
    // The output shows this hash and not the name. Which name it is for is known from the wallet's
    // reservations alone.
    const std::string commitment = b3hex(tx.txid + (*p)[0]);
    tx.outputs.push_back({nullptr, w.addresses.front(), {{"BitNameReservation", Value::array({tx.txid, commitment})}}, nullptr});
    // Reserving the same name again overwrites the txid, so the latest reservation is the one
    // register_bitname will look for. The transaction has no inputs and no fee, so an unfunded
    // wallet can reserve.
    w.reservations[b3hex((*p)[0])] = tx.txid;
    n.chain.mempool.push_back(tx);
    return Value(tx.txid);
  });
  node.add_method("register_bitname", [](FakeNode& n, Wallet& w, const Value& params) -> R {
    if (!params.is_array() || params.size() != 2 || !params[0].is_string() ||
        !(params[1].is_object() || params[1].is_null()))
      return Unexpected(invalid_params("expected [name, data]"));
    if (!w.seed) return Unexpected(no_seed());
    const std::string name = params[0].get<std::string>();
    const std::string hex = b3hex(name);
    bool pending = false;
    // Waiting registrations of all wallets count as well, so a second attempt before the next
    // block is refused like one after it. A transaction that registers nothing holds no value here
    // and does not match.
    for (const auto& tx : n.chain.mempool) pending = pending || tx.registers == hex;
    if (n.chain.names.contains(hex) || pending)
      return Unexpected(node_error(fmt::format("bitname `{}` is already registered", name)));
    const Utxo* reservation = nullptr;
    // The output must be mined, lie at one of this wallet's addresses, carry the txid noted when
    // the name was reserved, and not be spent by a waiting transaction. A reservation made since
    // the last block is therefore not found yet.
    if (auto r = w.reservations.find(hex); r != w.reservations.end())
      for (const auto& u : n.chain.utxos)
        if (wallet_owns(w, u.address) && core::content_reservation(u.content) == r->second &&
            !spent_in_mempool(n, u.outpoint))
          reservation = &u;
    if (!reservation) return Unexpected(node_error(fmt::format("could not find bitname reservation for `{}`", name)));
    PendingTx tx;
    tx.txid = new_id(n, "register");
    tx.inputs.push_back(reservation->outpoint);
    // The name output replaces the reservation at the same address, so the holder stays the same.
    // The registration data waits in the transaction and becomes the record when mine_block takes
    // it.
    tx.outputs.push_back({nullptr, reservation->address, {{"BitName", hex}}, nullptr});
    tx.registers = hex;
    tx.registration = params[1];
    n.chain.mempool.push_back(tx);
    return Value(tx.txid);
  });
  node.add_method("sign_transaction", [](FakeNode& n, Wallet& w, const Value& params) -> R {
    if (!params.is_array() || params.size() != 2 || !params[0].is_object() || !params[1].is_boolean())
      return Unexpected(invalid_params("expected [transaction, bool]"));
    if (!w.seed) return Unexpected(no_seed());
    const Value& tx = params[0];
    if (!tx.contains("inputs") || !tx["inputs"].is_array() || !tx.contains("outputs") || !tx["outputs"].is_array())
      return Unexpected(invalid_params("a transaction has inputs and outputs"));
    // Inputs must be unspent outputs of this wallet, and one foreign input refuses the whole
    // transaction. Whether a waiting transaction already spends them is left to
    // submit_transaction.
    for (const auto& in : tx["inputs"]) {
      const Utxo* u = find_utxo(n, in);
      if (!u || !wallet_owns(w, u->address))
        return Unexpected(node_error(fmt::format("utxo {} does not exist in this wallet", in.dump())));
    }
    // There is one authorization however many inputs there are: a hash of the transaction's JSON,
    // made without the wallet's keys.
    return Value{{"transaction", tx}, {"authorizations", Value::array({b3hex(tx.dump())})}};
  });
  node.add_method("submit_transaction", [](FakeNode& n, Wallet&, const Value& params) -> R {
    if (!params.is_array() || params.size() != 1 || !params[0].is_object() || !params[0].contains("transaction"))
      return Unexpected(invalid_params("expected [signed transaction]"));
    const Value& tx = params[0]["transaction"];
    PendingTx pending;
    pending.txid = new_id(n, "submit");
    std::optional<std::string> held_name;
    for (const auto& in : tx["inputs"]) {
      const Utxo* u = find_utxo(n, in);
      // Looked up again at this point because the chain may have moved on since signing: an output
      // spent by a block or by a waiting transaction is refused.
      if (!u || spent_in_mempool(n, in)) return Unexpected(node_error(fmt::format("utxo {} does not exist", in.dump())));
      // Notes the name that an input carries. The outputs and the update below refer to it, so the
      // inputs have to be gone through first.
      if (auto h = core::content_bitname(u->content)) held_name = core::hex_encode_32(*h);
      pending.inputs.push_back(in);
    }
    for (const auto& out : tx["outputs"]) {
      if (!out.is_object() || !out.contains("address") || !out["address"].is_string() || !out.contains("content"))
        return Unexpected(invalid_params("an output has an address and a content"));
      Value content = out["content"];
      // A client writes a name output as the bare text "BitName". It is filled in with the hash of
      // the name among the inputs, which is the form stored outputs have.
      if (content == "BitName") {
        if (!held_name) return Unexpected(node_error("no BitName among the inputs"));
        content = {{"BitName", *held_name}};
      }
      // An empty memo is stored as null, so the output lists just like one that was sent without a
      // memo.
      pending.outputs.push_back({nullptr, out["address"].get<std::string>(), std::move(content),
                                 out.contains("memo") && out["memo"] != "" ? out["memo"] : Value(nullptr)});
    }
    if (tx.contains("data") && tx["data"].is_object() && tx["data"].contains("BitNameUpdate")) {
      if (!held_name) return Unexpected(node_error("no BitName among the inputs"));
      pending.data = tx["data"];
      // The update is only noted here. The record changes in mine_block, so bitname_data gives the
      // old one until the next block.
      pending.updates = held_name;
    }
    n.chain.mempool.push_back(pending);
    return Value(pending.txid);
  });
}

void register_wallet(FakeNode& node) {
  node.add_method("balance", [](FakeNode& n, Wallet& w, const Value&) -> R {
    // With coins of 500 and 300, the 300 being spent by a waiting transaction, total is 800 and
    // available 500. Change from that transaction is in neither sum, as it becomes an output only
    // when mined.
    std::uint64_t total = 0, available = 0;
    for (const auto& u : n.chain.utxos) {
      if (!wallet_owns(w, u.address)) continue;
      total += coin_sats(u);
      if (!spent_in_mempool(n, u.outpoint)) available += coin_sats(u);
    }
    return Value{{"total_sats", total}, {"available_sats", available}};
  });
  node.add_method("get_wallet_utxos", [](FakeNode& n, Wallet& w, const Value&) -> R {
    // The raw list replaces the real outputs in this answer alone; balance and the choice of coins
    // go on using the real ones.
    if (const Value* raw = raw_outputs(n, w, "utxos")) return *raw;
    Value out = Value::array();
    // Outputs that a waiting transaction spends are still listed, since they leave utxos only with
    // the block.
    for (const auto& u : n.chain.utxos)
      if (wallet_owns(w, u.address)) out.push_back(pointed(u));
    return out;
  });
  node.add_method("list_utxos", [](FakeNode& n, Wallet&, const Value&) -> R {
    Value out = Value::array();
    for (const auto& u : n.chain.utxos) out.push_back(pointed(u));
    return out;
  });
  node.add_method("get_stxos", [](FakeNode& n, Wallet& w, const Value& params) -> R {
    if (!params.is_array() || params.size() != 1 || !params[0].is_array())
      return Unexpected(invalid_params("expected [[address, …]]"));
    // The parameters are checked first, so a malformed call fails with a raw list set too. That
    // list is answered whole, without regard to the addresses asked for.
    if (const Value* raw = raw_outputs(n, w, "stxos")) return *raw;
    std::set<std::string> wanted;
    for (const auto& a : params[0])
      if (a.is_string()) wanted.insert(a.get<std::string>());
    Value out = Value::array();
    // The address was stored beside the output for this filter and is left out of the answer. The
    // addresses asked for need not belong to the calling wallet.
    for (const auto& s : n.chain.stxos)
      if (wanted.contains(s["address"].get<std::string>()))
        out.push_back({{"outpoint", s["outpoint"]}, {"output", s["output"]}});
    return out;
  });
  node.add_method("create_transfer", [](FakeNode& n, Wallet& w, const Value& params) -> R {
    // u64_member copes with parameters that are no object, so both reads may come before the check
    // that refuses the call. The memo has to be present even when there is none, as null.
    const auto value = u64_member(params, "value_sats");
    const auto fee = u64_member(params, "fee_sats");
    if (!params.is_object() || !params.contains("dest") || !params["dest"].is_string() || !value || !fee ||
        !params.contains("memo") || !(params["memo"].is_null() || params["memo"].is_string()))
      return Unexpected(invalid_params("expected {dest, fee_sats, memo, value_sats}"));
    const std::string dest = params["dest"].get<std::string>();
    // The address must already be in the form the parser writes. A text that it reads but would
    // write differently is refused.
    if (!core::bitnames_address_text(dest) || *core::bitnames_address_text(dest) != dest)
      return Unexpected(invalid_params(fmt::format("`{}` is not an address", dest)));
    return pay(n, w, dest, {{"BitcoinSats", *value}}, *value, *fee, params["memo"]);
  });
  node.add_method("create_withdrawal", [](FakeNode& n, Wallet& w, const Value& params) -> R {
    const auto amount = u64_member(params, "amount_sats");
    const auto fee = u64_member(params, "fee_sats");
    const auto main_fee = u64_member(params, "mainchain_fee_sats");
    if (!amount || !fee || !main_fee || !params.contains("mainchain_address") || !params["mainchain_address"].is_string())
      return Unexpected(invalid_params("expected {amount_sats, fee_sats, mainchain_address, mainchain_fee_sats}"));
    // pay tests the seed as well, but addresses.front() is read to make its argument, and a wallet
    // without a seed has no address.
    if (!w.seed) return Unexpected(no_seed());
    Value content = {{"Withdrawal",
                      {{"value", *amount}, {"main_fee", *main_fee}, {"main_address", params["mainchain_address"]}}}};
    if (*amount > UINT64_MAX - *main_fee) return Unexpected(node_error("amount overflow"));
    // The mainchain fee is part of what the output is worth: an amount of 1000 with a mainchain
    // fee of 200 and a fee of 50 needs coins of 1250. The output sits at the wallet's own first
    // address, and the mainchain address is found in its content.
    return pay(n, w, w.addresses.front(), std::move(content), *amount + *main_fee, *fee, nullptr);
  });
  node.add_method("format_deposit_address", [](FakeNode&, Wallet&, const Value& params) -> R {
    auto p = text_params(params, 1);
    if (!p) return Unexpected(invalid_params("expected [address]"));
    // The last part is the first six digits of the address's hash, so a changed address no longer
    // goes with it.
    return Value(fmt::format("s2_{}_{}", (*p)[0], b3hex((*p)[0]).substr(0, 6)));
  });
}

void register_chain(FakeNode& node) {
  node.add_method("getblockcount", [](FakeNode& n, Wallet&, const Value&) -> R { return Value(n.block_count); });
  node.add_method("get_best_sidechain_block_hash", [](FakeNode& n, Wallet&, const Value&) -> R {
    if (n.chain.block_hashes.empty()) return Value(nullptr);
    return Value(n.chain.block_hashes.back());
  });
  node.add_method("get_best_mainchain_block_hash", [](FakeNode& n, Wallet&, const Value&) -> R {
    if (n.chain.block_hashes.empty()) return Value(nullptr);
    // The mainchain hash is worked out from the sidechain block's hash and not stored.
    // get_bmm_inclusions finds the way back by hashing each known block in this same way, so the
    // text before the hash must be the same in both.
    return Value(b3hex("mainchain " + n.chain.block_hashes.back()));
  });
  node.add_method("get_bmm_inclusions", [](FakeNode& n, Wallet&, const Value& params) -> R {
    auto p = text_params(params, 1);
    if (!p) return Unexpected(invalid_params("expected [mainchain_block_hash]"));
    Value out = Value::array();
    for (const auto& h : n.chain.block_hashes)
      if (b3hex("mainchain " + h) == (*p)[0]) out.push_back(h);
    return out;
  });
  node.add_method("sidechain_wealth", [](FakeNode& n, Wallet&, const Value&) -> R {
    std::uint64_t total = 0;
    for (const auto& u : n.chain.utxos) total += coin_sats(u);
    return Value(total);
  });
  node.add_method("pending_withdrawal_bundle", [](FakeNode& n, Wallet&, const Value&) -> R {
    // No bundle is stored; it is put together from the outputs at each call. Outputs that
    // fake_pay_bundle is already spending still count, so the answer turns to null with the next
    // block and not before.
    Value spends = Value::array();
    for (const auto& u : n.chain.utxos)
      if (is_withdrawal(u)) spends.push_back(u.outpoint);
    if (spends.empty()) return Value(nullptr);
    return Value{{"spend_utxos", std::move(spends)}, {"height", n.block_count}};
  });
  node.add_method("get_transaction_info", [](FakeNode& n, Wallet& w, const Value& params) -> R {
    auto p = text_params(params, 1);
    if (!p) return Unexpected(invalid_params("expected [txid]"));
    // A value set by fake_outputs wins over the real transaction, but only for the txids it lists.
    if (const Value* raw = raw_outputs(n, w, "tx_info"); raw && raw->is_object() && raw->contains((*p)[0]))
      return (*raw)[(*p)[0]];
    if (auto it = n.chain.txs.find((*p)[0]); it != n.chain.txs.end()) {
      const auto& m = it->second;
      // A transaction's own block counts as its first confirmation: mined at height 5 with 7
      // blocks known, it has 3. Heights start at 1 and block_hashes at index 0, so the block's
      // hash is at height - 1.
      return Value{{"confirmations", n.block_count - m.height + 1},
                   {"fee_sats", m.fee_sats},
                   {"txin", {{"block_hash", n.chain.block_hashes.at(m.height - 1)}, {"idx", m.idx}}}};
    }
    // A waiting transaction is known but has null for confirmations and txin. A txid found nowhere
    // gets a bare null instead, so clients can tell the two apart.
    for (const auto& tx : n.chain.mempool)
      if (tx.txid == (*p)[0]) return Value{{"confirmations", nullptr}, {"fee_sats", tx.fee_sats}, {"txin", nullptr}};
    return Value(nullptr);
  });
  node.add_method("list_peers", [](FakeNode& n, Wallet&, const Value&) -> R { return n.chain.peers; });
  node.add_method("connect_peer", [](FakeNode& n, Wallet&, const Value& params) -> R {
    auto p = text_params(params, 1);
    if (!p) return Unexpected(invalid_params("expected [address]"));
    n.chain.peers.push_back({{"address", (*p)[0]}, {"status", "Connecting"}});
    return Value(nullptr);
  });
  // A bid for a block: the block itself comes with fake_mine.
  node.add_method("mine", [](FakeNode&, Wallet&, const Value&) -> R { return Value(nullptr); });
}

}  // namespace

// The seed is the hash of a fixed text and the path, so each path has its own wallet and gets the
// same one in every run. No phrase is stored with it, as there is none that leads to this seed.
void init_wallet(Wallet& wallet) {
  wallet.initialised = true;
  set_seed(wallet, core::blake3_hash("bitnames-fake seed " + wallet.path), std::nullopt);
}

void FakeNode::mine_block() {
  // Raised first, because the heights and the filling below count this block already.
  ++block_count;
  const std::string block_hash = b3hex(fmt::format("block {} {}", block_count, chain.counter++));
  // Blocks made by fake_set_block_count have no hash; fill them so heights line up.
  while (chain.block_hashes.size() + 1 < block_count)
    chain.block_hashes.push_back(b3hex(fmt::format("empty block {}", chain.block_hashes.size())));
  // By now there are block_count - 1 hashes, so this one lands at height - 1. With two hashes and
  // the count set to 9, mining makes block 10: seven fillers bring the list to nine, and this hash
  // goes to index 9.
  chain.block_hashes.push_back(block_hash);
  // One running number covers the block: deposits come first, then transactions in the order they
  // were submitted.
  std::uint32_t idx = 0;
  // Deposits count their confirmations from the block that took them, as transactions do.
  for (auto& txid : chain.pending_deposits) chain.txs[txid] = MinedTx{block_count, idx++, 0};
  chain.pending_deposits.clear();
  for (auto& tx : chain.mempool) {
    std::uint32_t vin = 0;
    for (const auto& in : tx.inputs) {
      auto it = std::find_if(chain.utxos.begin(), chain.utxos.end(), [&](const Utxo& u) { return u.outpoint == in; });
      // An input that is no longer among the unspent outputs is passed over; the rest of the
      // transaction still goes into the block.
      if (it == chain.utxos.end()) continue;
      // The spent entry is built from the iterator, so it has to come before the erase, which ends
      // it. It names the spending transaction and the place of the input in it.
      chain.stxos.push_back({{"outpoint", it->outpoint},
                             {"address", it->address},
                             {"output", {{"output", filled(*it)}, {"inpoint", {{"Regular", {{"txid", tx.txid}, {"vin", vin}}}}}}}});
      chain.utxos.erase(it);
      ++vin;
    }
    std::uint32_t vout = 0;
    for (auto& out : tx.outputs) {
      // The txid and the output's place make the outpoint: for a payment the paid output gets vout
      // 0 and the change vout 1. From the push on, the output can be found and spent.
      out.outpoint = {{"Regular", {{"txid", tx.txid}, {"vout", vout++}}}};
      chain.utxos.push_back(out);
    }
    // The record is built at mining time, so sequence ids follow the order in which blocks take
    // registrations, not the order in which names were reserved.
    if (tx.registers) add_name(*this, *tx.registers, new_record(*this, tx.registration));
    // A name forgotten while its update was waiting is left missing; the lookup keeps the update
    // from creating a record for it.
    if (tx.updates)
      if (auto it = chain.names.find(*tx.updates); it != chain.names.end())
        apply_update(it->second, tx.data["BitNameUpdate"]);
    chain.txs[tx.txid] = MinedTx{block_count, idx++, tx.fee_sats};
  }
  chain.mempool.clear();
}

// ---- outputs and names laid down in bulk, for listings of the whole chain ----

// {"address", "content", "memo"?, "count"?}: `count` (default 1) unspent outputs at once, each with
// a transaction of its own; answers their txids in the order they were laid down.
static std::optional<R> output_control(FakeNode& node, const std::string& method, const Value& params) {
  if (method == "fake_output") {
    if (!params.is_object() || !params.contains("address") || !params["address"].is_string() ||
        !params.contains("content"))
      return R(Unexpected(invalid_params("fake_output needs {\"address\", \"content\"}")));
    const Value memo = params.contains("memo") ? params["memo"] : Value(nullptr);
    if (!memo.is_null() && !memo.is_string()) return R(Unexpected(invalid_params("a memo is a text or null")));
    // A count that is absent or not a plain whole number means 1. A count of 0 lays nothing down
    // and answers an empty list.
    const std::uint64_t count = u64_member(params, "count").value_or(1);
    Value txids = Value::array();
    for (std::uint64_t i = 0; i < count; ++i) {
      // An id is drawn even when an outpoint is given. The txids answered are then just ids and do
      // not occur in the outputs.
      const std::string txid = new_id(node, "output");
      // A given outpoint is taken as it is (deposits, several outputs of one transaction).
      Value outpoint = params.contains("outpoint") ? params["outpoint"] : Value{{"Regular", {{"txid", txid}, {"vout", 0}}}};
      node.chain.utxos.push_back({std::move(outpoint), params["address"].get<std::string>(), params["content"], memo});
      txids.push_back(txid);
    }
    return R(std::move(txids));
  }
  if (method == "fake_outputs") {
    if (!params.is_object() || !params.contains("path") || !params["path"].is_string())
      return R(Unexpected(invalid_params("fake_outputs needs {\"path\", …}")));
    const std::string path = params["path"].get<std::string>();
    const bool append = params.contains("append") && params["append"] == true;
    // The work is done on a copy that is written back at the end. Without "append" it starts
    // empty, so a key left out of the call loses its raw value and the method answers real outputs
    // again.
    Value raw = append && node.chain.raw_outputs.contains(path) ? node.chain.raw_outputs[path] : Value::object();
    for (const char* key : {"utxos", "stxos", "tx_info"}) {
      if (!params.contains(key)) continue;
      // When appending, lists are joined and maps merged, with the newer value winning for the
      // same txid. If the old and new values are of different kinds, the old one stays.
      if (!append || !raw.contains(key))
        raw[key] = params[key];
      else if (raw[key].is_array() && params[key].is_array())
        raw[key].insert(raw[key].end(), params[key].begin(), params[key].end());
      else if (raw[key].is_object() && params[key].is_object())
        raw[key].update(params[key]);
    }
    // A call with the path alone ends here with nothing set, and dropping the entry brings the
    // real outputs back. With "append" the earlier values are still in the copy, so such a call
    // changes nothing.
    if (raw.empty())
      node.chain.raw_outputs.erase(path);
    else
      node.chain.raw_outputs[path] = std::move(raw);
    return R(Value(true));
  }
  if (method == "fake_pay_bundle") {
    PendingTx tx;
    tx.txid = new_id(node, "bundle");
    // Withdrawals that a waiting transaction already spends are left out, so a second call before
    // the next block finds none and answers null.
    for (const auto& u : node.chain.utxos)
      if (is_withdrawal(u) && !spent_in_mempool(node, u.outpoint)) tx.inputs.push_back(u.outpoint);
    if (tx.inputs.empty()) return R(Value(nullptr));
    // The transaction has inputs but no outputs, so once it is mined the withdrawn sats are gone
    // from the chain and sidechain_wealth falls by them.
    node.chain.mempool.push_back(tx);
    return R(Value(tx.txid));
  }
  if (method == "fake_names") {
    // {"count", "prefix"}: names prefix0 … prefix{count-1}, registered at once without a record.
    const auto count = u64_member(params, "count");
    if (!count || !params.contains("prefix") || !params["prefix"].is_string())
      return R(Unexpected(invalid_params("fake_names needs {\"count\", \"prefix\"}")));
    const std::string prefix = params["prefix"].get<std::string>();
    // Numbering starts at 0. Calling again with the same prefix replaces the records with empty
    // ones but keeps the places of the names in the list.
    for (std::uint64_t i = 0; i < *count; ++i)
      add_name(node, b3hex(prefix + std::to_string(i)), new_record(node, Value::object()));
    return R(Value(*count));
  }
  return std::nullopt;
}

std::optional<Result<Value, MethodError>> chain_control(FakeNode& node, const std::string& method,
                                                        const Value& params) {
  if (auto handled = output_control(node, method, params)) return handled;
  // A missing path, or one that is not a text, means "/", so controls can be used without one when
  // a test has a single wallet.
  const auto path_of = [&](const Value& p) -> std::string {
    return p.is_object() && p.contains("path") && p["path"].is_string() ? p["path"].get<std::string>() : "/";
  };
  if (method == "fake_mine") {
    // Without a number one block is mined, and a call makes at most 1000: for 5000 the answer
    // shows a height just 1000 higher. With 0 blocks the call merely tells the present height.
    std::uint64_t blocks = u64_member(params, "blocks").value_or(1);
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(blocks, 1000); ++i) node.mine_block();
    return R(Value(node.block_count));
  }
  if (method == "fake_wallet") {
    if (!params.is_object()) return R(Unexpected(invalid_params("fake_wallet needs {\"path\": …}")));
    Wallet& w = node.wallet_at(path_of(params));
    if (params.contains("seed") && params["seed"] == false) {
      set_seed(w, std::nullopt, std::nullopt);
    } else if (params.contains("mnemonic") && params["mnemonic"].is_string()) {
      const std::string phrase = params["mnemonic"].get<std::string>();
      // The phrase is read before the wallet is changed, so a bad one leaves seed and keys as they
      // were. Unlike set_seed_from_mnemonic, this replaces a seed that is already set.
      if (auto parsed = parse_mnemonic(phrase); !parsed) return R(Unexpected(parsed.error()));
      set_seed(w, core::blake3_hash(phrase), phrase);
    } else {
      init_wallet(w);
    }
    return R(Value(w.addresses));
  }
  if (method == "fake_drop_tx") {
    if (!params.is_object() || !params.contains("txid") || !params["txid"].is_string())
      return R(Unexpected(invalid_params("fake_drop_tx needs {\"txid\": …}")));
    const std::string txid = params["txid"].get<std::string>();
    // Dropping a waiting transaction frees its coins, because its inputs were what marked them as
    // taken. For a mined one only the height entry goes, and its effects on outputs and names
    // remain.
    const auto waiting = std::erase_if(node.chain.mempool, [&](const PendingTx& tx) { return tx.txid == txid; });
    const auto mined = node.chain.txs.erase(txid);
    return R(Value(waiting + mined > 0));
  }
  if (method == "fake_fund") {
    const auto sats = u64_member(params, "sats");
    Wallet& w = node.wallet_at(path_of(params));
    // The seed is needed for the address the deposit goes to; wallets without one have an empty
    // address list.
    if (!sats || !w.seed) return R(Unexpected(invalid_params("fake_fund needs {\"path\", \"sats\"} and a seeded wallet")));
    const std::string txid = new_id(node, "deposit");
    node.chain.utxos.push_back({Value{{"Deposit", txid + ":0"}}, w.addresses.front(), {{"BitcoinSats", *sats}}, nullptr});
    // "confirm": false leaves it out of every block: a deposit the node knows no block for.
    const bool confirm = !(params.is_object() && params.contains("confirm") && params["confirm"] == false);
    // Until the next block the txid is neither in the mempool nor among the mined transactions, so
    // get_transaction_info answers null for it although the coin can be spent.
    if (confirm) node.chain.pending_deposits.push_back(txid);
    return R(Value(txid));
  }
  // A name that leaves the chain: bitname_data then reports it missing. Its outputs stay.
  if (method == "fake_forget_name") {
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
      return R(Unexpected(invalid_params("fake_forget_name needs {\"name\": …}")));
    const std::string hex = b3hex(params["name"].get<std::string>());
    const bool known = node.chain.names.erase(hex) > 0;
    // The name must leave both places. bitnames looks up each hash in name_order with the index
    // operator and would bring a leftover one back as an empty record.
    std::erase(node.chain.name_order, hex);
    return R(Value(known));
  }
  if (method == "fake_name") {
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
      return R(Unexpected(invalid_params("fake_name needs {\"name\": …}")));
    const std::string hex = b3hex(params["name"].get<std::string>());
    // An output may carry a name the chain has no record of; bitname_data then reports it missing.
    if (!(params.contains("registered") && params["registered"] == false)) {
      // Built afresh and not merged with an earlier record: a field that the new data leaves out
      // becomes null.
      Value record = new_record(node, params.contains("record") ? params["record"] : Value::object());
      // A name laid down again is a change of its record: it keeps its sequence id unless given one.
      if (params.contains("seq_id") && params["seq_id"].is_string())
        record["seq_id"] = params["seq_id"];
      else if (auto old = node.chain.names.find(hex); old != node.chain.names.end())
        record["seq_id"] = old->second["seq_id"];
      add_name(node, hex, std::move(record));
    }
    if (params.contains("path")) {
      Wallet& w = node.wallet_at(path_of(params));
      if (!w.seed) return R(Unexpected(invalid_params("the holding wallet has no seed")));
      const std::string txid = new_id(node, "name");
      // The output is unspent at once, without a transaction in the mempool or in a block, so
      // get_transaction_info knows nothing of its txid.
      node.chain.utxos.push_back(
          {Value{{"Regular", {{"txid", txid}, {"vout", 0}}}}, w.addresses.front(), {{"BitName", hex}}, nullptr});
    }
    return R(Value(hex));
  }
  return std::nullopt;
}

void register_node_methods(FakeNode& node) {
  register_keys(node);
  register_names(node);
  register_wallet(node);
  register_chain(node);
}

}  // namespace vumo::fake
