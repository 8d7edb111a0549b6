// The text workbench and the name commands end to end: vumo-headless as a process against the
// fake node as a process, with real signatures and sealed boxes made by the fake.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_node_fixture.hpp"
#include "answer_texts.hpp"
#include "headless_session.hpp"
#include "test_support.hpp"
#include "vumo/app/storage/credentials.hpp"
#include "vumo/app/storage/vault.hpp"
#include "vumo/core/address_book.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/armor.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/json.hpp"
#include "vumo/headless/file_credential_store.hpp"
#include "vumo/rpc/error.hpp"

namespace vumo::headless {
namespace {

using testing::error_json;
using testing::hash_hex;
using testing::json_text;

using core::Value;
using testing::HeadlessSession;
using Answer = HeadlessSession::Answer;


// The text forms of one wallet's public keys: svk goes to sign_arbitrary_msg, enc to encrypt_msg
// and decrypt_msg. The wallet path that made the keys keeps the private halves, so later signing
// or decrypting has to go to that same path.
struct NotepadKeys {
  std::string svk;
  std::string enc;
};

// Each test compares two views of one node: what the vumo-headless process answers, and what the
// fake node logged or does when call_at asks it directly. SetUp publishes three names, start
// writes the settings and launches the process, and a test then brackets its calls with log_size
// and calls_since. Only /w is the process's own wallet; /alice and /bob stand for other people, so
// their keys are ones it cannot use.
class NotepadHeadless : public rpc::test_fixture::FakeNodeTest {
 protected:
  static constexpr const char* kWallet = "/w";  // the wallet vumo-headless talks to

  // The order of registration is part of the expected answers: me gets seq_id 1, alice 2 and bob
  // 3, and the first name a test adds gets 4. The base SetUp runs first because register_name
  // already talks to the node.
  void SetUp() override {
    FakeNodeTest::SetUp();
    me_ = register_name("me", kWallet);
    alice_ = register_name("alice", "/alice");
    bob_ = register_name("bob", "/bob");
  }

  // Asks the fake node directly, past vumo-headless, so a test can make keys, sign for others or
  // open a ciphertext on its own. A failed call is recorded as a test failure and gives a null
  // Value, which callers that read a string cannot use.
  static Value call_at(const std::string& path, const std::string& method, const Value& params = Value::array()) {
    auto c = client_at(url(path));
    auto r = rpc::call_value(*c, method, params);
    // The streamed text is evaluated only when the expectation fails, so error() is never read
    // from a result that holds a value.
    EXPECT_TRUE(r.has_value()) << method << ": " << r.error().display();
    return r ? *r : Value();
  }
  // Each call makes a fresh pair. The braces evaluate from left to right, so the verifying key is
  // requested before the encryption key.
  static NotepadKeys new_keys(const std::string& path) {
    return {call_at(path, "get_new_verifying_key").get<std::string>(),
            call_at(path, "get_new_encryption_key").get<std::string>()};
  }
  // A registered name with fresh keys of the wallet at `path`, which also holds the name.
  static NotepadKeys register_name(const std::string& name, const std::string& path) {
    NotepadKeys k = new_keys(path);
    // The path ties the name to that wallet, which is what puts it among the wallet's own names in
    // my_identities; the keys alone would not.
    control("fake_name", {{"name", name},
                          {"record", {{"signing_pubkey", k.svk}, {"encryption_pubkey", k.enc}}},
                          {"path", path}});
    return k;
  }
  // Publishes a name without a wallet path, so no wallet is given it. The record is free-form:
  // tests leave out one or both keys, or publish a malformed one, to reach the answers for
  // incomplete records.
  static void register_record(const std::string& name, const Value& record) {
    control("fake_name", {{"name", name}, {"record", record}});
  }

  // Starts vumo-headless with the node at `node_url` (the wallet /w by default).
  HeadlessSession& start(std::string node_url = {}, std::uint64_t timeout_secs = 10,
                         const std::vector<std::string>& extra_env = {}) {
    if (node_url.empty()) node_url = url(kWallet);
    std::filesystem::create_directories(dir_ / "config");
    // The stream is a temporary, closed and flushed at the end of this statement, so the file is
    // complete before the process is launched below. A second start overwrites the settings but
    // keeps the rest of dir_, including recorded names.
    std::ofstream(dir_ / "config/settings.json")
        << Value{{"node", {{"url", node_url}, {"timeout_secs", timeout_secs}}}}.dump(2);
    // The new session is built before the old one is destroyed. A test that restarts therefore
    // calls session_.reset() first, or two processes would share one directory for a while.
    session_ = std::make_unique<HeadlessSession>(dir_.path(), extra_env);
    return *session_;
  }


  // The wallet's own signature over `text` with `svk`: Ed25519 is deterministic.
  static std::string signature(const std::string& svk, const std::string& text) {
    // Works only for keys made at /w. A signature by alice has to be fetched through call_at with
    // her path.
    return call_at(kWallet, "sign_arbitrary_msg", {svk, text}).get<std::string>();
  }

