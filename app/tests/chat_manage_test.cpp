// Forgetting conversations, resetting ratchet sessions and rotating chat prekeys between real
// states over the fake node as a process (which also plays the hosted profile resolver): the
// commands run through the product's command table, the stores are real sealed files.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "fake_node_fixture.hpp"
#include "log_capture.hpp"
#include "test_support.hpp"
#include "vumo/app/chat/chat_messages.hpp"
#include "vumo/app/dispatch/command_names.hpp"
#include "vumo/app/dispatch/dispatcher.hpp"
#include "vumo/app/names/names_store.hpp"
#include "vumo/app/routines.hpp"
#include "vumo/app/storage/vault.hpp"
#include "vumo/app/wallet/paymail.hpp"
#include "vumo/app/workbench/workbench.hpp"
#include "vumo/core/armor.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/ratchet.hpp"
#include "vumo/rpc/methods.hpp"
#include "vumo/services/files.hpp"

namespace {

using namespace vumo;
using namespace std::chrono_literals;
using core::Value;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string here, so before-and-after comparisons only
// mean something while the store exists.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The expectations do not stop the caller: text of another block kind is reported as a failure and
// an empty block comes back, so the field checks that follow can still run.
core::SealedBlock sealed_block(const std::string& armored) {
  auto parsed = core::armor_parse(armored);
  EXPECT_TRUE(parsed.has_value());
  const auto* b = parsed ? std::get_if<core::SealedBlock>(&*parsed) : nullptr;
  EXPECT_NE(b, nullptr) << armored;
  return b ? *b : core::SealedBlock{};
}

// Two wallets on one fake node, each with its own state. Each state holds the secret half of the
// prekey that its name's profile publishes, so either side can start a session with the other.
class ChatManage : public rpc::test_fixture::FakeNodeTest {
 protected:
  // The prekeys are made before anything is published, since the profile documents carry their
  // public halves. The base SetUp comes first because the settings and every publish need the
  // node's address.
  void SetUp() override {
    FakeNodeTest::SetUp();
    alice_ = make_state("alice", "/a");
    bob_ = make_state("bob", "/b");
    bob_prekey_ = add_prekey(*bob_, "bob");
    alice_prekey_ = add_prekey(*alice_, "alice");
    publish("alice", "/a", Value{{"chat", {{"prekey", core::hex32(alice_prekey_)}}}});
    publish("bob", "/b",
            Value{{"chat", {{"prekey", core::hex32(bob_prekey_)}, {"hubs", Value::array({"http://hub.one"})}}},
                  {"bio", "hi"}});
  }

  // The wallet at `path` makes the key itself, so it can later sign or decrypt for a name that is
  // published with it.
  static std::string new_key(const std::string& path, const char* method) {
    return rpc::call_value(*client_at(url(path)), method, Value::array()).value().get<std::string>();
  }
  // A registered name held by the wallet at `path` whose profile document is `document` (null: none).
  void publish(const std::string& name, const std::string& path, const Value& document) {
    // Both keys are new on every call: publishing an existing name again replaces its keys along
    // with its document.
    Value record{{"signing_pubkey", new_key(path, "get_new_verifying_key")},
                 {"encryption_pubkey", new_key(path, "get_new_encryption_key")}};
    // fake_doc hands back the string under which the document is found, and the record carries it
    // as the commitment. A record without one is a name without a profile.
    if (!document.is_null()) record["commitment"] = control("fake_doc", {{"document", document}}).get<std::string>();
    control("fake_name", {{"name", name}, {"record", record}, {"path", path}});
  }

