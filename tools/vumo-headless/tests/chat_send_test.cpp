// Two vumo-headless installations write to each other through the fake node and small loopback
// hubs: publishing the chat endpoint, direct delivery between their peer-to-peer endpoints, the
// choice of device, and what a sender is told when nothing takes the message.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>

#include "chat_pair.hpp"
#include "vumo/core/endpoint.hpp"

namespace vumo::headless::testing {
namespace {

using core::Value;
namespace fs = std::filesystem;

// The stored files, without the peer-to-peer key that the start-up makes on its own.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // A missing folder gives an empty map instead of an error, so a snapshot can be taken before
  // anything is stored. Folders themselves are not listed: a new empty one leaves two snapshots
  // equal.
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    // The chat key is written at start-up, in the background, through its temporary file.
    if (entry.is_regular_file() && entry.path().stem() != "chat-key")
      out[entry.path().string()] = test::read_file(entry.path());
  return out;
}

// The text is taken by value, so the caller's copy stays as it was. The lambda takes an unsigned
// char because std::toupper is undefined for negative values, which a plain char can hold.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Refusals are compared with this as whole values, so an answer with a further member, such as
// `data`, would not be equal to it.
Value error(const std::string& kind, const std::string& message) { return Value{{"kind", kind}, {"message", message}}; }

// The id is well formed, but its secret key is dropped at once, so no running peer can answer
// under it.
std::string random_endpoint_id() { return core::endpoint_id_text(core::endpoint_public_key(core::new_secret_key())); }

// bob passes through three states in turn: networking off, networking on without a resolver, and
// both in place. Each start reuses his data folder, so what one stage stored, or must not have
// stored, is visible in the next. The publications at the end build on each other as well: the
// prekey of the first has to come back in the second.
TEST_F(ChatPair, PublishingTheEndpointPutsThisDeviceFirstAndKeepsThePrekey) {
  test::SmallHub hub;
  // Before chat networking runs: refused, nothing written.
  start(bob_, {{hub.url()}, true, true, false});
  // Taken after the start, so files written by the start-up itself are in both snapshots and only
  // the refused call could make them differ.
  const auto before = files_below(bob_.data());
  EXPECT_EQ(bob_.call("chat_publish_endpoint", {{"name", "bob"}}).value,
            error("chat_offline", "Peer-to-peer networking hasn't started yet."));
  // With networking off this question is still answered, with a plain false and no error.
  EXPECT_EQ(bob_.call("chat_endpoint_published", {{"name", "bob"}}).value, false);
  EXPECT_EQ(files_below(bob_.data()), before);
  bob_.stop();
  // The networking check comes before the key store is touched. In the next stage the call gets
  // further, and there the same file must exist although the publication is refused too.
  EXPECT_FALSE(fs::exists(bob_.data() / "chat-keys.vault"));

  // No resolver: refused after the prekey was stored.
  start(bob_, {{hub.url()}, true, false, true});
  const std::string e = bob_.endpoint_id();
  // 64 hex digits are the 32 bytes of a public key.
  ASSERT_EQ(e.size(), 64u);
  EXPECT_EQ(bob_.call("chat_publish_endpoint", {{"name", "bob"}}).value,
            error("config", "Set a hosted resolver under Settings → Public profiles first, so people can find your "
                            "endpoint."));
  EXPECT_TRUE(fs::exists(bob_.data() / "chat-keys.vault"));
  ASSERT_TRUE(bob_.call("save_profile_settings", {{"profiles", {{"resolver_url", url("/")}, {"allow_private", true}}}}).ok);

  // Earlier devices follow this one, at most four in all; other members stay.
  publish_document(bob_, {{"bio", "hi"}, {"chat", {{"endpoints", {"A", " B ", "C", "D"}}, {"endpoint", "D"}, {"x", 1}}}});
  const Reply job = publish(bob_);
  ASSERT_TRUE(job.ok) << job.value;
  EXPECT_EQ(job.value["name"], "bob");
  EXPECT_EQ(job.value["stage"], "pending");
  Value doc = profile_of(bob_, "bob");
  EXPECT_EQ(doc["bio"], "hi");
  EXPECT_EQ(doc["chat"]["x"], 1);
  // Worked through: the old list is A, " B ", C, D. This device goes in front, B loses its spaces,
  // and the limit of four leaves room for three old entries, so D falls out even though the old
  // `endpoint` member named it.
  EXPECT_EQ(doc["chat"]["endpoints"], Value::array({e, "A", "B", "C"})) << doc.dump();
  EXPECT_EQ(doc["chat"]["endpoint"], e);
  EXPECT_EQ(doc["chat"]["hubs"], Value::array({hub.url()}));
  ASSERT_TRUE(doc["chat"]["prekey"].is_string());
  const std::string prekey = doc["chat"]["prekey"].get<std::string>();
  EXPECT_EQ(prekey.size(), 64u);
  // The record went to the hub after the publication.
  EXPECT_TRUE(eventually([&] { return hub.puts().size() >= 2; }));

  // The flag drops A, B and C from the list, where the plain call before it kept them.
  ASSERT_TRUE(publish(bob_, {{"onlyThisDevice", true}}).ok);
  doc = profile_of(bob_, "bob");
  EXPECT_EQ(doc["chat"]["endpoints"], Value::array({e}));
  EXPECT_EQ(doc["chat"]["prekey"], prekey);  // stored the first time, reused since
  EXPECT_EQ(bob_.call("chat_endpoint_published", {{"name", "bob"}}).value, true);

  // The peer sees the device and the hubs; its own device is not bob's.
  start(alice_, {{}, true, true, true});
  const Reply open = alice_.call("chat_open", {{"name", "bob"}});
  EXPECT_EQ(open.value["endpoints"], Value::array({e}));
  EXPECT_EQ(open.value["hubs"], Value::array({hub.url()}));
  // The question is about the asking installation: bob's profile does list an endpoint, but it is
  // not alice's.
  EXPECT_EQ(alice_.call("chat_endpoint_published", {{"name", "bob"}}).value, false);

  // Hex is compared as written: an upper-case id is not this device.
  publish_document(bob_, {{"chat", {{"endpoints", {upper(e)}}, {"endpoint", upper(e)}}}});
  // The same id was found a few lines above in its lower-case form, so the changed case alone
  // turns the answer to false.
  EXPECT_EQ(bob_.call("chat_endpoint_published", {{"name", "bob"}}).value, false);
}

// Each case breaks bob's key store in another way, tries to publish, and checks that the error
// names the store, that the store's contents did not change and that the node got no publication.
// alice publishes first because one case needs a genuine store sealed under a key that is not
// bob's.
TEST_F(ChatPair, AnEndpointIsNotPublishedWhenItsPrekeyCannotBeKept) {
  test::SmallHub hub;
  start(alice_, {{hub.url()}});
  ASSERT_TRUE(publish(alice_).ok);
  start(bob_, {{hub.url()}});
  const fs::path store = bob_.data() / "chat-keys.vault";
  // The store is replaced through this neighbouring file, so whatever occupies the name blocks the
  // write.
  const fs::path store_tmp = bob_.data() / "chat-keys.tmp";

  struct Case {
    std::string label;
    std::function<void()> spoil;  // makes the store fail
    std::string message_start;    // the failure's text, or its start
  };
  const std::vector<Case> cases = {
      {"damaged",
       [&] { ASSERT_TRUE(app::write_via_tmp(store, "{not a vault")); },
       "the encrypted file " + store.string() + " is damaged: "},
      {"sealed under another key",
       [&] { fs::copy_file(alice_.data() / "chat-keys.vault", store, fs::copy_options::overwrite_existing); },
       "the encrypted file " + store.string() + " could not be decrypted (wrong keychain entry?)"},
      {"cannot be replaced",
       [&] {
         // With the old store gone there is nothing to read that could fail, so the call gets as
         // far as writing. A folder under the temporary file's name then makes that write fail.
         fs::remove(store);
         fs::create_directories(store_tmp);
       },
       "cannot write " + store.string() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.spoil();
    // An absent store counts as an empty string. That is the starting point of the third case,
    // which must not leave a store behind either.
    const std::string before = fs::exists(store) ? test::read_file(store) : std::string();
    // The node's log keeps growing across the cases, so its length is noted here and just the
    // calls of this attempt are examined below.
    const std::size_t node_log = log_size();
    const Reply r = bob_.call("chat_publish_endpoint", {{"name", "bob"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value["kind"], "internal") << r.value;
    const std::string message = r.value["message"].is_string() ? r.value["message"].get<std::string>() : "";
    EXPECT_TRUE(message.starts_with(c.message_start)) << message;
    // The store is left as it was, and no profile went out (the device's record at the hub is
    // the start-up's own).
    EXPECT_EQ(fs::exists(store) ? test::read_file(store) : std::string(), before);
    for (const auto& call : calls_since(node_log)) EXPECT_NE(call[0], "vumo_publish") << call;
    // A publication is pending at first. Mining before the profile is read keeps one that did slip
    // out from being overlooked.
    control("fake_mine", Value::array());
    EXPECT_TRUE(profile_of(alice_, "bob").is_null()) << profile_of(alice_, "bob");
    // Both removals do nothing when the path is absent, so the same clean-up fits each case. The
    // temporary name may be a folder with the third case, hence remove_all; left in place it would
    // also block the final publication.
    fs::remove_all(store_tmp);
    fs::remove(store);
  }
  // With the store usable again the endpoint goes out.
  ASSERT_TRUE(publish(bob_).ok);
  EXPECT_TRUE(profile_of(alice_, "bob")["chat"]["prekey"].is_string());
}

// A side's list holds both directions, its own messages and the peer's, so the expected sizes and
// indexes below count the whole conversation: one opening message, ten turns, then two after the
// restart.
TEST_F(ChatPair, DirectMessagesOpenOnTheOtherSideAndSessionsOutliveARestart) {
  test::SmallHub hub;
  start(bob_, {{hub.url()}});
  start(alice_, {{hub.url()}});
  ASSERT_TRUE(publish(bob_).ok);
  ASSERT_TRUE(publish(alice_).ok);
  const std::string bob_id = bob_.endpoint_id();

  const Reply sent = alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "  hello bob  "}});
  ASSERT_TRUE(sent.ok) << sent.value;
  EXPECT_FALSE(sent.value.contains("note")) << sent.value;
  EXPECT_FALSE(sent.value.contains("file"));
  EXPECT_EQ(sent.value["sealed"], true);
  EXPECT_EQ(sent.value["from_me"], true);
  EXPECT_EQ(sent.value["trust"], "verified");
  // The sender's own record keeps the text exactly as typed, while the copy opened at bob's side
  // has lost the two trailing spaces and kept the leading ones.
  EXPECT_EQ(sent.value["text"], "  hello bob  ");
  // The answer to the sender does not wait for the other side to file the message, so the arrival
  // is polled for.
  ASSERT_TRUE(eventually([&] { return bob_.messages("alice").size() == 1; }));
  Value got = bob_.messages("alice")[0];
  EXPECT_EQ(got["id"], sent.value["id"]);
  EXPECT_EQ(got["trust"], "verified");
  EXPECT_EQ(got["text"], "  hello bob");  // a signed text ends without trailing white space
  EXPECT_EQ(got["from_me"], false);

  // Each side writes in turn; every message opens on the other side.
  for (int i = 0; i < 10; ++i) {
    // Even turns are bob's and odd turns alice's, so the direction changes with each message.
    Side& from = i % 2 == 0 ? bob_ : alice_;
    Side& to = i % 2 == 0 ? alice_ : bob_;
    const Reply r = from.call("chat_send", {{"from", from.name()}, {"to", to.name()}, {"text", "turn " + std::to_string(i)}});
    ASSERT_TRUE(r.ok) << i << " " << r.value;
    // The opening message is number 1, so turn i is number i + 2: turn 0 makes the list 2 long and
    // turn 9 makes it 11. Waiting for that size before the next turn keeps the order fixed, so the
    // newest message is at expected - 1.
    const std::size_t expected = 2 + static_cast<std::size_t>(i);
    ASSERT_TRUE(eventually([&] { return to.messages(from.name()).size() == expected; })) << i;
    const Value last = to.messages(from.name())[expected - 1];
    EXPECT_EQ(last["id"], r.value["id"]);
    EXPECT_EQ(last["text"], "turn " + std::to_string(i));
    EXPECT_EQ(last["trust"], "verified") << last;
    EXPECT_EQ(last["sealed"], true);
  }
  // Eleven messages have arrived and none was left in a mailbox, so they all took the direct
  // route.
  EXPECT_TRUE(hub.params_of("vumo_mailbox_deposit").empty());

  // A restart keeps the endpoint id and both sessions.
  bob_.restart();
  EXPECT_EQ(bob_.endpoint_id(), bob_id);
  const Reply after = alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "after the restart"}});
  ASSERT_TRUE(after.ok) << after.value;
  EXPECT_FALSE(after.value.contains("note"));
  // Eleven messages from before the restart and this one make 12, so the new one is at index 11.
  // The older ones are counted too, so the history has to survive the restart as well.
  ASSERT_TRUE(eventually([&] { return bob_.messages("alice").size() == 12; }));
  EXPECT_EQ(bob_.messages("alice")[11]["trust"], "verified");
  const Reply reply = bob_.call("chat_send", {{"from", "bob"}, {"to", "alice"}, {"text", "welcome back"}});
  ASSERT_TRUE(reply.ok) << reply.value;
  // alice's list also holds the message she sent after the restart, so bob's reply is the 13th.
  ASSERT_TRUE(eventually([&] { return alice_.messages("bob").size() == 13; }));
  EXPECT_EQ(alice_.messages("bob")[12]["trust"], "verified");
}