  // Declared before session_, so it is destroyed after it: the process is gone before its
  // directory is removed.
  test::TempDir dir_;
  std::unique_ptr<HeadlessSession> session_;
  NotepadKeys me_, alice_, bob_;
};

// Three recipients go in and two come out: " alice " is trimmed, equals "alice" and is dropped as
// a duplicate, which leaves alice and bob in the order given.
TEST_F(NotepadHeadless, EncryptManySignsOnceEncryptsPerNameAndRecordsOnlyOnSuccess) {
  auto& h = start();
  const std::size_t before = log_size();
  const std::string text = "  Meet at noon.\n";
  const Answer a = h.call(1, "notepad_encrypt_many",
                          R"({"recipients":[" alice ","alice","bob"],"text":"  Meet at noon.\n","signAs":" me "})");
  ASSERT_TRUE(a.ok) << a.json;
  // Taken before the expectations are built, because signature() below sends a sign_arbitrary_msg
  // of its own to the same node.
  const std::vector<Value> made = calls_since(before);

  // The signature covers the armored body, not the text as typed, so the expected call and the
  // expected block both start from this form.
  const std::string body = core::armor_signed_body(text);
  const std::string signed_block = core::armor_signed_message({body, "me", me_.svk, signature(me_.svk, body)});
  // Six calls in a fixed order: two recipient lookups, the signer's lookup, one signature, then
  // one encryption per recipient. Both encryptions receive the same signed block, so signing again
  // for each name would break the comparison.
  const std::vector<Value> expected_calls = {
      logged_call("bitname_data", {hash_hex("alice")}),    logged_call("bitname_data", {hash_hex("bob")}),
      logged_call("bitname_data", {hash_hex("me")}),       logged_call("sign_arbitrary_msg", {me_.svk, body}),
      logged_call("encrypt_msg", {alice_.enc, signed_block}), logged_call("encrypt_msg", {bob_.enc, signed_block}),
  };
  EXPECT_EQ(made, expected_calls);

  // The ciphertexts are random: take them from the reply, everything else is fixed.
  const Value reply = core::json_parse_value(a.json).value();
  ASSERT_EQ(reply["blocks"].size(), 2u);
  std::vector<std::string> blocks;
  for (int i = 0; i < 2; ++i) {
    auto parsed = core::armor_parse(reply["blocks"][i]["armored"].get<std::string>());
    ASSERT_TRUE(parsed);
    // std::get throws if the armor turned out to be a signed block, which ends the test instead of
    // reading the wrong type.
    const auto& enc = std::get<core::EncryptedBlock>(*parsed);
    const std::string name = i == 0 ? "alice" : "bob";
    const std::string key = i == 0 ? alice_.enc : bob_.enc;
    // Rebuilt from the expected name and key with only the ciphertext taken from the reply.
    // Comparing the reply with this block later checks its headers too.
    blocks.push_back(core::armor_encrypted_message({name, key, enc.ciphertext}));
    // The recipient's wallet opens it to the signed block.
    const Value plain = call_at("/" + name, "decrypt_msg", {key, enc.ciphertext});
    EXPECT_EQ(test::unhex(plain.get<std::string>()), signed_block);
  }
  auto note = [&](int i, const std::string& name, const std::string& key) {
    return R"({"armored":)" + json_text(blocks[i]) + R"(,"recipient":")" + name + R"(","encryption_key":")" + key +
           R"(","signer":"me"})";
  };
  // The whole JSON text is compared, so field order counts as well. The combined armor is the two
  // blocks joined by one blank line.
  EXPECT_EQ(a.json, R"({"armored":)" + json_text(blocks[0] + "\n\n" + blocks[1]) + R"(,"blocks":[)" +
                        note(0, "alice", alice_.enc) + "," + note(1, "bob", bob_.enc) +
                        R"(],"recipients":["alice","bob"],"signer":"me"})");

  // The signer among the own names, the last recipient first among the recent names.
  EXPECT_EQ(h.call(2, "name_suggestions", "{}").json, R"(["me","bob","alice"])");
  const Value names_file = core::json_parse_value(test::read_file(dir_ / "data/names.json")).value();
  EXPECT_EQ(names_file["own"], Value::array({"me"}));

  // encrypt_msg fails for the second name: one error, no block, nothing recorded.
  const NotepadKeys other = new_keys("/carol");
  // The malformed key is published like any other, so the lookup succeeds and the failure comes
  // only from encrypt_msg, after alice's block has already been made.
  register_record("carol", {{"signing_pubkey", other.svk}, {"encryption_pubkey", "bn-enc-not-a-key"}});
  register_name("signer2", kWallet);
  const std::size_t second = log_size();
  const Answer failed = h.call(3, "notepad_encrypt_many", R"({"recipients":["alice","carol"],"text":"x","signAs":"signer2"})");
  EXPECT_FALSE(failed.ok);
  const Value last = calls_since(second).back();
  // The second argument is copied from the logged call itself, so this pins the method and the
  // key, and leaves the signed text out of the comparison.
  EXPECT_EQ(last, logged_call("encrypt_msg", {"bn-enc-not-a-key", last[1][1]}));
  EXPECT_EQ(failed.json,
            error_json("rpc", rpc::RpcError::rpc("encrypt_msg", "Invalid params: `bn-enc-not-a-key` is not an encryption key", {}, -32602)
                                  .display()));
  // Neither signer2 nor carol appears, although signer2's signature and alice's encryption had
  // gone through: names are recorded only once the whole command succeeds.
  EXPECT_EQ(h.call(4, "name_suggestions", "{}").json, R"(["me","bob","alice"])");
}

TEST_F(NotepadHeadless, SingleRecipientEncryptionPushesTheRecipientAndKeepsTheTextAsSent) {
  auto& h = start();
  // A signAs of nothing but spaces counts as no signer, so the reply has a null signer. The
  // recipient is trimmed to "bob", while the text keeps its outer spaces.
  const Answer a = h.call(1, "notepad_encrypt", R"({"recipient":" bob ","text":"  spaced  ","signAs":"   "})");
  ASSERT_TRUE(a.ok) << a.json;
  const Value reply = core::json_parse_value(a.json).value();
  const auto parsed = core::armor_parse(reply["armored"].get<std::string>());
  ASSERT_TRUE(parsed);
  const auto& enc = std::get<core::EncryptedBlock>(*parsed);
  EXPECT_EQ(a.json, R"({"armored":)" + json_text(core::armor_encrypted_message({"bob", bob_.enc, enc.ciphertext})) +
                        R"(,"recipient":"bob","encryption_key":")" + bob_.enc + R"(","signer":null})");
  // decrypt_msg answers in hex. The opened text is the bare message and not a signed block, which
  // confirms that nothing was signed.
  EXPECT_EQ(test::unhex(call_at("/bob", "decrypt_msg", {bob_.enc, enc.ciphertext}).get<std::string>()), "  spaced  ");
  EXPECT_EQ(h.call(2, "name_suggestions", "{}").json, R"(["bob"])");
}