  // A null `resolver` means the fake node's own root address. With `with_key` false the state is
  // built without a vault key, as when the keychain has not answered yet.
  std::shared_ptr<app::AppState> make_state(const std::string& own, const std::string& path,
                                            const Value& resolver = Value(), bool with_key = true) {
    const fs::path root = dir_ / own, config = root / "config", data = root / "data";
    fs::create_directories(config);
    fs::create_directories(data);
    // The settings reach the state as a file in its config directory, so they are written before
    // the state is constructed.
    std::ofstream(config / "settings.json") << Value{
        {"node", {{"url", url(path)}, {"timeout_secs", 5}}},
        {"profiles",
         {{"resolver_url", resolver.is_null() ? Value(url("/")) : resolver},
          {"allow_private", true}}}}.dump();
    auto s = std::make_shared<app::AppState>(config, data, nullptr, "vumo-test", app::NodeSecret{},
                                             with_key ? std::optional<app::VaultKey>(key_) : std::nullopt, true);
    // This tells the state which name is its own; publish() only sets up the node's side of the
    // name.
    EXPECT_TRUE(app::remember_own_name(*s, own));
    // The map is keyed by the state's address, and seal() looks it up with at(), so a state has to
    // come from make_state before it can seal.
    clients_[s.get()] = client_at(url(path));
    return s;
  }
  // The whole pair is stored under `own` and only the public half is returned, for the profile.
  // Calling it again for the same name overwrites the pair without moving the old one to
  // `retired`.
  core::Key32 add_prekey(app::AppState& s, const std::string& own) {
    const core::KeyPair pair = core::keypair_generate();
    EXPECT_TRUE(s.update_chat_keys([&](core::ChatKeys& k) { k.prekeys[own] = pair; }));
    return pair.public_key;
  }

  // Arguments are dumped and read back with the core parser, the form a CommandCall takes. The
  // context carries the state alone; the commands used in these tests get along with the other
  // three members null.
  app::CommandAnswer run(const std::shared_ptr<app::AppState>& s, const std::string& cmd, const Value& args) {
    const auto index = app::find_command(cmd);
    EXPECT_TRUE(index.has_value()) << cmd;
    app::CommandContext context{s, nullptr, nullptr, nullptr};
    return table_.handler(*index)(app::CommandCall{cmd, core::json_parse(args.dump()).value(), {}}, context);
  }
  // Sealing changes `s` too: toward a peer with a prekey it leaves a stored session, so the order
  // of the calls matters. A failure is reported and gives empty text.
  std::string seal(app::AppState& s, const std::string& from, const std::string& to, const std::string& text) {
    auto sealed = app::seal_for_peer(s, clients_.at(&s), from, to, text);
    EXPECT_TRUE(sealed.has_value()) << (sealed ? "" : sealed.error().message);
    return sealed ? sealed->armored : std::string();
  }
  // Each delivery takes the next millisecond, so no two envelopes share a time: the first gets
  // 1700000000000, the second 1700000000001. The answer is the name the message was filed under,
  // or nothing if it was not filed.
  std::optional<std::string> deliver(app::AppState& to, const std::string& from, const std::string& armored) {
    return app::receive_envelopes(to, app::Envelope{from, armored, sent_at_++, std::nullopt}, "hub:http://hub.one").sender;
  }
  static bool has_session(app::AppState& s, const std::string& peer) { return s.chat_keys().sessions.contains(peer); }

