// Chat messages between two real states over the fake node as a process: sealing with ratchet
// sessions toward prekeys published in profile documents, the node's encryption when none is
// published, opening with the trust verdicts and device notes, and filing into the history with
// the blocked and stranger checks and saved attachments.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "fake_node_fixture.hpp"
#include "test_support.hpp"
#include "vumo/app/chat/chat_messages.hpp"
#include "vumo/app/dispatch/command_names.hpp"
#include "vumo/app/dispatch/dispatcher.hpp"
#include "vumo/app/routines.hpp"
#include "vumo/app/workbench/workbench.hpp"
#include "vumo/core/address_book.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/armor.hpp"
#include "vumo/core/file_container.hpp"
#include "vumo/core/ratchet.hpp"
#include "vumo/rpc/methods.hpp"

namespace {

using namespace vumo;
using core::Value;
namespace fs = std::filesystem;

// A missing file reads as empty text, so a history journal that has not been written yet simply
// adds nothing to a comparison.
std::string message_file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Three states with a wallet each on one fake node. Tests either seal through the product or build
// blocks by hand, then open them as another state and look at the verdict, the device note and the
// stored session.
class ChatMessages : public rpc::test_fixture::FakeNodeTest {
 protected:
  // The public keys a name was last given by publish(), as hex text from the wallet.
  struct Keys {
    std::string signing, encryption;
  };

  // States come first, then prekeys, then profiles, since the documents contain the public halves
  // of the prekeys.
  void SetUp() override {
    FakeNodeTest::SetUp();
    alice_ = make_state("alice", "/a");
    bob_ = make_state("bob", "/b");
    mallory_ = make_state("mallory", "/m");
    // alice's devices are E1 and E2; bob publishes a prekey and a second own name.
    alice_prekey_ = add_prekey(*alice_, "alice");
    // One pair serves both of bob's names: it is stored under `bob`, and the profiles of bob and
    // bob2 publish the same public half.
    bob_prekey_ = add_prekey(*bob_, "bob");
    publish("alice", "/a", Value{{"chat", {{"prekey", core::hex32(alice_prekey_)}, {"endpoints", {kE1, kE2}}}}});
    publish("bob", "/b", Value{{"chat", {{"prekey", core::hex32(bob_prekey_)}}}});
    publish("bob2", "/b", Value{{"chat", {{"prekey", core::hex32(bob_prekey_)}}}});
    // publish() only tells the node about the name. The state has to be told separately that bob2
    // is also one of its own.
    EXPECT_TRUE(app::remember_own_name(*bob_, "bob2"));
    // The chat member is there but empty: mallory lists neither a prekey nor a device, which the
    // device notes below depend on.
    publish("mallory", "/m", Value{{"chat", Value::object()}});
  }

  // Ids in the form in which a profile lists its devices. E1 is the source that open() and
  // receive() assume unless a test names another.
  static constexpr const char* kE1 = "1111111111111111111111111111111111111111111111111111111111111111";
  static constexpr const char* kE2 = "2222222222222222222222222222222222222222222222222222222222222222";

  // The secret half stays in the wallet at `path`, so only that wallet can sign or decrypt for the
  // name the key is published under.
  static std::string new_key(const std::string& path, const char* method) {
    return rpc::call_value(*client_at(url(path)), method, Value::array()).value().get<std::string>();
  }
  // A registered name held by the wallet at `path` whose profile document is `document`.
  // A null document: no profile.
  Keys publish(const std::string& name, const std::string& path, const Value& document) {
    // New keys on every call, so publishing a name a second time makes signatures from before it
    // out of date.
    Keys k{new_key(path, "get_new_verifying_key"), new_key(path, "get_new_encryption_key")};
    Value record{{"signing_pubkey", k.signing}, {"encryption_pubkey", k.encryption}};
    if (!document.is_null()) record["commitment"] = control("fake_doc", {{"document", document}}).get<std::string>();
    control("fake_name", {{"name", name}, {"record", record}, {"path", path}});
    // The helpers that encrypt to a name read its key from here. A record changed directly through
    // fake_name does not update this map.
    keys_[name] = k;
    return k;
  }

  // Each state gets its own directories, wallet and client, while the vault key and the resolver
  // are the same for all of them.
  std::shared_ptr<app::AppState> make_state(const std::string& own, const std::string& path) {
    const fs::path root = dir_ / own, config = root / "config", data = root / "data";
    fs::create_directories(config);
    fs::create_directories(data);
    // The state receives only the directories, so its node and resolver must stand in this file
    // before it is constructed.
    std::ofstream(config / "settings.json")
        << Value{{"node", {{"url", url(path)}, {"timeout_secs", 5}}},
                 {"profiles", {{"resolver_url", url("/")}, {"allow_private", true}}}}
               .dump();
    auto s = std::make_shared<app::AppState>(config, data, nullptr, "vumo-test", app::NodeSecret{}, key_, true);
    EXPECT_TRUE(app::remember_own_name(*s, own));
    clients_[s.get()] = client_at(url(path));
    return s;
  }
  // Puts the pair straight into the key store and publishes nothing; the caller has to place the
  // returned public half in a profile.
  core::Key32 add_prekey(app::AppState& s, const std::string& own) {
    const core::KeyPair pair = core::keypair_generate();
    EXPECT_TRUE(s.update_chat_keys([&](core::ChatKeys& k) { k.prekeys[own] = pair; }));
    return pair.public_key;
  }
  rpc::RpcClientRef client(app::AppState& s) { return clients_.at(&s); }