TEST_F(NotepadHeadless, InputIsCheckedInOrderWithoutAskingTheNode) {
  struct Case {
    std::string cmd, args, message;
  };
  const std::string control_chars = "A BitName cannot contain control characters.";
  const std::string hub_text =
      "This text begins like a request Vumo signs for a hub, so it is not signed: its signature could be used as that request.";
  const std::vector<Case> cases = {
      {"notepad_encrypt_many", R"({"recipients":[],"text":" \n\t"})", "There is nothing to encrypt."},
      {"notepad_encrypt_many", R"({"recipients":[""],"text":"","signAs":"me"})", "There is nothing to encrypt."},
      {"notepad_encrypt_many", R"({"recipients":[],"text":"hi"})", "Enter at least one BitName to encrypt to."},
      {"notepad_encrypt_many", R"({"recipients":["  ","alice"],"text":"hi"})", "Enter a BitName."},
      {"notepad_encrypt_many", R"({"recipients":["alice","al\tice"],"text":"hi"})", control_chars},
      {"notepad_encrypt_many", R"({"recipients":["bo\u0085b"],"text":"hi"})", control_chars},
      {"notepad_encrypt", R"({"recipient":"","text":"  "})", "There is nothing to encrypt."},
      {"notepad_encrypt", R"({"recipient":" \t","text":"hi"})", "Enter a BitName."},
      {"notepad_sign", R"({"signer":"","text":" \r\n\t "})", "There is nothing to sign."},
      {"notepad_sign", R"({"signer":"  ","text":"hi"})", "Enter a BitName."},
      {"notepad_sign", R"({"signer":"m\u007fe","text":"hi"})", control_chars},
      // Texts that read as the requests the program signs for hubs: a signature of one would be
      // that request.
      {"notepad_sign", R"({"signer":"me","text":"vumo mailbox ack v1\nname: me\nat: 1700000000000\nids: 0f"})", hub_text},
      {"notepad_sign", R"({"signer":"me","text":"vumo mailbox fetch v1\r\nname: me\r\nat: 1"})", hub_text},
      {"notepad_sign", R"({"signer":"me","text":"vumo mailbox deposit v1\nto: a"})", hub_text},
      {"notepad_sign", R"({"signer":"me","text":"vumo endpoint record v1\nendpoint: x"})", hub_text},
      {"notepad_sign", R"({"signer":"me","text":"vumo channel post v1\nchannel: c"})", hub_text},
      {"notepad_sign", R"({"signer":"me","text":"vumo-resolver publish v1\nname: me"})", hub_text},
      {"resolve_name", R"({"name":"a\nb"})", control_chars},
      {"label_identity", R"({"name":"\t"})", "Enter a BitName."},
      {"notepad_verify", R"({"text":"just words"})", "no BitNames signed or encrypted message found in the text"},
      {"notepad_decrypt", R"({"text":"just words"})", "no BitNames signed or encrypted message found in the text"},
  };
  auto& h = start();
  const std::size_t before = log_size();
  int id = 0;
  for (const auto& c : cases) {
    const Answer a = h.call(++id, c.cmd, c.args);
    EXPECT_FALSE(a.ok) << c.cmd << " " << c.args;
    EXPECT_EQ(a.json, error_json("invalid_input", c.message)) << c.cmd << " " << c.args;
  }
  // An unchanged log shows that each refusal above was decided locally, even for rows that also
  // hold a valid name such as alice.
  EXPECT_EQ(log_size(), before);
  EXPECT_EQ(h.call(++id, "name_suggestions", "{}").json, "[]");

  // Unusable node settings answer before any look at the input, with the same error everywhere.
  session_.reset();
  // Only the URL's scheme makes these settings unusable. The same rows are sent again, so an
  // answer about the input here would mean that the input was looked at before the settings.
  auto& bad = start("ftp://127.0.0.1/");
  std::string first;
  // The ids can start again because this is a new process with its own session.
  id = 0;
  for (const auto& c : cases) {
    if (c.cmd == "name_suggestions") continue;
    const Answer a = bad.call(++id, c.cmd, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.json.starts_with(R"({"kind":"config","message":)")) << a.json;
    // The first answer becomes the reference for the others, so the test needs the config error's
    // kind and its sameness, not its exact wording.
    if (first.empty()) first = a.json;
    EXPECT_EQ(a.json, first);
  }
  // A command without any input gives the same error, so it comes from the shared settings step
  // and not from a check of arguments.
  EXPECT_EQ(bad.call(++id, "my_identities", "{}").json, first);
  EXPECT_EQ(log_size(), before);
}