  // Declared before the states and therefore destroyed after them, so the directory outlives the
  // stores that write into it.
  test::TempDir dir_;
  // Shared by the states made with a key, which lets a test open a store's file directly instead
  // of asking the state.
  app::VaultKey key_{7, 7, 7};
  std::map<app::AppState*, rpc::RpcClientRef> clients_;
  std::shared_ptr<app::AppState> alice_, bob_;
  core::Key32 alice_prekey_{}, bob_prekey_{};
  app::CommandTable table_ = app::build_command_table();
  std::uint64_t sent_at_ = 1'700'000'000'000;
};

// ---- forgetting and resetting ----

TEST_F(ChatManage, ForgetRemovesConversationAndSessionAndThePeerStartsAfresh) {
  // Nothing opens the thread between the two deliveries, so both messages still count as unread
  // below.
  ASSERT_EQ(deliver(*bob_, "alice", seal(*alice_, "alice", "bob", "first")), "alice");
  ASSERT_EQ(deliver(*bob_, "alice", seal(*alice_, "alice", "bob", "second")), "alice");
  ASSERT_TRUE(has_session(*bob_, "alice"));
  ASSERT_EQ(bob_->history_snapshot().conversations.at("alice").unread, 2u);
  // The bytes are taken after the deliveries, so a difference later on comes from the forgetting
  // alone.
  const std::string history_before = read_bytes(bob_->history_path());
  const std::string keys_before = read_bytes(bob_->chat_keys_path());

  const auto forgot = run(bob_, "chat_forget", {{"name", "alice"}});
  ASSERT_TRUE(forgot.ok) << forgot.json;
  EXPECT_EQ(forgot.json, "null");
  EXPECT_FALSE(bob_->history_snapshot().conversations.contains("alice"));
  EXPECT_FALSE(has_session(*bob_, "alice"));
  // Both stores are written: what is on disk no longer has them either.
  EXPECT_NE(read_bytes(bob_->history_path()), history_before);
  EXPECT_NE(read_bytes(bob_->chat_keys_path()), keys_before);
  // The file is opened with the key directly, past bob's state, so this shows what a new start
  // would find. Both layers of the result must be filled before it is dereferenced twice.
  auto stored = app::open_history_vault(key_, bob_->history_path());
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_FALSE((*stored)->conversations.contains("alice"));
  EXPECT_TRUE(bob_->chat_keys().prekeys.contains("bob"));  // the own prekey stays

  // alice starts over: her next message names bob's prekey again, and bob takes it in as new.
  const auto reset = run(alice_, "chat_reset_session", {{"name", "bob"}});
  // The answer says whether there was a session to remove: true the first time, false when it is
  // repeated.
  EXPECT_EQ(reset.json, "true");
  EXPECT_EQ(run(alice_, "chat_reset_session", {{"name", "bob"}}).json, "false");
  const std::string again = seal(*alice_, "alice", "bob", "hello again");
  // A block names a prekey only when it starts a session, so this shows that alice is not
  // continuing the one she dropped.
  EXPECT_EQ(sealed_block(again).prekey, core::hex32(bob_prekey_));
  ASSERT_EQ(deliver(*bob_, "alice", again), "alice");
  const auto& conversation = bob_->history_snapshot().conversations.at("alice");
  // One message and one unread: neither the two forgotten messages nor their count come back with
  // the new conversation.
  ASSERT_EQ(conversation.messages.size(), 1u);
  EXPECT_EQ(conversation.messages[0].text, "hello again");
  EXPECT_EQ(conversation.unread, 1u);

  // Nothing to forget: both stores are still rewritten.
  const std::string h = read_bytes(bob_->history_path()), k = read_bytes(bob_->chat_keys_path());
  // The contents stay the same, so the changed bytes can only come from sealing the stores again.
  EXPECT_EQ(run(bob_, "chat_forget", {{"name", "nobody"}}).json, "null");
  EXPECT_NE(read_bytes(bob_->history_path()), h);
  EXPECT_NE(read_bytes(bob_->chat_keys_path()), k);
  // Names are exact: a name in another case is another peer.
  EXPECT_EQ(run(bob_, "chat_reset_session", {{"name", "Alice"}}).json, "false");
  EXPECT_TRUE(has_session(*bob_, "alice"));
}

// Forgetting touches two stores. If it cleared the history before finding that the keys do not
// open, the conversation would be gone while its session stayed, so the history is checked as well
// as the error.
TEST_F(ChatManage, ChatKeysThatDoNotOpenAreKeptAndForgettingOrResettingFailsWithTheirError) {
  ASSERT_EQ(deliver(*bob_, "alice", seal(*alice_, "alice", "bob", "first")), "alice");
  const std::string damaged = "not a sealed vault";
  // The file is replaced underneath the running state, so the commands have to notice it when they
  // go to change the keys.
  ASSERT_TRUE(app::write_via_tmp(bob_->chat_keys_path(), damaged));
  const std::string history = read_bytes(bob_->history_path());
  for (const char* cmd : {"chat_forget", "chat_reset_session"}) {
    const auto answer = run(bob_, cmd, {{"name", "alice"}});
    EXPECT_FALSE(answer.ok) << cmd;
    EXPECT_TRUE(answer.json.starts_with(R"({"kind":"internal","message":"the encrypted file )" +
                                        bob_->chat_keys_path().string() + " is damaged: "))
        << answer.json;
  }
  // The file must stay byte for byte: writing a fresh set of keys over it would destroy whatever
  // could still be recovered.
  EXPECT_EQ(read_bytes(bob_->chat_keys_path()), damaged);
  // Nothing half done: the conversation is still there, in memory and on disk.
  EXPECT_TRUE(bob_->history_snapshot().conversations.contains("alice"));
  EXPECT_EQ(read_bytes(bob_->history_path()), history);
}