  // The whole result is returned because its `sealed` flag tells a ratchet message from one the
  // node encrypted. On success the sender's stored session may have moved on by one message.
  app::SealedText seal(app::AppState& s, const std::string& from, const std::string& to, const std::string& text) {
    auto sealed = app::seal_for_peer(s, client(s), from, to, text);
    EXPECT_TRUE(sealed.has_value()) << (sealed ? "" : sealed.error().message);
    return sealed ? *sealed : app::SealedText{};
  }
  // Goes straight to opening, past the blocked and stranger checks that receive_envelopes makes.
  // The source decides whether a device note can arise.
  Result<core::Opened, std::string> open(app::AppState& s, const std::string& from, const std::string& armored,
                                         const std::string& source = kE1) {
    return app::open_incoming_message(s, client(s), app::Envelope{from, armored, 1, std::nullopt}, source);
  }
  // A sealed block made by hand: `signer` signs through its wallet, the session encrypts under the
  // label of `label_from` to `label_to`; the advanced session is handed back through `session`.
  std::string hand_sealed(core::Session& session, app::AppState& signer_state, const std::string& signer,
                          const std::string& label_from, const std::string& label_to, const std::string& text) {
    // The text is signed first and the armored signature is what gets encrypted, so the signer is
    // only known once the block has been opened.
    auto note = app::sign_text(*client(signer_state), signer, text);
    EXPECT_TRUE(note.has_value());
    // The label of both names goes into the encryption beside the text. It can differ from the
    // signer, which is how a block signed by mallory can run under the label from alice to bob.
    auto sent = core::ratchet_encrypt_copy(session, core::as_bytes(note->armored),
                                           core::as_bytes(core::conversation_label(label_from, label_to)));
    EXPECT_TRUE(sent.has_value());
    // The encryption works on a copy, so the advanced session must be stored back; otherwise the
    // next call would use the same message number and key again.
    session = sent->session;
    core::SealedBlock b{label_to, core::hex32(sent->header.ratchet), sent->header.pn, sent->header.n, {}, {},
                        core::base64_encode(sent->ciphertext)};
    // The ephemeral key and the prekey stay empty unless the header has them, as it does while a
    // session is being started.
    if (sent->header.ephemeral) b.ephemeral = core::hex32(*sent->header.ephemeral);
    if (sent->header.prekey) b.prekey = core::hex32(*sent->header.prekey);
    return core::armor_sealed_message(b);
  }
  // An ENCRYPTED block to `to` whose plaintext is given as is.
  std::string encrypted_to(const std::string& to, const std::string& plaintext) {
    // alice's wallet does the encrypting whoever the sender is meant to be. Only the recipient's
    // public key matters here, and the sender shows in the signature inside.
    auto c = rpc::encrypt_msg(*client(*alice_), keys_.at(to).encryption, plaintext);
    EXPECT_TRUE(c.has_value());
    return core::armor_encrypted_message({to, keys_.at(to).encryption, c ? *c : std::string()});
  }
  // The wallet behind `s` must hold the signing key of `name`; otherwise the failure is reported
  // and empty text is returned.
  std::string signed_by(app::AppState& s, const std::string& name, const std::string& text) {
    auto note = app::sign_text(*client(s), name, text);
    EXPECT_TRUE(note.has_value()) << name;
    return note ? note->armored : std::string();
  }
  // Returns a copy, so a test can keep it to compare with later, or advance it by hand, without
  // touching the stored session.
  std::optional<core::Session> session_of(app::AppState& s, const std::string& peer) {
    auto keys = s.chat_keys();
    auto it = keys.sessions.find(peer);
    if (it == keys.sessions.end()) return std::nullopt;
    return it->second;
  }

  // Comes before the states so that it is destroyed after them, while their files are still in
  // place.
  test::TempDir dir_;
  app::VaultKey key_{1, 2, 3};
  std::map<std::string, Keys> keys_;
  std::map<app::AppState*, rpc::RpcClientRef> clients_;
  std::shared_ptr<app::AppState> alice_, bob_, mallory_;
  core::Key32 alice_prekey_{}, bob_prekey_{};
};

// Only the id, the direction and the text are filled in. The direction is what the stranger checks
// look at.
core::Message note_message(std::string id, bool from_me, std::string text) {
  core::Message m;
  m.id = std::move(id);
  m.from_me = from_me;
  m.text = std::move(text);
  return m;
}

// Another kind of block is reported and answered with an empty one, so the caller never
// dereferences a null pointer.
core::SealedBlock message_sealed_block(const std::string& armored) {
  auto parsed = core::armor_parse(armored);
  EXPECT_TRUE(parsed.has_value());
  const auto* b = parsed ? std::get_if<core::SealedBlock>(&*parsed) : nullptr;
  EXPECT_NE(b, nullptr) << armored;
  return b ? *b : core::SealedBlock{};
}

// One session followed through its life: alice starts it from bob's prekey, bob answers on it,
// alice sends three more that arrive out of order, and a last block uses it for bob's other name.
TEST_F(ChatMessages, SessionStartsFromPrekeyContinuesBothWaysAndTakesMessagesOutOfOrder) {
  const app::SealedText first = seal(*alice_, "alice", "bob", "hello bob");
  ASSERT_TRUE(first.sealed);
  // bob has no session yet, so this block must carry both the prekey it was made for and alice's
  // ephemeral key. From these he derives the same secret.
  const core::SealedBlock b = message_sealed_block(first.armored);
  EXPECT_EQ(b.to, "bob");
  EXPECT_EQ(b.prekey, core::hex32(bob_prekey_));
  EXPECT_TRUE(b.ephemeral.has_value());
  // The sender stores the session on sealing, before bob has seen anything, so a second message
  // would continue it.
  EXPECT_TRUE(session_of(*alice_, "bob").has_value());

  auto opened = open(*bob_, "alice", first.armored);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->name, "alice");
  EXPECT_EQ(opened->text, "hello bob");
  EXPECT_EQ(opened->recipient, "bob");
  // Verified takes a matching signature with the key alice publishes now, and a signer who is also
  // the sender on the envelope.
  EXPECT_TRUE(opened->trust.is_verified()) << opened->trust.reason;
  EXPECT_TRUE(opened->sealed);
  EXPECT_EQ(opened->note, std::nullopt);  // E1 is listed
  ASSERT_TRUE(session_of(*bob_, "alice").has_value());