// alice is given no hub of her own, so the lookups go to the hubs bob's profile names. Two
// obstacles are put in her way one after the other, and the first stays in place while the second
// is tested.
TEST_F(ChatPair, ADeadFirstDeviceOrAStrangeRecordDoesNotStopDirectDelivery) {
  test::SmallHub first;
  test::SmallHub second;
  start(bob_, {{first.url(), second.url()}});
  start(alice_, {{}});
  ASSERT_TRUE(publish(bob_).ok);
  const std::string e = bob_.endpoint_id();

  // A device that no longer runs is listed first.
  Value doc = profile_of(bob_, "bob");
  doc["chat"]["endpoints"] = Value::array({random_endpoint_id(), e});
  publish_document(bob_, doc);
  // The absent note below means that falling through to the second listed device still counts as
  // direct delivery.
  Reply sent = alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "to the second device"}});
  ASSERT_TRUE(sent.ok) << sent.value;
  EXPECT_FALSE(sent.value.contains("note")) << sent.value;
  ASSERT_TRUE(eventually([&] { return bob_.messages("alice").size() == 1; }));

  // The first hub hands out, under bob's id, a record that another key signed.
  const auto real = core::json_from_value<core::EndpointRecord>(second.directory().at(e));
  ASSERT_TRUE(real);
  // Addresses and time are copied from the genuine record, so the signing key is what sets this
  // one apart. The second hub still holds the genuine record.
  const auto strange = core::make_endpoint_record(core::new_secret_key(), real->addresses, {}, real->at_ms);
  first.plant_record(e, core::endpoint_record_value(strange));
  sent = alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "past the strange record"}});
  ASSERT_TRUE(sent.ok) << sent.value;
  EXPECT_FALSE(sent.value.contains("note")) << sent.value;
  ASSERT_TRUE(eventually([&] { return bob_.messages("alice").size() == 2; }));
  // No deposit at either hub rules out that a message reached bob by way of a mailbox.
  EXPECT_TRUE(first.params_of("vumo_mailbox_deposit").empty());
  EXPECT_TRUE(second.params_of("vumo_mailbox_deposit").empty());
  // Confirms that the first hub was really asked for bob's id, so its answers were part of the
  // test.
  EXPECT_EQ(first.params_of("vumo_endpoint_get").back(), Value::array({e}));
}