// The reset has to take the same per-peer lock as sealing. Without it, a seal that finishes after
// the reset would store its session again and undo the removal.
TEST_F(ChatManage, ResetWaitsForASealUnderWayWithThatPeer) {
  seal(*alice_, "alice", "bob", "start a session");
  ASSERT_TRUE(has_session(*alice_, "bob"));
  // Declared outside the block on purpose: a future from std::async waits in its destructor, so
  // one destroyed while the guard is still held would never return.
  std::future<app::CommandAnswer> reset;
  {
    app::PeerSessionGuard sealing = alice_->peer_session_lock("bob");
    reset = std::async(std::launch::async, [&] { return run(alice_, "chat_reset_session", {{"name", "bob"}}); });
    // The timeout is the expected result. A slow machine can only make the reset later, so it
    // cannot turn this check into a false failure.
    EXPECT_EQ(reset.wait_for(300ms), std::future_status::timeout);
    // What the seal under way stores is removed by the reset once the seal is done.
    ASSERT_TRUE(alice_->update_chat_keys([](core::ChatKeys& k) { k.sessions["bob"].sent = 99; }));
  }
  // Leaving the block released the lock, so the reset goes on and finds the session with `sent` at
  // 99.
  EXPECT_EQ(reset.get().json, "true");
  EXPECT_FALSE(has_session(*alice_, "bob"));
}

// ---- prekey rotation ----

class PrekeyRotation : public ChatManage {
 protected:
  // The document the resolver holds for the name's current commitment.
  Value published(const std::string& name) {
    // Two lookups, as a peer would make them: the hash of the name gives the record, and the
    // record's commitment gives the document.
    auto client = client_at(url("/"));
    const Value record = rpc::call_value(*client, "bitname_data", Value::array({testing_hash(name)})).value();
    return rpc::call_value(*client, "bitname_commit", Value::array({record["commitment"]})).value();
  }
  static std::string testing_hash(const std::string& name) { return core::hex_encode_32(core::blake3_hash(name)); }
  // Mining comes after the command, so published() then sees the new commitment, while the
  // returned job still shows the stage from before the block.
  Value rotate(const std::shared_ptr<app::AppState>& s, const std::string& name) {
    const auto a = run(s, "chat_rotate_prekey", {{"name", name}});
    EXPECT_TRUE(a.ok) << a.json;
    control("fake_mine", Value::array());
    return core::json_parse_value(a.json).value_or(Value());
  }
  // The order of the store is kept, because the tests check which pair comes first and which one
  // drops out.
  std::vector<std::pair<std::string, core::Key32>> retired(app::AppState& s) {
    std::vector<std::pair<std::string, core::Key32>> out;
    for (const auto& [name, pair] : s.chat_keys().retired) out.emplace_back(name, pair.public_key);
    return out;
  }
  // The count comes from the names store on disk, not from memory. Each job whose name matches
  // adds one.
  std::size_t profile_jobs(app::AppState& s, const std::string& name) {
    const app::NamesStore stored = app::load_names_store(s.state_read()->names_store.path);
    std::size_t n = 0;
    for (const auto& job : stored.profiles) n += job.name == name;
    return n;
  }
};