  // bob answers on the session he accepted: no prekey lines, and alice opens it.
  const app::SealedText reply = seal(*bob_, "bob", "alice", "hi alice");
  ASSERT_TRUE(reply.sealed);
  EXPECT_FALSE(message_sealed_block(reply.armored).prekey.has_value());
  EXPECT_FALSE(message_sealed_block(reply.armored).ephemeral.has_value());
  auto back = open(*alice_, "bob", reply.armored, "hub:http://h");
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->text, "hi alice");
  EXPECT_TRUE(back->trust.is_verified());
  EXPECT_EQ(back->note, std::nullopt);  // mail: a hub is no device of bob's

  // Three more from alice, taken 2, 0, 1.
  std::vector<std::string> blocks;
  // All three are sealed before any is opened, so they lie on one sending chain and their numbers
  // rise by one.
  for (int i = 0; i < 3; ++i) blocks.push_back(seal(*alice_, "alice", "bob", "number " + std::to_string(i)).armored);
  EXPECT_EQ(message_sealed_block(blocks[1]).n, message_sealed_block(blocks[0]).n + 1);
  // Taking number 2 first makes bob step over 0 and 1 and keep their message keys; the two later
  // rounds open only because those keys were kept.
  for (int i : {2, 0, 1}) {
    auto o = open(*bob_, "alice", blocks[i]);
    ASSERT_TRUE(o.has_value()) << i << ": " << o.error();
    EXPECT_EQ(o->text, "number " + std::to_string(i));
    EXPECT_TRUE(o->trust.is_verified());
  }

  // The stored session with alice opens a block addressed to bob's second own name.
  core::Session alice_side = *session_of(*alice_, "bob");
  // alice_side is a copy, so alice's stored session does not learn that a message was sent on it.
  const std::string to_second = hand_sealed(alice_side, *alice_, "alice", "alice", "bob2", "to the other name");
  auto second = open(*bob_, "alice", to_second);
  ASSERT_TRUE(second.has_value()) << second.error();
  // The recipient comes from the name the block is addressed to, not from the name the session
  // began with.
  EXPECT_EQ(second->recipient, "bob2");
  EXPECT_EQ(second->text, "to the other name");
}

TEST_F(ChatMessages, FirstMessageTowardRetiredPrekeyStillOpens) {
  auto carl = make_state("carl", "/c");
  publish("carl", "/c", Value{{"chat", {{"endpoints", Value::array({kE1})}}}});
  // Sealed before the rotation, so the block names the pair that bob is about to replace.
  const app::SealedText early = seal(*carl, "carl", "bob", "before the rotation");
  ASSERT_TRUE(early.sealed);
  ASSERT_TRUE(bob_->update_chat_keys([](core::ChatKeys& k) {
    // The old pair must be put at the front of the list before the next line overwrites it; the
    // other way round, the new pair would be retired and the old one lost.
    k.retired.insert(k.retired.begin(), {"bob", k.prekeys.at("bob")});
    k.prekeys["bob"] = core::keypair_generate();
  }));
  // bob has no session with carl and his current prekey does not match, so only the retired pair
  // can open this. The recipient is still the name that pair was kept for.
  auto opened = open(*bob_, "carl", early.armored);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->text, "before the rotation");
  EXPECT_EQ(opened->recipient, "bob");
  EXPECT_TRUE(session_of(*bob_, "carl").has_value());
}

// Each unusable form of a prekey must lead to the node's encryption instead of an error, without
// leaving a session behind.
TEST_F(ChatMessages, WithoutUsablePrekeyTheNodeEncryptsAndNoSessionIsKept) {
  const std::string hex = core::hex32(bob_prekey_);
  struct Case {
    std::string name;
    Value document;
    bool sealed;
  };
  // erin's key has 63 digits. fred's has 64 characters, but `g` is no hex digit. hank's is whole
  // with blanks around it, which are trimmed, so his is the one case that gets a session.
  const std::vector<Case> cases = {
      {"dave", nullptr, false},
      {"erin", Value{{"chat", {{"prekey", hex.substr(1)}}}}, false},
      {"fred", Value{{"chat", {{"prekey", "g" + hex.substr(1)}}}}, false},
      {"gina", Value{{"chat", Value::object()}}, false},
      {"hank", Value{{"chat", {{"prekey", " \t" + hex + "\n "}}}}, true},
  };
  for (const auto& c : cases) {
    const Keys k = publish(c.name, "/b", c.document);
    // Taken anew in each round, because the round for hank does write a session into this file.
    const std::string before = message_file_bytes(alice_->chat_keys_path());
    const app::SealedText s = seal(*alice_, "alice", c.name, "hi " + c.name);
    EXPECT_EQ(s.sealed, c.sealed) << c.name;
    if (c.sealed) {
      EXPECT_TRUE(session_of(*alice_, c.name).has_value()) << c.name;
      continue;
    }
    auto parsed = core::armor_parse(s.armored);
    ASSERT_TRUE(parsed.has_value()) << c.name;
    const auto* e = std::get_if<core::EncryptedBlock>(&*parsed);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->to, c.name);
    // The block names the encryption key registered for the recipient, which is the key the node
    // encrypted to.
    EXPECT_EQ(e->key, k.encryption);
    EXPECT_EQ(message_file_bytes(alice_->chat_keys_path()), before) << c.name;
  }
  // bob opens the fallback as a signed ENCRYPTED message.
  publish("ivan", "/b", nullptr);
  // ivan belongs to bob's wallet without being among the names remembered in bob's state, and the
  // message still opens. E2 is in alice's list, hence no note.
  auto opened = open(*bob_, "alice", seal(*alice_, "alice", "ivan", "through the node").armored, kE2);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->text, "through the node");
  EXPECT_EQ(opened->recipient, "ivan");
  EXPECT_TRUE(opened->trust.is_verified());
  EXPECT_FALSE(opened->sealed);
  EXPECT_EQ(opened->note, std::nullopt);

  // Blank text is refused on both ways, and the words show which one was taken: dave has no
  // prekey, so encrypting complains, while for bob signing comes first.
  auto blank = app::seal_for_peer(*alice_, client(*alice_), "alice", "dave", " \t\n ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "There is nothing to encrypt.");
  EXPECT_EQ(blank.error().kind, app::CommandErrorKind::InvalidInput);
  auto blank_sealed = app::seal_for_peer(*alice_, client(*alice_), "alice", "bob", " \t\n ");
  ASSERT_FALSE(blank_sealed);
  EXPECT_EQ(blank_sealed.error().message, "There is nothing to sign.");
}