// alice's two hubs fail in different ways: nothing answers at the first address, and the second
// hub answers the deposit with a bare `true`, which does not count as taken. The failures before
// them are then varied through her networking and bob's profile.
TEST_F(ChatPair, AnUndeliveredMessageNamesEveryRoutesReasonAndIsNotRecorded) {
  test::SmallHub refusing;
  refusing.set_deposit_answer(Value(true));
  start(alice_, {{"http://127.0.0.1:1", refusing.url()}, true, true, false});
  start(bob_, {{}, true, true, false});

  struct Case {
    std::string label;
    Value profile;       // bob's chat member; null: no profile at all
    bool use_mailbox;
    std::string reason;  // the first reason
  };
  // Every route's reason, in the order tried: the direct one, then each hub's under its address.
  const auto expect_reasons = [&](const Reply& r, const std::string& first, bool hubs_tried) {
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value["kind"], "chat_undelivered") << r.value;
    const std::string message = r.value["message"].get<std::string>();
    if (!hubs_tried) {
      EXPECT_EQ(message, "Couldn't get that to bob: " + first);
      return;
    }
    EXPECT_TRUE(message.starts_with("Couldn't get that to bob: " + first + "; http://127.0.0.1:1: cannot reach the hub"))
        << message;
    EXPECT_NE(message.find("; " + refusing.url() + ": "), std::string::npos) << message;
  };
  // Without networking every route fails; the hubs fail after it, the deposit answered `true`.
  Reply r = alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "hi"}});
  expect_reasons(r, "peer-to-peer networking hasn't started yet", true);
  // The unreachable first hub does not end the attempt, and the second is asked once, without a
  // repeat.
  EXPECT_EQ(refusing.params_of("vumo_mailbox_deposit").size(), 1u);
  const Value deposit = refusing.params_of("vumo_mailbox_deposit").at(0);
  ASSERT_EQ(deposit.size(), 7u);
  EXPECT_EQ(deposit[0], "bob");
  EXPECT_EQ(deposit[1], "alice");
  EXPECT_TRUE(deposit[6].is_null());
  EXPECT_TRUE(alice_.messages("bob").empty());
  alice_.stop();

  // With networking: the recipient's publication decides the first reason.
  start(alice_, {{"http://127.0.0.1:1", refusing.url()}, true, true, true});
  const std::string bad = "not-an-endpoint";
  // The order matters: a document published for bob stays for the following cases, so the case
  // without a profile has to run first.
  const std::vector<Case> cases = {
      {"no endpoint", Value(nullptr), true, "bob publishes no chat endpoint"},
      {"a bad id", Value{{"endpoints", {bad}}}, true, "`" + bad + "` is not a valid endpoint id"},
      {"no mailbox", Value{{"endpoints", {bad}}}, false, "`" + bad + "` is not a valid endpoint id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.profile.is_null()) publish_document(bob_, {{"chat", c.profile}});
    // Both hubs stay listed in each case, so in the last one it is the switch, not an empty list,
    // that keeps the mailboxes out.
    ASSERT_TRUE(alice_.call("save_chat_settings", {{"chat", {{"hubs", {"http://127.0.0.1:1", refusing.url()}},
                                                             {"use_mailbox", c.use_mailbox}}}})
                    .ok);
    // The hub's count runs on across the cases. Compared with this starting value, an attempt adds
    // one deposit with the mailbox on and none with it off.
    const std::size_t deposits = refusing.params_of("vumo_mailbox_deposit").size();
    r = alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "hi"}});
    expect_reasons(r, c.reason, c.use_mailbox);
    EXPECT_EQ(refusing.params_of("vumo_mailbox_deposit").size(), deposits + (c.use_mailbox ? 1 : 0));
    EXPECT_TRUE(alice_.messages("bob").empty());
  }
}