TEST_F(PrekeyRotation, RotationsKeepFourReplacedPairsAcrossNamesAndRepublish) {
  // carl has no prekey yet and a profile whose chat member is not an object.
  auto carl = make_state("carl", "/c");
  publish("carl", "/c", Value{{"chat", "text"}, {"name", "Carl"}});
  const Value job = rotate(carl, "carl");
  EXPECT_EQ(job["name"], "carl");
  EXPECT_EQ(job["stage"], "pending");
  const core::Key32 carl_key = carl->chat_keys().prekeys.at("carl").public_key;
  // carl had no prekey, so the rotation replaced nothing and there is no pair to retire.
  EXPECT_TRUE(retired(*carl).empty());
  // The text under `chat` gives way to an object with the prekey, while the `name` member beside
  // it survives.
  EXPECT_EQ(published("carl"), (Value{{"chat", {{"prekey", core::hex32(carl_key)}}}, {"name", "Carl"}}));
  EXPECT_EQ(profile_jobs(*carl, "carl"), 1u);

  // Five rotations of bob, each preceded by a first message from a new session toward the
  // prekey bob publishes at that moment.
  std::vector<core::Key32> replaced;
  std::vector<std::string> first_messages;
  for (int i = 0; i < 5; ++i) {
    replaced.push_back(bob_->chat_keys().prekeys.at("bob").public_key);
    // Without the reset alice would continue her session, and her block would name no prekey at
    // all.
    ASSERT_EQ(run(alice_, "chat_reset_session", {{"name", "bob"}}).ok, true);
    first_messages.push_back(seal(*alice_, "alice", "bob", "toward key " + std::to_string(i)));
    EXPECT_EQ(sealed_block(first_messages.back()).prekey, core::hex32(replaced.back()));
    rotate(bob_, "bob");
  }
  const core::Key32 newest = bob_->chat_keys().prekeys.at("bob").public_key;
  // The latest replaced pair stands first and four are kept: after five rotations these are
  // replaced[4] down to replaced[1], and replaced[0] has dropped out.
  EXPECT_EQ(retired(*bob_),
            (std::vector<std::pair<std::string, core::Key32>>{
                {"bob", replaced[4]}, {"bob", replaced[3]}, {"bob", replaced[2]}, {"bob", replaced[1]}}));
  // Only the prekey changed in bob's profile.
  EXPECT_EQ(
      published("bob"),
      (Value{{"chat", {{"prekey", core::hex32(newest)}, {"hubs", Value::array({"http://hub.one"})}}}, {"bio", "hi"}}));
  // Five rotations leave one job for the name, so a later one takes the place of the earlier.
  EXPECT_EQ(profile_jobs(*bob_, "bob"), 1u);

  // Toward the pair the fifth rotation replaced: still opens. Toward the first: gone.
  auto gone = app::open_incoming_message(*bob_, clients_.at(bob_.get()),
                                         app::Envelope{"alice", first_messages[0], 1, std::nullopt}, "x");
  EXPECT_FALSE(gone.has_value());
  // bob has received none of these messages, so he holds no session with alice and must find the
  // secret half of replaced[4] among the retired pairs.
  auto kept = app::open_incoming_message(*bob_, clients_.at(bob_.get()),
                                         app::Envelope{"alice", first_messages[4], 2, std::nullopt}, "x");
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(kept->text, "toward key 4");

  // The four places are shared by all names of a store.
  ASSERT_TRUE(bob_->update_chat_keys([](core::ChatKeys& k) { k.prekeys["carl"] = core::keypair_generate(); }));
  const core::Key32 carl_old = bob_->chat_keys().prekeys.at("carl").public_key;
  (void)run(bob_, "chat_rotate_prekey", {{"name", "carl"}});  // bob's wallet cannot publish carl
  const auto shared = retired(*bob_);
  // carl's old pair went in at the front, so the list is now carl, replaced[4], replaced[3],
  // replaced[2], and bob's replaced[1] is gone. The rotation counts although its publishing
  // failed.
  ASSERT_EQ(shared.size(), 4u);
  EXPECT_EQ(shared[0], (std::pair<std::string, core::Key32>{"carl", carl_old}));
  EXPECT_EQ(shared[1], (std::pair<std::string, core::Key32>{"bob", replaced[4]}));
}