TEST_F(NotepadHeadless, SignedTextSurvivesLineEndChangesAndAnyChangedCharacterIsCaught) {
  auto& h = start();
  const std::string text = "\n  Pay 5 to bob.   \r\n- not a header\t\r\nDone  \r\n\r\n";
  // What the text above becomes: CRLF turns into LF, spaces and tabs at line ends go ("bob.   "
  // becomes "bob."), and the blank lines at the end are dropped. The leading line break and the
  // two-space indent stay, because only line ends and the tail are normalised.
  const std::string body = "\n  Pay 5 to bob.\n- not a header\nDone";
  const Answer s = h.call(1, "notepad_sign", R"({"signer":" me ","text":)" + json_text(text) + "}");
  ASSERT_TRUE(s.ok) << s.json;
  // The expected armor can be computed in full because signing the same body with the same key
  // gives the same signature each time.
  const std::string armored = core::armor_signed_message({body, "me", me_.svk, signature(me_.svk, body)});
  EXPECT_EQ(s.json, R"({"armored":)" + json_text(armored) + R"(,"signer":"me","verifying_key":")" + me_.svk + R"("})");

  std::string crlf;
  // Rewrites each LF as CRLF, as a mail program may do. The signature still has to hold, so
  // verifying must normalise line ends before it checks.
  for (char c : armored) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // The block is also wrapped in other text, so the parser has to find it in the middle of a
  // message.
  const Answer v = h.call(2, "notepad_verify", R"({"text":)" + json_text("Forwarded:\r\n" + crlf + "\r\n") + "}");
  EXPECT_EQ(v.json, R"({"signature_valid":true,"signer":{"status":"verified","name":"me","seq_id":"1"},"verifying_key":")" +
                        me_.svk + R"(","message":)" + json_text(body) +
                        R"(,"trusted":true,"known_matches":[],"contact":null})");

  std::string changed = armored;
  // Both strings are five characters long, so one digit of the body changes and the headers and
  // signature stay as they were.
  changed.replace(changed.find("Pay 5"), 5, "Pay 9");
  const Answer bad = h.call(3, "notepad_verify", R"({"text":)" + json_text(changed) + "}");
  // The signer is still "verified" because that status only compares the block's key with the one
  // the name publishes. Trust needs both a matching key and a valid signature, so it is false
  // here.
  EXPECT_TRUE(bad.json.starts_with(R"({"signature_valid":false,"signer":{"status":"verified","name":"me")")) << bad.json;
  EXPECT_NE(bad.json.find(R"("trusted":false)"), std::string::npos);

  // A block without Signer whose key two names publish: both hashes, in the node's order.
  const NotepadKeys twin = new_keys(kWallet);
  // twin-b is registered before twin-a, so an answer sorted by name would not match the expected
  // order.
  register_record("twin-b", {{"signing_pubkey", twin.svk}});
  register_record("twin-a", {{"signing_pubkey", twin.svk}});
  const std::string unsigned_by = core::armor_signed_message({"hello", std::nullopt, twin.svk, signature(twin.svk, "hello")});
  const std::size_t before = log_size();
  const Answer u = h.call(4, "notepad_verify", R"({"text":)" + json_text(unsigned_by) + "}");
  EXPECT_EQ(u.json, R"({"signature_valid":true,"signer":{"status":"unclaimed","matching_names":[")" + hash_hex("twin-b") +
                        R"(",")" + hash_hex("twin-a") + R"("]},"verifying_key":")" + twin.svk +
                        R"(","message":"hello","trusted":false,"known_matches":[],"contact":null})");
  const auto calls = calls_since(before);
  // Finding the names behind an unnamed key takes two calls even though two names match, and the
  // second is bitnames without parameters.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], logged_call("bitnames", Value::array()));

  // Once the name is known (looked up), it is named among the matches; only "verified" is remembered.
  ASSERT_TRUE(h.call(5, "resolve_name", R"({"name":"twin-a"})").ok);
  const Answer known = h.call(6, "notepad_verify", R"({"text":)" + json_text(unsigned_by) + "}");
  EXPECT_NE(known.json.find(R"("known_matches":["twin-a"])"), std::string::npos) << known.json;
  // "me" comes from the signing and verifying above, and twin-a from the lookup. twin-b stays out:
  // being listed as a match for an unclaimed signature does not record a name.
  EXPECT_EQ(h.call(7, "name_suggestions", "{}").json, R"(["me","twin-a"])");
}

TEST_F(NotepadHeadless, VerdictsJudgeTheNamedSignerAgainstTheChain) {
  register_record("keyless", {{"encryption_pubkey", alice_.enc}});
  const std::string sig = call_at("/alice", "sign_arbitrary_msg", {alice_.svk, "hi"}).get<std::string>();
  // The same signature in capital hex digits. The bob row uses it and still expects a valid
  // signature, so the digits' case must not matter.
  std::string upper = sig;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // One signed block to build and the answer it must begin with. The signer is optional because a
  // block may carry no Signer header at all.
  struct Case {
    std::optional<std::string> signer;
    std::string key, signature;
    std::string reply;  // the start of the answer's JSON
  };
  const std::string valid = R"({"signature_valid":true,"signer":)";
  // Whether the signature fits the key and whether the key belongs to the name are judged apart:
  // alice's signature under bob's name is valid, yet a key mismatch. The rows share one process
  // and their order matters, since the blank signer is matched to "alice" only because the first
  // row verified her. An Ed25519 signature is 64 bytes, or 128 hex digits, so the cut to 126
  // leaves 63 bytes and counts as damage.
  const std::vector<Case> cases = {
      {"alice", alice_.svk, sig, valid + R"({"status":"verified","name":"alice","seq_id":"2"})"},
      {" bob ", alice_.svk, upper,
       valid + R"({"status":"key_mismatch","name":"bob","onchain_key":")" + bob_.svk + R"("},"verifying_key")"},
      {"keyless", alice_.svk, sig, valid + R"({"status":"key_mismatch","name":"keyless","onchain_key":null})"},
      {"nobody", alice_.svk, sig, valid + R"({"status":"unknown_name","name":"nobody"},)"},
      // Verified once, the name is known by its hash.
      {"   ", alice_.svk, sig,
       valid + R"({"status":"unclaimed","matching_names":[")" + hash_hex("alice") + R"("]},"verifying_key":")" +
           alice_.svk + R"(","message":"hi","trusted":false,"known_matches":["alice"],"contact":null})"},
      {"alice", bob_.enc, sig,
       error_json("invalid_input", "The signature block is damaged: `" + bob_.enc +
                                       "` is not a valid verifying key (expected `bn-svk1…`)")},
      {"alice", alice_.svk, sig.substr(0, 126), error_json("invalid_input", "The signature block is damaged.")},
      {"al\tice", alice_.svk, sig, error_json("invalid_input", "A BitName cannot contain control characters.")},
  };
  auto& h = start();
  int id = 0;
  for (const auto& c : cases) {
    const std::string block = core::armor_signed_message({"hi", c.signer, c.key, c.signature});
    const Answer a = h.call(++id, "notepad_verify", R"({"text":)" + json_text(block) + "}");
    EXPECT_TRUE(a.json.starts_with(c.reply)) << a.json << "\n" << c.reply;
    // Rows that end in an error have no trusted field. For the others the expected value follows
    // from the row itself: only the one whose reply says "verified" may be trusted.
    if (c.reply.starts_with(valid)) {
      const bool verified = c.reply.find("verified") != std::string::npos;
      EXPECT_NE(a.json.find(verified ? R"("trusted":true)" : R"("trusted":false)"), std::string::npos) << a.json;
    }
  }
  // Only the verified signer joined the recent names.
  EXPECT_EQ(h.call(++id, "name_suggestions", "{}").json, R"(["alice"])");
}