// Who sent a message and which device it came from are judged separately. The table pairs a
// plaintext and a source with the expected name, reason and note.
TEST_F(ChatMessages, VerdictsAndDeviceNotes) {
  auto carol = make_state("carol", "/c");
  publish("carol", "/c", nullptr);
  // carol has to sign while her name is still registered. Forgetting it afterwards leaves a
  // correct signature with no name to check it against.
  const std::string by_carol = signed_by(*carol, "carol", "from carol");
  control("fake_forget_name", {{"name", "carol"}});
  // Made now but opened only at the end, after alice's published signing key has changed.
  const std::string by_alice_old = signed_by(*alice_, "alice", "old key");
  std::string tampered = signed_by(*alice_, "alice", "original words");
  // Both words have eight letters, so the signature and the shape of the block stay as they were
  // and only the signed text differs.
  tampered.replace(tampered.find("original"), 8, "modified");
  // Only the line naming the signer is taken out and the signature stays, so nobody is claimed who
  // could be checked.
  const std::string unclaimed = [&] {
    auto parsed = core::armor_parse(signed_by(*alice_, "alice", "no name on it"));
    auto block = std::get<core::SignedBlock>(*parsed);
    block.signer.reset();
    return core::armor_signed_message(block);
  }();

  // `reason` stands for the verdict as well: it is empty exactly when the message should be
  // verified. `label` only serves the failure texts.
  struct Case {
    std::string label, envelope_from, plaintext, source;
    std::string name, reason;  // reason empty: verified
    std::optional<std::string> note;
  };
  // An unsigned message keeps the envelope's name, while a signed one takes the signer's, even if
  // it arrived as someone else; the note then follows the signer's profile too. Bad signatures
  // from unlisted devices get both a reason and a note.
  std::vector<Case> cases = {
      {"unsigned", "alice", "plain words", kE1, "alice", "it isn't signed, so there's no proof of who sent it",
       std::nullopt},
      {"signed by another", "alice", signed_by(*mallory_, "mallory", "hi"), kE1, "mallory",
       "it is signed by mallory, but arrived as alice", "mallory doesn't publish a chat endpoint"},
      {"second endpoint", "alice", signed_by(*alice_, "alice", "hi"), kE2, "alice", "", std::nullopt},
      {"unlisted endpoint", "alice", signed_by(*alice_, "alice", "hi"), std::string(64, '3'), "alice", "",
       "sent from a device alice doesn't list in their profile"},
      // A hub is no device: mail gets no note, whatever the profile lists.
      {"from a hub", "alice", signed_by(*alice_, "alice", "hi"), "hub:http://127.0.0.1:1/", "alice", "", std::nullopt},
      {"from a hub, no endpoint published", "alice", signed_by(*mallory_, "mallory", "hi"), "hub:http://127.0.0.1:1/",
       "mallory", "it is signed by mallory, but arrived as alice", std::nullopt},
      {"unregistered signer", "alice", by_carol, kE1, "carol", "no BitName called `carol` is registered",
       std::nullopt},
      {"tampered", "alice", tampered, kE1, "alice", "the signature doesn't match the message", std::nullopt},
      {"tampered, unlisted endpoint", "alice", tampered, std::string(64, '3'), "alice",
       "the signature doesn't match the message", "sent from a device alice doesn't list in their profile"},
      {"no signer named", "alice", unclaimed, kE1, "alice", "it doesn't say who signed it", std::nullopt},
  };
  for (auto& c : cases) {
    auto o = open(*bob_, c.envelope_from, encrypted_to("bob", c.plaintext), c.source);
    ASSERT_TRUE(o.has_value()) << c.label << ": " << o.error();
    EXPECT_EQ(o->name, c.name) << c.label;
    EXPECT_EQ(o->trust.is_verified(), c.reason.empty()) << c.label;
    EXPECT_EQ(o->trust.reason, c.reason) << c.label;
    EXPECT_EQ(o->recipient, "bob") << c.label;
    EXPECT_EQ(o->note, c.note) << c.label;
    EXPECT_FALSE(o->sealed) << c.label;
  }
  // The key alice published when she signed is no longer hers.
  control("fake_name", {{"name", "alice"}, {"record", {{"signing_pubkey", new_key("/a", "get_new_verifying_key")}}}});
  // The signature still matches its words, so the reason must speak of the key alice publishes now
  // and not of a changed message.
  auto o = open(*bob_, "alice", encrypted_to("bob", by_alice_old));
  ASSERT_TRUE(o.has_value()) << o.error();
  EXPECT_EQ(o->trust.reason, "it isn't signed with the key alice publishes now");
}