// What a failure leaves behind depends on when it happens: a missing resolver still leaves the new
// key stored, while stores that do not open and profiles that cannot be checked leave the keys as
// they were.
TEST_F(PrekeyRotation, FailuresKeepOrRefuseTheNewKeyAsTheyShould) {
  // No hosted resolver: the key is rotated and kept, nothing published.
  auto dana = make_state("dana", "/d", Value("   "));
  publish("dana", "/d", nullptr);
  // This mark in the node's log also serves the second search further down, which covers the
  // attempts of dana, bob and erin together.
  const std::size_t before = log_size();
  const auto a = run(dana, "chat_rotate_prekey", {{"name", "dana"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(
      a.json,
      R"({"kind":"config","message":"Set a hosted resolver under Settings → Public profiles first, so the new key can be published."})");
  // dana had no prekey before, so finding one shows that the key was stored although the command
  // answered with an error.
  EXPECT_TRUE(dana->chat_keys().prekeys.contains("dana"));
  for (const Value& call : calls_since(before)) EXPECT_NE(call[0], "vumo_publish");

  // A store that does not open, and a state without its vault key: refused before publishing.
  const std::string damaged = "not a sealed vault";
  ASSERT_TRUE(app::write_via_tmp(bob_->chat_keys_path(), damaged));
  const Value bob_doc = published("bob");
  const auto broken = run(bob_, "chat_rotate_prekey", {{"name", "bob"}});
  EXPECT_FALSE(broken.ok);
  EXPECT_NE(broken.json.find(R"("kind":"internal")"), std::string::npos) << broken.json;
  EXPECT_EQ(read_bytes(bob_->chat_keys_path()), damaged);
  auto keyless = make_state("erin", "/e", Value(), false);
  publish("erin", "/e", nullptr);
  EXPECT_EQ(
      run(keyless, "chat_rotate_prekey", {{"name", "erin"}}).json,
      R"({"kind":"internal","message":"Vumo is still waiting for access to your keychain; try again in a moment."})");
  for (const Value& call : calls_since(before)) EXPECT_NE(call[0], "vumo_publish");
  // Mining first would bring out a publish that was only pending, so the unchanged document below
  // means that none was made.
  control("fake_mine", Value::array());
  EXPECT_EQ(published("bob"), bob_doc);

  // A profile that exists but cannot be checked: nothing changes.
  control(
      "fake_name",
      {{"name", "alice"},
       {"record", {{"commitment", std::string(64, 'a')}, {"signing_pubkey", new_key("/a", "get_new_verifying_key")}}},
       {"path", "/a"}});
  // No fake_doc call returned this commitment of 64 letters, so the record points at a profile
  // that cannot be fetched. The full set of keys is kept for comparison, retired pairs and
  // sessions included.
  const auto keys = alice_->chat_keys();
  const auto unverified = run(alice_, "chat_rotate_prekey", {{"name", "alice"}});
  EXPECT_FALSE(unverified.ok);
  EXPECT_EQ(alice_->chat_keys(), keys);

  // A name that is not registered: nothing changes either.
  EXPECT_FALSE(run(alice_, "chat_rotate_prekey", {{"name", "nobody"}}).ok);
  EXPECT_FALSE(alice_->chat_keys().prekeys.contains("nobody"));
}

}  // namespace

namespace {

TEST(PaymailMemo, EveryByteAsTwoLowerCaseDigitsUpToTheLimit) {
  EXPECT_EQ(app::paymail_memo("-----BEGIN").value(), "2d2d2d2d2d424547494e");
  EXPECT_EQ(app::paymail_memo("").value(), "");
  // The length is given because the text begins with a zero byte, where a plain C string would
  // end. The byte ff must give two digits even where char is signed.
  EXPECT_EQ(app::paymail_memo(std::string("\x00\xff\x0a", 3)).value(), "00ff0a");
  const std::string limit(4096, 'z');
  // The limit counts the bytes of the message, not the digits: 4096 bytes pass and become 8192
  // digits, and one byte more is refused.
  EXPECT_EQ(app::paymail_memo(limit).value().size(), 8192u);
  auto over = app::paymail_memo(limit + "z");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().display(), "that message is too long for a payment memo (4097 bytes; the limit is 4096)");
}

}  // namespace