TEST_F(NotepadHeadless, ResolveNameGivesTheNodeFailureKinds) {
  struct Case {
    std::string label;
    Value script;  // null: no fault
    std::string kind, message;
  };
  const std::string missing = "no BitName called `x` is registered";
  // One row per way a lookup can fail, each with its own kind so that a caller can tell them
  // apart. An empty message means that only the kind is compared, as for the result 42, which is
  // well-formed JSON but not a name record.
  const std::vector<Case> cases = {
      {"unsupported", {{"method", "bitname_data"}, {"error", {{"code", -32601}, {"message", "Method not found"}}}},
       "unsupported", rpc::RpcError::rpc("bitname_data", "Method not found", {}, -32601).display()},
      {"rpc", {{"method", "bitname_data"}, {"error", {{"code", -32000}, {"message", "database is busy"}}}},
       "rpc", rpc::RpcError::rpc("bitname_data", "database is busy", {}, -32000).display()},
      {"unauthorized", {{"method", "bitname_data"}, {"http", {{"status", 401}, {"body", ""}}}},
       "unauthorized", rpc::RpcError::unauthorized(401).display()},
      {"protocol", {{"method", "bitname_data"}, {"result", 42}}, "protocol", ""},
      {"not_found", nullptr, "not_found", missing},
  };
  auto& h = start();
  int id = 0;
  for (const auto& c : cases) {
    if (!c.script.is_null()) script(c.script);
    // The name is sent with spaces around it, and the not_found message quotes it as `x`, so
    // trimming happens before the lookup.
    const Answer a = h.call(++id, "resolve_name", R"({"name":" x "})");
    EXPECT_FALSE(a.ok) << c.label;
    if (c.message.empty())
      EXPECT_TRUE(a.json.starts_with(R"({"kind":")" + c.kind + R"(","message":)")) << c.label << ": " << a.json;
    else
      EXPECT_EQ(a.json, error_json(c.kind, c.message)) << c.label;
    // These faults are scripted without a count, so they are cleared by hand. A fault left
    // standing could answer the next row, and the last row needs a node without any.
    control("fake_reset", Value::array());
  }
  EXPECT_EQ(h.call(++id, "name_suggestions", "{}").json, "[]");

  // A node that does not answer in time.
  session_.reset();
  // The time limit is part of the settings, hence the restart. One second runs out well before the
  // 2500 ms delay, and the expected message is built from the same URL and limit.
  auto& slow = start(url(kWallet), 1);
  script({{"method", "bitname_data"}, {"delay_ms", 2500}});
  const Answer t = slow.call(1, "resolve_name", R"({"name":"x"})");
  EXPECT_EQ(t.json, error_json("unreachable", rpc::RpcError::timeout(url(kWallet), std::chrono::seconds(1)).display()));
}

TEST_F(NotepadHeadless, ResolveNameAnswersTheRecordAndRemembersTheName) {
  // An empty record is still a registered name: it resolves with null keys instead of not_found.
  register_record("bare", Value::object());
  auto& h = start();
  EXPECT_EQ(h.call(1, "resolve_name", R"({"name":"  alice\t"})").json,
            R"({"name":"alice","hash":")" + hash_hex("alice") + R"(","seq_id":"2","signing_key":")" + alice_.svk +
                R"(","encryption_key":")" + alice_.enc + R"(","contact":null})");
  EXPECT_EQ(h.call(2, "resolve_name", R"({"name":"bare"})").json,
            R"({"name":"bare","hash":")" + hash_hex("bare") +
                R"(","seq_id":"4","signing_key":null,"encryption_key":null,"contact":null})");
  // Names are case-sensitive, so "Alice" is another, unregistered name.
  EXPECT_EQ(h.call(3, "resolve_name", R"({"name":"Alice"})").json,
            error_json("not_found", "no BitName called `Alice` is registered"));
  // The first 16 characters are exactly the opening brace, the name field and its comma. The full
  // record was already compared above; this call is here for its effect on the order of recent
  // names.
  EXPECT_EQ(h.call(4, "resolve_name", R"({"name":"alice"})").json.substr(0, 16), R"({"name":"alice",)");
  // After calls 1 and 2 the order was bare, alice. The second lookup of alice moves her to the
  // front without listing her twice, and the failed "Alice" left no entry.
  EXPECT_EQ(h.call(5, "name_suggestions", "{}").json, R"(["alice","bare"])");
}

TEST_F(NotepadHeadless, NoSignedTextOfTheUserCanStandAsAHubRequest) {
  auto& h = start();
  const std::string ack = "vumo mailbox ack v1\nname: me\nat: 1700000000000\nids: 00112233445566778899aabbccddeeff";
  const std::size_t before = log_size();
  // The check has to cover encryption with signAs as well, since the sealed block would hold a
  // signature that the recipient can take out and use.
  const Answer sealed = h.call(1, "notepad_encrypt", R"({"recipient":"alice","signAs":"me","text":)" + json_text(ack) + "}");
  EXPECT_EQ(sealed.json, error_json("invalid_input", "This text begins like a request Vumo signs for a hub, so it is not "
                                                     "signed: its signature could be used as that request."));
  // Only signing is ruled out here; other calls before the refusal would be allowed.
  for (const auto& call : calls_since(before)) EXPECT_NE(call[0], "sign_arbitrary_msg") << call.dump();

  // A text that only mentions a statement, or its first line alone, is the user's to sign.
  int id = 1;
  // Each row misses the pattern in one way: no further line after the first, other words in front,
  // a line break in front, or a capital V. The line break counts because a leading one is kept in
  // the signed body, so the signed bytes do not begin like a request.
  for (const std::string& text : std::vector<std::string>{"vumo mailbox ack v1", "Re: " + ack, "\n" + ack, "Vumo mailbox ack v1\nname: me"}) {
    const Answer a = h.call(++id, "notepad_sign", R"({"signer":"me","text":)" + json_text(text) + "}");
    EXPECT_TRUE(a.ok) << text << ": " << a.json;
  }
}