// Opening works out a new session state each time, and it may be stored only when the message
// proves to be the peer's. Three blocks that must not count are tried against one saved copy of
// the session and its file.
TEST_F(ChatMessages, FailedOrForeignBlocksLeaveTheStoredSessionAsItWas) {
  const std::string first = seal(*alice_, "alice", "bob", "start").armored;
  ASSERT_TRUE(open(*bob_, "alice", first));
  // Both the file and the session in memory are kept, since a failed attempt could change either
  // one.
  const std::string file_before = message_file_bytes(bob_->chat_keys_path());
  const core::Session before = *session_of(*bob_, "alice");

  // A continuing block whose body was altered.
  std::string garbage = seal(*alice_, "alice", "bob", "lost").armored;
  // The header stays as alice made it, so bob gets as far as decrypting with her session and fails
  // there. A session stored at that point would have moved past a message nobody read.
  core::SealedBlock g = message_sealed_block(garbage);
  g.ciphertext = core::base64_encode(core::as_bytes(std::string(64, 'x')));
  auto failed = open(*bob_, "alice", core::armor_sealed_message(g));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), core::RatchetError::undecryptable().display());

  // A new session from bob's prekey, signed by mallory, sent as alice: filed under mallory.
  core::Session fresh = *core::session_start(bob_prekey_);
  const std::string foreign = hand_sealed(fresh, *mallory_, "mallory", "alice", "bob", "it is me, alice");
  auto foreign_opened = open(*bob_, "alice", foreign);
  ASSERT_TRUE(foreign_opened.has_value()) << foreign_opened.error();
  EXPECT_EQ(foreign_opened->name, "mallory");
  EXPECT_EQ(foreign_opened->trust.reason, "it is signed by mallory, but arrived as alice");

  // The first block again.
  auto replay = open(*bob_, "alice", first);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error(), core::RatchetError::already_read().display());

  EXPECT_EQ(*session_of(*bob_, "alice"), before);
  EXPECT_EQ(message_file_bytes(bob_->chat_keys_path()), file_before);
  // alice's number also counted the block whose copy was altered, so bob has to step over that one
  // message to read this.
  auto next = open(*bob_, "alice", seal(*alice_, "alice", "bob", "still here").armored);
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_TRUE(next->trust.is_verified());
  EXPECT_EQ(next->text, "still here");

  // No session and a prekey not held here.
  core::Session stray = *core::session_start(core::keypair_generate().public_key);
  auto unknown = open(*bob_, "mallory", hand_sealed(stray, *mallory_, "mallory", "mallory", "bob", "?"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), app::kKeyNotHeldText);
  EXPECT_FALSE(session_of(*bob_, "mallory").has_value());
}

// Once the ratchet has turned, the numbers on the current chain no longer cover the first message.
// Its copy has to be recognised all the same, or it would replace the live session with an old
// one.
TEST_F(ChatMessages, AFirstMessageCopiedAfterTheRatchetTurnedStartsNothing) {
  const std::string first = seal(*alice_, "alice", "bob", "start").armored;
  ASSERT_TRUE(open(*bob_, "alice", first));
  // bob answers, alice reads it and writes on her new chain: bob's session has left the first one.
  ASSERT_TRUE(open(*alice_, "bob", seal(*bob_, "bob", "alice", "hello back").armored));
  // alice read bob's answer before writing this, so it comes on a new ratchet key and moves bob's
  // receiving side off the chain that the first message used.
  ASSERT_TRUE(open(*bob_, "alice", seal(*alice_, "alice", "bob", "turned").armored));

  const core::Session turned = *session_of(*bob_, "alice");
  const std::string file_turned = message_file_bytes(bob_->chat_keys_path());
  auto replay = open(*bob_, "alice", first);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error(), core::RatchetError::already_read().display());
  EXPECT_EQ(*session_of(*bob_, "alice"), turned);
  EXPECT_EQ(message_file_bytes(bob_->chat_keys_path()), file_turned);

  // alice lost her keys and starts over: a new start is taken, and neither start's copy is.
  core::Session fresh = *core::session_start(bob_prekey_);
  // A fresh start toward the same prekey, signed by alice herself under her own label, so unlike
  // the copied block it is a true restart and replaces the stored session.
  const std::string restart = hand_sealed(fresh, *alice_, "alice", "alice", "bob", "new phone");
  auto restarted = open(*bob_, "alice", restart);
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  EXPECT_EQ(restarted->text, "new phone");
  EXPECT_TRUE(restarted->trust.is_verified());
  const core::Session started = *session_of(*bob_, "alice");
  // The old session is gone, yet the loop below expects the start that made it to be remembered.
  EXPECT_NE(started, turned);
  // `first` began the session that was just replaced and `restart` the one in use now; neither may
  // open a second time.
  for (const std::string* copy : {&first, &restart}) {
    auto again = open(*bob_, "alice", *copy);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), core::RatchetError::already_read().display());
  }
  EXPECT_EQ(*session_of(*bob_, "alice"), started);
}

// alice publishes a prekey, so sealing needs the key store. It has to fail there and leave the
// file alone instead of beginning a new set of keys over it.
TEST_F(ChatMessages, ChatKeysThatDoNotOpenAreKeptAndSealingFails) {
  std::ofstream(bob_->chat_keys_path(), std::ios::trunc) << "not a vault";
  auto sealed = app::seal_for_peer(*bob_, client(*bob_), "bob", "alice", "hi");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().kind, app::CommandErrorKind::Internal);
  EXPECT_EQ(message_file_bytes(bob_->chat_keys_path()), "not a vault");
}

// ---- filing into the history ----