TEST_F(ChatPair, RefusalsComeBeforeAnythingIsSealed) {
  test::SmallHub hub;
  // carol exists only as a name with a price at the fake node, with no installation running for
  // her. That is enough, since the messages to her are refused before delivery.
  control("fake_name", {{"name", "carol"}, {"record", {{"paymail_fee_sats", 500}}}});
  start(bob_, {{hub.url()}});
  start(alice_, {{hub.url()}});
  ASSERT_TRUE(publish(bob_).ok);
  ASSERT_TRUE(alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", "first"}}).ok);
  // Read after a successful send, so the file already holds a session with bob. Sealing another
  // message would move that session on and change these bytes.
  const std::string keys = test::read_file(alice_.data() / "chat-keys.vault");

  EXPECT_EQ(alice_.call("chat_send", {{"from", "alice"}, {"to", "bob"}, {"text", " \n\t "}}).value,
            error("invalid_input", "Write something first."));
  Reply r = alice_.call("chat_send", {{"from", "alice"}, {"to", "carol"}, {"text", "hello"}});
  EXPECT_EQ(r.value["kind"], "payment_required");
  EXPECT_EQ(r.value["message"], "carol asks 500 sats from people they haven't talked to. Send it with the message, and "
                                "after they reply you can write for free.");
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // commas inside would split the macro's arguments.
  EXPECT_EQ(r.value["data"], (Value{{"name", "carol"}, {"price_sats", 500}}));
  // carol's case also fixes the order of the checks: the same message was answered with
  // payment_required above, and once she is blocked the block is reported instead of the price.
  for (const std::string name : {"bob", "carol"}) {
    ASSERT_TRUE(alice_.call("contact_block", {{"name", name}}).ok);
    r = alice_.call("chat_send", {{"from", "alice"}, {"to", name}, {"text", "hello"}});
    EXPECT_EQ(r.value, error("blocked", "You blocked " + name + ". Unblock them in Contacts to write to them."));
    // Blocked comes before the file is read.
    r = alice_.call("chat_send_file", {{"from", "alice"}, {"to", name}, {"path", (alice_.dir() / "missing").string()}});
    EXPECT_EQ(r.value["kind"], "blocked");
  }
  EXPECT_EQ(test::read_file(alice_.data() / "chat-keys.vault"), keys);  // no session moved on
  // The one entry is "first"; the refused texts and files left no trace in the conversation.
  EXPECT_EQ(alice_.messages("bob").size(), 1u);
}

// One folder and one conversation serve all the steps, so the message counts add up: the full-size
// file is the first, the empty file the second, and the refused sends in between add nothing.
TEST_F(ChatPair, FilesUpToTheLimitArriveWhole) {
  test::SmallHub hub;
  start(bob_, {{hub.url()}});
  start(alice_, {{hub.url()}});
  ASSERT_TRUE(publish(bob_).ok);
  const fs::path folder = alice_.dir() / "outgoing";
  fs::create_directories(folder / "sub");
  // 153,600 bytes are 150 × 1024, exactly the limit, so this size must still be accepted.
  std::string contents(153'600, '\0');
  // The bytes start 0, 138, 25 and repeat after 251 steps, a prime, so lost, shifted or swapped
  // blocks of a round size would show. Zero bytes and values above 127 occur too, which a
  // text-minded path could spoil.
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>((i * 7919) % 251);
  const fs::path full = folder / "full.bin";
  ASSERT_TRUE(app::write_via_tmp(full, contents));
  // An attachments folder an earlier build left open to every local user.
  const fs::path attachments = bob_.data() / "attachments";
  fs::create_directories(attachments);
  // The mode is set explicitly because the process's umask decides what create_directories leaves.
  // The folder starts at 0755 and must be at 0700 after the file arrives.
  fs::permissions(attachments, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);

  Reply r = alice_.call("chat_send_file", {{"from", "alice"}, {"to", "bob"}, {"path", full.string()}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["text"], "full.bin");
  // The sender's record points at the original file, whereas the receiver's points at a copy saved
  // in its own data folder.
  EXPECT_EQ(r.value["file"], full.string());
  EXPECT_FALSE(r.value.contains("note"));
  ASSERT_TRUE(eventually([&] { return bob_.messages("alice").size() == 1; }));
  Value got = bob_.messages("alice")[0];
  EXPECT_EQ(got["text"], "full.bin");
  ASSERT_TRUE(got["file"].is_string()) << got;
  EXPECT_EQ(test::read_file(got["file"].get<std::string>()), contents);
  // Private plaintext: the file, its peer's folder and the attachments folder are the owner's only.
  const fs::path saved = got["file"].get<std::string>();
  // The layout is attachments, then a folder for the peer, then the file, so two steps up from the
  // file is the attachments folder.
  EXPECT_EQ(saved.parent_path().parent_path(), attachments);
  for (const auto& [path, mode] : {std::pair{saved, 0600u}, {saved.parent_path(), 0700u}, {attachments, 0700u}})
    EXPECT_EQ(static_cast<unsigned>(fs::status(path).permissions()), mode) << path;

  struct Case {
    std::string label;
    std::size_t size;
    std::string message;
  };
  // The sizes are shown in whole units of 1024 bytes: 153,601 comes to just over 150 and reads
  // "150 KB", the same as the limit, while 160,000 is 156.25 and reads "156 KB".
  const std::vector<Case> too_big = {
      {"one byte over", 153'601, "that file is too big to send in a message (150 KB; the limit is 150 KB). Encrypt it in "
                                 "Files and send it another way."},
      {"160,000 bytes", 160'000, "that file is too big to send in a message (156 KB; the limit is 150 KB). Encrypt it in "
                                 "Files and send it another way."},
  };
  for (const auto& c : too_big) {
    SCOPED_TRACE(c.label);
    const fs::path big = folder / "big.bin";
    ASSERT_TRUE(app::write_via_tmp(big, std::string(c.size, 'x')));
    EXPECT_EQ(alice_.call("chat_send_file", {{"from", "alice"}, {"to", "bob"}, {"path", big.string()}}).value,
              error("invalid_input", c.message));
  }
  r = alice_.call("chat_send_file", {{"from", "alice"}, {"to", "bob"}, {"path", (folder / "missing").string()}});
  EXPECT_EQ(r.value, error("file_io", "Cannot read that file: No such file or directory"));
  // Only the kind is compared here, not the wording as for the missing file.
  r = alice_.call("chat_send_file", {{"from", "alice"}, {"to", "bob"}, {"path", folder.string()}});
  EXPECT_EQ(r.value["kind"], "file_io");

  // An empty file goes too; a path ending in ".." is sent as "file".
  ASSERT_TRUE(app::write_via_tmp(folder / "empty", ""));
  r = alice_.call("chat_send_file", {{"from", "alice"}, {"to", "bob"}, {"path", (folder / "empty").string()}});
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_TRUE(eventually([&] { return bob_.messages("alice").size() == 2; }));
  got = bob_.messages("alice")[1];
  // An empty attachment is still an attachment: the member must hold a path, not be missing or
  // null, and the file behind it has no bytes.
  ASSERT_TRUE(got["file"].is_string()) << got;
  EXPECT_EQ(test::read_file(got["file"].get<std::string>()), "");
  // `sub` was created at the start so that this path resolves, back to the `outgoing` folder
  // itself.
  const std::string dots = (folder / "sub" / "..").string();
  r = alice_.call("chat_send_file", {{"from", "alice"}, {"to", "bob"}, {"path", dots}});
  EXPECT_EQ(r.value["kind"], "file_io");  // a folder: nothing to read
  // The two entries are full.bin and the empty file; none of the refused sends was recorded on
  // alice's side.
  EXPECT_EQ(alice_.messages("bob").size(), 2u);
}

}  // namespace
}  // namespace vumo::headless::testing