TEST_F(NotepadHeadless, RefusedSigningIsExplainedByTheWalletsSeed) {
  // The key is made in alice's wallet while its name is published for everyone, so looking up the
  // signer succeeds and /w then refuses to sign.
  const NotepadKeys stranger = new_keys("/alice");
  register_record("stranger", {{"signing_pubkey", stranger.svk}});
  register_record("keyless", {{"encryption_pubkey", alice_.enc}});
  struct Case {
    std::string label;
    std::vector<Value> scripts;
    std::string signer, kind, message;
    // Whether get_wallet_master_xvk must be asked, which is how a missing key is told apart from a
    // wallet without a seed.
    bool asks_xvk;
  };
  const std::string no_seed = "your wallet is not set up yet (it has no seed)";
  // When /w refuses a key, the master key is requested as a second opinion: a "no seed" error
  // there changes the answer to wallet_not_set_up, while a dropped connection settles nothing and
  // leaves not_your_key. The question is skipped when the refusal already names the seed, when
  // signing timed out, and when the name publishes no signing key.
  const std::vector<Case> cases = {
      {"key elsewhere, seed here", {}, "stranger", "not_your_key",
       "Your wallet doesn't hold the signing key for `stranger`, so you can't sign as it.", true},
      {"key elsewhere, no seed",
       {{{"method", "get_wallet_master_xvk"}, {"error", {{"code", -32000}, {"message", "wallet does not have a seed"}}}}},
       "stranger", "wallet_not_set_up", no_seed, true},
      {"xvk unreachable",
       {{{"method", "get_wallet_master_xvk"}, {"close", true}}},
       "stranger", "not_your_key",
       "Your wallet doesn't hold the signing key for `stranger`, so you can't sign as it.", true},
      {"refusal says no seed",
       {{{"method", "sign_arbitrary_msg"}, {"error", {{"code", -32000}, {"message", "wallet does not have a seed"}}}}},
       "me", "wallet_not_set_up", no_seed, false},
      {"time-out", {{{"method", "sign_arbitrary_msg"}, {"delay_ms", 2500}}}, "me", "unreachable",
       rpc::RpcError::timeout(url(kWallet), std::chrono::seconds(1)).display(), false},
      {"no signing key", {}, "keyless", "not_found", "`keyless` has not published a signing key", false},
  };
  // The one-second limit is for the time-out row, whose signature is held back for 2500 ms.
  auto& h = start(url(kWallet), 1);
  int id = 0;
  for (const auto& c : cases) {
    // Taken by value because the count is added to it, and the table is const.
    for (Value s : c.scripts) {
      s["times"] = 1;  // each fault once, so the next case starts clean
      script(s);
    }
    const std::size_t before = log_size();
    const Answer a = h.call(++id, "notepad_sign", R"({"signer":")" + c.signer + R"(","text":"hi"})");
    EXPECT_EQ(a.json, error_json(c.kind, c.message)) << c.label;
    bool asked = false;
    for (const auto& call : calls_since(before)) asked = asked || call[0] == "get_wallet_master_xvk";
    EXPECT_EQ(asked, c.asks_xvk) << c.label;
  }
  // No signer is remembered, although the lookups of stranger and me succeeded: a name is recorded
  // after a signature, not after the attempt.
  EXPECT_EQ(h.call(++id, "name_suggestions", "{}").json, "[]");
}

TEST_F(NotepadHeadless, DecryptOpensTheHeldBlockWhereverItStands) {
  auto& h = start();
  // Returns the armor of one encrypted message. An empty sign_as leaves the signAs field out of
  // the request altogether.
  auto encrypt = [&](int id, const std::string& to, const std::string& text, const std::string& sign_as) {
    const Answer a = h.call(id, "notepad_encrypt",
                            R"({"recipient":")" + to + R"(","text":)" + json_text(text) +
                                (sign_as.empty() ? "" : R"(,"signAs":")" + sign_as + "\"") + "}");
    EXPECT_TRUE(a.ok) << a.json;
    return core::json_parse_value(a.json).value()["armored"].get<std::string>();
  };
  const std::string for_alice = encrypt(1, "alice", "for alice", "");
  const std::string for_bob = encrypt(2, "bob", "for bob", "");
  const std::string for_me = encrypt(3, "me", "  for me\n", "");

  auto decrypt = [&](int id, const std::string& text) {
    return h.call(id, "notepad_decrypt", R"({"text":)" + json_text(text) + "}");
  };
  // The first block is for a key that /w does not hold, so it is passed over and the second is
  // opened. The answer names the recipient of the block that was opened.
  const Answer second = decrypt(4, "Two blocks:\n" + for_alice + "\n\nand\r\n" + for_me + "\n");
  EXPECT_EQ(second.json, R"({"plaintext":"  for me\n","recipient":"me","verification":null})");

  // With no block to open, the error speaks of the first one: it names alice and not bob.
  EXPECT_EQ(decrypt(5, for_alice + "\n" + for_bob).json,
            error_json("not_your_key", "This message was encrypted for alice, and your wallet doesn't hold that key."));

  // Without a To header the recipient is unnamed, opened or not.
  const auto alice_block = std::get<core::EncryptedBlock>(core::armor_parse(for_alice).value());
  EXPECT_EQ(decrypt(16, core::armor_encrypted_message({std::nullopt, alice_.enc, alice_block.ciphertext})).json,
            error_json("not_your_key",
                       "This message was encrypted for its recipient, and your wallet doesn't hold that key."));
  const auto me_block = std::get<core::EncryptedBlock>(core::armor_parse(for_me).value());
  EXPECT_EQ(decrypt(17, core::armor_encrypted_message({std::nullopt, me_.enc, me_block.ciphertext})).json,
            R"({"plaintext":"  for me\n","recipient":null,"verification":null})");

  // A damaged first block does not stop the second.
  std::string damaged = for_alice;
  // Only the key header is replaced, so the block is still found but its key cannot be read.
  damaged.replace(damaged.find(alice_.enc), alice_.enc.size(), "bn-enc1notakey");
  EXPECT_TRUE(decrypt(6, damaged + "\n" + for_me).ok);
  // The damage is reported only when no other block can be opened; the same damaged block followed
  // by a good one succeeded just above.
  EXPECT_TRUE(decrypt(7, damaged).json.starts_with(
      R"({"kind":"invalid_input","message":"The encrypted block is damaged: `bn-enc1notakey` is not a valid )"));

  const std::string signed_block = core::json_parse_value(h.call(8, "notepad_sign", R"({"signer":"me","text":"s"})").json)
                                       .value()["armored"]
                                       .get<std::string>();
  EXPECT_EQ(decrypt(9, signed_block + "\n" + "x").json,
            error_json("invalid_input", "This message is signed, not encrypted. Use Verify instead."));
  // The encrypted block stands first and decides the answer, even though a block that could be
  // verified follows it.
  EXPECT_EQ(h.call(10, "notepad_verify", R"({"text":)" + json_text(for_me + "\n" + signed_block) + "}").json,
            error_json("invalid_input",
                       "This message is encrypted. Decrypt it first; its signature is checked automatically."));

  // Signed, then encrypted: the signature inside is checked, and nothing is recorded by decrypting.
  const std::string both = encrypt(11, "me", "signed inside", "me");
  // Read after the encryption, which records names itself, so the later comparison isolates the
  // effect of decrypting.
  const std::string before = h.call(12, "name_suggestions", "{}").json;
  const Answer opened = decrypt(13, both);
  const std::string inner = core::armor_signed_message({"signed inside", "me", me_.svk, signature(me_.svk, "signed inside")});
  // The plaintext is the complete inner block, not just its message. The verification has the same
  // fields as an answer of notepad_verify, so both can be read alike.
  EXPECT_EQ(opened.json, R"({"plaintext":)" + json_text(inner) +
                             R"(,"recipient":"me","verification":{"signature_valid":true,"signer":{"status":"verified","name":"me","seq_id":"1"},"verifying_key":")" +
                             me_.svk + R"(","message":"signed inside","trusted":true,"known_matches":[],"contact":null}})");
  EXPECT_EQ(h.call(14, "name_suggestions", "{}").json, before);

  // No seed: reported at once, whichever block finds it.
  control("fake_wallet", {{"path", kWallet}, {"seed", false}});
  // Without a seed the first block would otherwise look like one that is merely for somebody else.
  // The whole command ends here instead of passing on to the second.
  EXPECT_EQ(decrypt(15, for_alice + "\n" + for_me).json,
            error_json("wallet_not_set_up", "your wallet is not set up yet (it has no seed)"));
}