class ChatReceiving : public ChatMessages {
 protected:
  // An ENCRYPTED message to bob signed by `signer`, as `from` sends it.
  app::Envelope envelope(app::AppState& s, const std::string& signer, const std::string& text,
                         std::optional<std::string> attachment = std::nullopt) {
    // The signer is also the sender on the envelope, so these messages come out as verified. The
    // time rises with each call, which gives even equal texts different ids.
    return app::Envelope{signer, encrypted_to("bob", signed_by(s, signer, text)), ++sent_at_, std::move(attachment)};
  }
  // Builds the file as a sender would: a header with the name, the contents encrypted to bob, then
  // base64. The name goes in as given, so a test can pass a path.
  std::string attachment(const std::string& file_name, const std::string& contents) {
    // The container code calls back for the one step that needs a wallet. Any RPC failure is
    // turned into the error type it expects.
    const core::EncryptMsg encrypt = [&](std::string_view key, std::string_view message) -> Result<std::string, core::NotepadError> {
      auto c = rpc::encrypt_msg(*client(*alice_), key, message);
      if (!c) return Unexpected(core::NotepadError::other("encrypt"));
      return *c;
    };
    auto bytes = core::make_encrypted_file(core::file_inner_header(core::as_bytes(contents), file_name),
                                           core::as_bytes(contents), "bob", keys_.at("bob").encryption, encrypt);
    EXPECT_TRUE(bytes.has_value());
    return core::base64_encode(*bytes);
  }
  // Runs the full way through the blocked and stranger checks into bob's history. No name in the
  // answer means that the message was dropped.
  std::optional<std::string> receive(const app::Envelope& e, const std::string& source = kE1) {
    return app::receive_envelopes(*bob_, e, source).sender;
  }
  // The messages are copied out before the snapshot `h` goes away, since `m` may only point into
  // it.
  std::vector<core::Message> messages(const std::string& peer) {
    const core::History h = bob_->history_snapshot();
    auto m = core::conversation_messages(h, peer);
    return {m.begin(), m.end()};
  }
  // bob's keys are sent along with the price, so messages encrypted to the key in keys_ still open
  // afterwards.
  void set_bob_price(std::uint64_t sats) {
    control("fake_name", {{"name", "bob"},
                          {"record", {{"signing_pubkey", keys_.at("bob").signing},
                                      {"encryption_pubkey", keys_.at("bob").encryption},
                                      {"paymail_fee_sats", sats}}}});
  }
  std::uint64_t sent_at_ = 1'700'000'000'000;
};

// A refused message must leave neither a conversation nor a saved file, so the two refused at the
// start carry attachments.
TEST_F(ChatReceiving, BlockedAndUnpaidStrangersLeaveNoTrace) {
  // Blocked with blanks around the name on purpose: the entry must still match the sender
  // `mallory`.
  ASSERT_TRUE(bob_->update_contacts([](core::AddressBook& b) { core::address_book_block(b, " mallory "); }));
  EXPECT_EQ(receive(envelope(*mallory_, "mallory", "blocked", attachment("a.txt", "x"))), std::nullopt);
  EXPECT_TRUE(messages("mallory").empty());

  // One satoshi is enough to make strangers pay. bob has neither saved alice as a contact nor
  // written to her.
  set_bob_price(1);
  EXPECT_EQ(receive(envelope(*alice_, "alice", "unpaid", attachment("a.txt", "x"))), std::nullopt);
  EXPECT_TRUE(messages("alice").empty());
  // The directory was never made, so the sender is checked before any attachment is written, for
  // both refused messages.
  EXPECT_FALSE(fs::exists(bob_->attachments_dir()));

  // "once" lets one message through and is used up; "always" stays.
  ASSERT_TRUE(bob_->update_contacts([](core::AddressBook& b) { core::address_book_allow(b, "alice", core::AllowMode::Once); }));
  EXPECT_EQ(receive(envelope(*alice_, "alice", "allowed once")), "alice");
  // The permission went with the message before, so alice is an unpaid stranger again.
  EXPECT_EQ(receive(envelope(*alice_, "alice", "again")), std::nullopt);
  ASSERT_TRUE(bob_->update_contacts([](core::AddressBook& b) { core::address_book_allow(b, "alice", core::AllowMode::Always); }));
  EXPECT_EQ(receive(envelope(*alice_, "alice", "always 1")), "alice");
  EXPECT_EQ(receive(envelope(*alice_, "alice", "always 2")), "alice");
  // Three were filed: the one allowed once and the two after `Always`. The unpaid one and `again`
  // are not added later.
  EXPECT_EQ(messages("alice").size(), 3u);

  // A message from the user to carl makes carl no stranger.
  auto carl = make_state("carl", "/c");
  publish("carl", "/c", nullptr);
  EXPECT_EQ(receive(envelope(*carl, "carl", "first")), std::nullopt);
  // The record is marked as from the user, which is what turns the same sender from refused to
  // accepted.
  bob_->update_history([](core::History& h) { core::history_record(h, "carl", note_message("x-1", true, "hi carl")); });
  EXPECT_EQ(receive(envelope(*carl, "carl", "now")), "carl");

  // Price 0, and a price that cannot be read, let strangers in.
  set_bob_price(0);
  // A price of 0 opens the door to strangers only; the block is checked on its own and still holds
  // until it is lifted.
  EXPECT_EQ(receive(envelope(*mallory_, "mallory", "still blocked")), std::nullopt);
  ASSERT_TRUE(bob_->update_contacts([](core::AddressBook& b) { core::address_book_unblock(b, "mallory"); }));
  EXPECT_EQ(receive(envelope(*mallory_, "mallory", "free")), "mallory");
}

TEST_F(ChatReceiving, AttachmentsDuplicatesAndNotes) {
  set_bob_price(0);
  // `file` is both the expected name on disk and part of the expected contents, so each attachment
  // is given the contents of the name it should end up with.
  auto check = [&](const app::Envelope& e, const std::optional<std::string>& file,
                   const std::optional<std::string>& note) {
    ASSERT_EQ(receive(e), "alice");
    const auto m = messages("alice").back();
    if (file) {
      ASSERT_TRUE(m.file.has_value());
      // Files are kept in a directory per sender, and the message stores the full path.
      EXPECT_EQ(fs::path(*m.file), bob_->attachments_dir() / "alice" / *file);
      EXPECT_EQ(message_file_bytes(*m.file), "contents of " + *file);
    } else {
      EXPECT_EQ(m.file, std::nullopt);
    }
    EXPECT_EQ(m.note, note);
  };
  // Only the last part of the sent name may be used: `../../notes.txt` becomes `notes.txt` in
  // alice's directory.
  check(envelope(*alice_, "alice", "escape", attachment("../../notes.txt", "contents of notes.txt")), "notes.txt",
        std::nullopt);
  check(envelope(*alice_, "alice", "one", attachment("report.pdf", "contents of report.pdf")), "report.pdf",
        std::nullopt);
  // The name is taken by the message before, so the new file gets ` (2)` ahead of its extension,
  // and the first one must keep its contents.
  check(envelope(*alice_, "alice", "two", attachment("report.pdf", "contents of report (2).pdf")), "report (2).pdf",
        std::nullopt);
  EXPECT_EQ(message_file_bytes(bob_->attachments_dir() / "alice" / "report.pdf"), "contents of report.pdf");
  // The message itself is still filed; the lost attachment shows only as a note beside the text.
  check(envelope(*alice_, "alice", "bad", "not base64!"), std::nullopt,
        "an attached file could not be opened: the file is damaged: the attachment is damaged");
  check(envelope(*alice_, "alice", "empty", ""), std::nullopt,
        "an attached file could not be opened: this file wasn't encrypted by Vumo");
  EXPECT_FALSE(fs::exists(bob_->data_dir().parent_path() / "notes.txt"));

  // The id is derived from the sending time and the armored text, so handing in the same envelope
  // twice gives the same id. The second call still names the sender but adds nothing.
  const app::Envelope twice = envelope(*alice_, "alice", "twice");
  const std::size_t count = messages("alice").size();
  EXPECT_EQ(receive(twice), "alice");
  EXPECT_EQ(receive(twice), "alice");
  EXPECT_EQ(messages("alice").size(), count + 1);
  EXPECT_EQ(messages("alice").back().id, core::message_id(twice.sent_at_ms, twice.armored));
  // Nobody has opened the thread, so every filed message is unread: five from the checks above and
  // this one make six, and the repeat is not counted.
  EXPECT_EQ(bob_->history_snapshot().conversations.at("alice").unread, count + 1);
}

}  // namespace

namespace {

// ---- the send checks ----

class SendChecks : public ChatReceiving {};

// The checks made before sending only ask questions: they tell whether a peer is blocked, is a
// stranger or wants payment, and leave the lists as they were.
TEST_F(SendChecks, BlockedStrangersAndPayment) {
  ASSERT_TRUE(alice_->update_contacts([](core::AddressBook& b) {
    core::address_book_block(b, " mallory ");
    core::address_book_block(b, "zed");
    core::address_book_allow(b, " carl ", core::AllowMode::Once);
  }));
  // Blanks are ignored when the name is matched on either side, but the message repeats the name
  // just as it was passed in.
  for (const std::string name : {"mallory", "  mallory", "zed", " zed "}) {
    auto r = app::refuse_blocked(*alice_, name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, app::CommandErrorKind::Blocked);
    EXPECT_EQ(r.error().message, "You blocked " + name + ". Unblock them in Contacts to write to them.");
    EXPECT_EQ(r.error().data, std::nullopt);
  }
  EXPECT_TRUE(app::refuse_blocked(*alice_, "bob"));

  // A saved contact counts written exactly so; an allowed name also with blanks around it.
  ASSERT_TRUE(alice_->update_contacts([](core::AddressBook& b) {
    core::address_book_put_contact(b, core::Contact{"dave", "1", std::nullopt, std::nullopt, "", 1});
  }));
  EXPECT_FALSE(app::is_stranger(*alice_, "dave"));
  // Contacts are matched to the letter, so another case or a leading blank makes dave a stranger
  // again.
  EXPECT_TRUE(app::is_stranger(*alice_, "Dave"));
  EXPECT_TRUE(app::is_stranger(*alice_, " dave"));
  EXPECT_FALSE(app::is_stranger(*alice_, "carl"));
  EXPECT_FALSE(app::is_stranger(*alice_, "  carl "));
  // Asking does not spend the single permission. It is used up when a message is received, as the
  // test on unpaid strangers shows.
  EXPECT_TRUE(core::address_book_is_allowed(alice_->contacts_snapshot(), "carl"));  // not used up
  // Only a message from the user counts.
  alice_->update_history([](core::History& h) {
    // erin has only written to the user while fred was written to, so a conversation alone does
    // not make a peer known.
    core::history_record(h, "erin", note_message("r-1", false, "hi"));
    core::history_record(h, "fred", note_message("s-1", true, "hi"));
  });
  EXPECT_TRUE(app::is_stranger(*alice_, "erin"));
  EXPECT_FALSE(app::is_stranger(*alice_, "fred"));
  EXPECT_TRUE(app::is_stranger(*alice_, "nobody"));

  auto& c = *client(*alice_);
  set_bob_price(1500);
  auto asked = app::require_payment(*alice_, c, "bob");
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().kind, app::CommandErrorKind::PaymentRequired);
  EXPECT_EQ(asked.error().message,
            "bob asks 1500 sats from people they haven't talked to. Send it with the message, and after they reply "
            "you can write for free.");
  ASSERT_TRUE(asked.error().data.has_value());
  // The name and the price come as data too, so a caller can offer the payment without reading
  // them out of the sentence.
  EXPECT_EQ(asked.error().data->dump(), R"({"name":"bob","price_sats":1500})");
  // A message from the user on record makes bob no stranger, and from then on his price of 1500 is
  // no longer asked.
  alice_->update_history([](core::History& h) { core::history_record(h, "bob", note_message("s-2", true, "hi")); });
  EXPECT_TRUE(app::require_payment(*alice_, c, "bob"));
  set_bob_price(0);
  // alice has blocked mallory, yet this check passes: it looks at payment alone, and refusing
  // blocked peers is left to refuse_blocked.
  EXPECT_TRUE(app::require_payment(*alice_, c, "mallory"));
  EXPECT_TRUE(app::require_payment(*alice_, c, "not-registered"));
  control("fake_name", {{"name", "gail"}, {"record", {{"paymail_fee_sats", 9}}}});
  // A single scripted failure hides gail's price from the first check, which lets the message
  // through. The second check reads 9 and refuses, so a failed lookup is not remembered as free.
  script({{"method", "bitname_data"}, {"times", 1}, {"error", {{"code", -32000}, {"message", "down"}}}});
  EXPECT_TRUE(app::require_payment(*alice_, c, "gail"));
  EXPECT_FALSE(app::require_payment(*alice_, c, "gail"));
}

}  // namespace