TEST_F(NotepadHeadless, OwnNamesAreLabelledAndListedWithWhatTheyCanDo) {
  // The three names differ in what they publish: zeta nothing, quiet a signing key only, me both
  // keys. That is where the expected can_sign and can_receive values come from.
  control("fake_name", {{"name", "zeta"}, {"record", Value::object()}, {"path", kWallet}});
  control("fake_name", {{"name", "quiet"}, {"record", {{"signing_pubkey", me_.svk}}}, {"path", kWallet}});
  control("fake_name", {{"name", "me"}, {"record", {{"signing_pubkey", me_.svk}, {"encryption_pubkey", me_.enc}}},
                        {"path", kWallet}});  // a second output of "me"
  auto& h = start();
  // Builds one expected list entry. The hash is always there, while the name is null until it is
  // known, since the wallet's outputs identify names by hash.
  auto entry = [](const std::string& name, bool known, bool sign, bool receive) {
    return R"({"hash":")" + hash_hex(name) + R"(","name":)" + (known ? json_text(name) : "null") +
           R"(,"can_sign":)" + (sign ? "true" : "false") + R"(,"can_receive":)" + (receive ? "true" : "false") + "}";
  };
  std::vector<std::string> unnamed = {"me", "quiet", "zeta"};
  // Names that are not known yet are listed by hash, so the expected order is computed by the same
  // rule instead of written down.
  std::sort(unnamed.begin(), unnamed.end(), [](auto& a, auto& b) { return hash_hex(a) < hash_hex(b); });
  auto listed = [&](std::vector<std::pair<std::string, bool>> order) {
    std::string out = "[";
    for (const auto& [name, known] : order) {
      if (out.size() > 1) out += ",";
      // The abilities follow from the records above: all but zeta can sign, and only me can
      // receive.
      out += entry(name, known, name != "zeta", name == "me");
    }
    return out + "]";
  };
  EXPECT_EQ(h.call(1, "my_identities", "{}").json,
            listed({{unnamed[0], false}, {unnamed[1], false}, {unnamed[2], false}}));

  EXPECT_EQ(h.call(2, "label_identity", R"({"name":" zeta "})").json, "null");
  EXPECT_EQ(h.call(3, "label_identity", R"({"name":"Zeta"})").json,
            error_json("not_your_key", "`Zeta` is not a BitName held by this wallet. Names are case-sensitive."));
  // alice exists on the chain but belongs to another wallet, so the error is the same as for the
  // misspelt Zeta.
  EXPECT_EQ(h.call(4, "label_identity", R"({"name":"alice"})").json,
            error_json("not_your_key", "`alice` is not a BitName held by this wallet. Names are case-sensitive."));
  ASSERT_TRUE(h.call(5, "resolve_name", R"({"name":"quiet"})").ok);
  // Known names come first in alphabetical order, and those still without a name follow. Looking
  // up quiet was enough to name it in the list.
  std::vector<std::pair<std::string, bool>> order = {{"quiet", true}, {"zeta", true}, {"me", false}};
  EXPECT_EQ(h.call(6, "my_identities", "{}").json, listed(order));
  const Value names_file = core::json_parse_value(test::read_file(dir_ / "data/names.json")).value();
  // Only labelling made a name "own" here: quiet is held by the wallet too, but was just looked
  // up, so it stays among the recent names.
  EXPECT_EQ(names_file["own"], Value::array({"zeta"}));
  EXPECT_EQ(h.call(7, "name_suggestions", "{}").json, R"(["zeta","quiet"])");

  script({{"method", "get_wallet_utxos"}, {"times", 1}, {"error", {{"code", -32000}, {"message", "wallet does not have a seed"}}}});
  EXPECT_EQ(h.call(8, "my_identities", "{}").json,
            error_json("wallet_not_set_up", "your wallet is not set up yet (it has no seed)"));
  script({{"method", "bitname_data"}, {"error", {{"code", -32000}, {"message", "busy"}}}});
  // A failed lookup fails the whole list, so the user never gets one with entries silently left
  // out.
  EXPECT_EQ(h.call(9, "my_identities", "{}").json,
            error_json("rpc", rpc::RpcError::rpc("bitname_data", "busy", {}, -32000).display()));
}