namespace {

// Runs the chat_open command for bob's state, so the tests see the reply as JSON, exactly as a
// caller gets it.
class ChatOpen : public ChatReceiving {
 protected:
  Value open_thread(const std::string& name) {
    const auto index = app::find_command("chat_open");
    EXPECT_TRUE(index.has_value());
    app::CommandContext context{bob_, nullptr, nullptr, nullptr};
    const app::CommandAnswer a =
        table_.handler(*index)(app::CommandCall{"chat_open", core::json_parse(Value{{"name", name}}.dump()).value(), {}},
                               context);
    EXPECT_TRUE(a.ok) << a.json;
    // The raw text is kept beside the parsed value because the order of the keys is checked on the
    // text.
    last_json_ = a.json;
    return core::json_parse_value(a.json).value();
  }
  std::string last_json_;
  app::CommandTable table_ = app::build_command_table();
};

TEST_F(ChatOpen, ClearsUnreadSavesTheMarkAndSaysHowThePeerIsReached) {
  // alice is a stranger to bob, so without the price of 0 her message would be dropped and there
  // would be no thread to open.
  set_bob_price(0);
  ASSERT_EQ(receive(envelope(*alice_, "alice", "hello")), "alice");
  ASSERT_EQ(bob_->history_snapshot().conversations.at("alice").unread, 1u);
  // The list has a blank entry and a repeated one; both are expected to drop out, leaving two hubs
  // in the order they were given.
  ASSERT_TRUE(bob_->set_chat_settings(app::ChatSettings{{"http://own", "  ", "http://own", "http://two"}, true}));
  // A change may land in the history file or in its journal, so both are read together and a write
  // to either one shows.
  const auto stored_history = [&] {
    return message_file_bytes(bob_->history_path()) + message_file_bytes(bob_->history_journal_path());
  };
  const std::string vault_before = stored_history();

  const Value thread = open_thread("alice");
  EXPECT_EQ(thread["name"], "alice");
  ASSERT_EQ(thread["messages"].size(), 1u);
  EXPECT_EQ(thread["messages"][0]["text"], "hello");
  EXPECT_EQ(thread["endpoints"], Value::array({kE1, kE2}));
  EXPECT_EQ(thread["hubs"], Value::array({"http://own", "http://two"}));
  EXPECT_EQ(thread["contact"], nullptr);
  EXPECT_EQ(thread["unreachable"], nullptr);
  EXPECT_EQ(bob_->history_snapshot().conversations.at("alice").unread, 0u);
  const std::string vault_after = stored_history();
  EXPECT_NE(vault_after, vault_before);
  // The mark is what a new start reads.
  {
    // A second store over the same two files takes nothing from the running state, so it sees the
    // mark only if it was really written.
    app::HistoryStore reread(bob_->history_path(), bob_->history_journal_path());
    auto opened = reread.open(*bob_->current_vault_key());
    ASSERT_TRUE(opened && opened->has_value());
    EXPECT_EQ((*opened)->conversations.at("alice").unread, 0u);
  }
  // Nothing to save with nothing unread, and no conversation is made for a name without one.
  open_thread("alice");
  // Opening a thread that is already read must not write at all, or every look at a conversation
  // would touch the disk.
  EXPECT_EQ(stored_history(), vault_after);
  EXPECT_EQ(open_thread("nobody")["messages"], Value::array());
  EXPECT_FALSE(bob_->history_snapshot().conversations.contains("nobody"));

  // The reply's keys in their order.
  std::size_t at = 0;
  // Each search begins where the key before was found, so a key that comes too early in the text
  // is not found and fails the test.
  for (const char* key : {"\"name\":", "\"messages\":", "\"endpoints\":", "\"hubs\":", "\"contact\":",
                          "\"unreachable\":"}) {
    const std::size_t found = last_json_.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in " << last_json_;
    at = found;
  }

  publish("hubby", "/b", Value{{"chat", {{"hubs", {"http://peer", "http://own"}}}}});
  // The peer's hubs come first, then the user's own, each one once: peer and own, followed by own
  // and two, give peer, own, two.
  EXPECT_EQ(open_thread("hubby")["hubs"], Value::array({"http://peer", "http://own", "http://two"}));
  EXPECT_EQ(open_thread("hubby")["unreachable"], nullptr);
  EXPECT_EQ(open_thread("mallory")["unreachable"], nullptr);  // no hub of its own, but ours

  const Value ghost = open_thread("ghost");
  // An unregistered name stays unreachable even with hubs of one's own. They are still listed, so
  // the two members have to be read separately.
  EXPECT_EQ(ghost["unreachable"], "no BitName called `ghost` is registered");
  EXPECT_EQ(ghost["endpoints"], Value::array());
  EXPECT_EQ(ghost["hubs"], Value::array({"http://own", "http://two"}));

  ASSERT_TRUE(bob_->set_chat_settings(app::ChatSettings{{"http://own"}, false}));
  // With the second setting off, the user's own hub no longer makes up for a peer that publishes
  // nothing. hubby still lists hubs and alice still lists devices, so both can be reached.
  EXPECT_EQ(open_thread("mallory")["unreachable"], "mallory hasn't set up chat: their BitName publishes no endpoint.");
  EXPECT_EQ(open_thread("hubby")["hubs"], Value::array({"http://peer", "http://own"}));
  EXPECT_EQ(open_thread("alice")["unreachable"], nullptr);

  ASSERT_TRUE(bob_->update_contacts([&](core::AddressBook& b) {
    // The contact is saved with the keys alice publishes at this moment, and the reply then
    // carries it where it gave null before.
    core::address_book_put_contact(
        b, core::Contact{"alice", "1", keys_.at("alice").signing, keys_.at("alice").encryption, "", 1});
  }));
  EXPECT_NE(open_thread("alice")["contact"], nullptr);
}

}  // namespace