TEST_F(NotepadHeadless, SavedContactsAreSuggestedAndComparedWithTheChain) {
  // Contacts sealed with a vault key that the credential file holds, as the start-up task opens them.
  const auto keychain = dir_ / "keychain.json";
  // The test and the process share this file: the test stores the key through it, and the process
  // is pointed at it by an environment variable.
  FileCredentialStore store(keychain);
  app::VaultKey key{};
  const core::Bytes random = core::random_bytes(key.size());
  std::copy(random.begin(), random.end(), key.begin());
  // The service name is derived from the directory, so it must be built from the same path the
  // process is started with, or the key would be stored under another entry.
  ASSERT_TRUE(app::store_vault_key(store, app::credential_service_name_for(dir_.path().string()), key));
  core::AddressBook book;
  // Three kinds of contact: alice matches the chain, bob has an outdated encryption key, and me
  // has the right keys but seq_id 9 where the chain says 1.
  book.contacts["alice"] = {"alice", "2", alice_.svk, alice_.enc, "", 0};
  book.contacts["bob"] = {"bob", "3", bob_.svk, std::string("bn-enc-old"), "", 0};
  book.contacts["me"] = {"me", "9", me_.svk, me_.enc, "", 0};
  std::filesystem::create_directories(dir_ / "data");
  // The vault is sealed with the stored key before the process starts, so the start-up task finds
  // both halves in place.
  ASSERT_TRUE(app::seal_contacts_vault(key, dir_ / "data/contacts.vault", book));
  auto& h = start(url(kWallet), 10, {"VUMO_HEADLESS_KEYCHAIN=file:" + keychain.string()});
  // Contacts are opened in the background after start. Asking before this event could find them
  // still closed and give an empty list.
  h.wait_for_line(R"({"event":"keychain-ready")");

  EXPECT_EQ(h.call(1, "name_suggestions", "{}").json, R"(["alice","bob","me"])");
  ASSERT_TRUE(h.call(2, "notepad_sign", R"({"signer":"me","text":"x"})").ok);
  ASSERT_TRUE(h.call(3, "resolve_name", R"({"name":"bob"})").ok);
  // An own name that is also a contact stands once, among the own names.
  EXPECT_EQ(h.call(4, "name_suggestions", "{}").json, R"(["me","alice","bob"])");

  auto contact_of = [&](int id, const std::string& name) {
    const std::string json = h.call(id, "resolve_name", R"({"name":")" + name + R"("})").json;
    const auto at = json.find(R"("contact":)");
    // Cuts out the value of the last field: "contact": is 10 characters long, and one more is
    // taken off for the closing brace of the answer. If the field is absent, the whole answer is
    // returned so that the failure shows it.
    return at == std::string::npos ? json : json.substr(at + 10, json.size() - at - 11);
  };
  EXPECT_EQ(contact_of(5, "alice"), R"({"status":"unchanged"})");
  EXPECT_EQ(contact_of(6, "bob"), R"({"status":"keys_changed","signing_changed":false,"encryption_changed":true})");
  // Both flags are false and it is still a change: the stored seq_id 9 differs from 1, so the name
  // is a different registration even with the same keys.
  EXPECT_EQ(contact_of(7, "me"), R"({"status":"keys_changed","signing_changed":false,"encryption_changed":false})");

  // A block without Signer whose key only a contact publishes: named through the contacts.
  const std::string sig = call_at("/alice", "sign_arbitrary_msg", {alice_.svk, "hi"}).get<std::string>();
  const std::string by_alice = core::armor_signed_message({"hi", "alice", alice_.svk, sig});
  // The same signature as the block above; only the Signer header is gone. What differs between
  // the two answers therefore comes from that header alone.
  const std::string unnamed = core::armor_signed_message({"hi", std::nullopt, alice_.svk, sig});
  EXPECT_TRUE(h.call(8, "notepad_verify", R"({"text":)" + json_text(by_alice) + "}")
                  .json.ends_with(R"("trusted":true,"known_matches":[],"contact":{"status":"unchanged"}})"));
  // Matching a contact's key names the likely sender but does not make the block trusted, because
  // the block itself claims no signer.
  EXPECT_TRUE(h.call(9, "notepad_verify", R"({"text":)" + json_text(unnamed) + "}")
                  .json.ends_with(R"("trusted":false,"known_matches":["alice"],"contact":{"status":"unchanged"}})"));
}

TEST_F(NotepadHeadless, OtherCommandsAreAnsweredWhileOneWaitsOnTheNode) {
  auto& h = start();
  // The fault applies once, so it is used up by the lookup of alice, and the lookup of me that
  // signing needs is answered at once.
  script({{"method", "bitname_data"}, {"times", 1}, {"delay_ms", 3000}});
  const auto started = std::chrono::steady_clock::now();
  const std::size_t before = log_size();
  h.send(1, "resolve_name", R"({"name":"alice"})");
  // Let the slow call reach the node first, so the delay is its own.
  for (int i = 0; i < 100 && log_size() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  h.send(2, "name_suggestions", "{}");
  h.send(3, "notepad_sign", R"({"signer":"me","text":"quick"})");
  h.send(4, "notepad_encrypt_many", R"({"recipients":[],"text":"hi"})");
  // The list is empty because the lookup of alice is still waiting and has recorded nothing.
  EXPECT_EQ(HeadlessSession::answer_of(h.wait_for(2)).json, "[]");
  EXPECT_TRUE(HeadlessSession::answer_of(h.wait_for(3)).ok);
  EXPECT_FALSE(HeadlessSession::answer_of(h.wait_for(4)).ok);
  // The three answers must arrive within 2500 ms, before the 3000 ms delay can have ended, so none
  // of them waited behind the slow call.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  EXPECT_TRUE(HeadlessSession::answer_of(h.wait_for(1)).ok);
  // The clock was started before the slow call was sent, so less than 3000 ms would mean that the
  // delay never took effect and the check above proved nothing.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));
}

}  // namespace
}  // namespace vumo::headless
