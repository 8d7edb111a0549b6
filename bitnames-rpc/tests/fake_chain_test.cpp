// The node client against the fake node's own behaviour: wallets, keys, names and blocks.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fake_node_fixture.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/hub.hpp"
#include "vumo/core/key_text.hpp"
#include "vumo/core/output_records.hpp"
#include "vumo/rpc/conversions.hpp"
#include "vumo/rpc/hub_client.hpp"
#include "vumo/rpc/methods.hpp"
#include "vumo/rpc/node_access.hpp"

namespace vumo::rpc {
namespace {

using test_fixture::FakeNodeTest;

// Runs the node client against the chain and wallets that the fake node keeps itself, with few
// scripted answers. Each test opens clients on wallet paths of the same node, sends transactions,
// and calls `fake_mine` where their effect must become visible, since names and received coins
// change with a block and not on submission. The later tests go one layer up: node access and hub
// calls run over the same clients, and the checks there are about how node errors are carried on
// or turned into hub errors.
class FakeChain : public FakeNodeTest {};

TEST_F(FakeChain, ReservationAndRegistrationMinedShowUpWithTheirKeys) {
  auto c = client_at(url("/wallet/alice"));
  // Lookups take the BLAKE3 hash of the plain name, while reserving and registering take the name
  // itself.
  const auto hash = core::blake3_hash("alice");
  EXPECT_FALSE(bitname_data(*c, hash).value().has_value());

  // Registering before a reservation is mined is refused with the node's text.
  const auto early = register_bitname(*c, "alice", std::nullopt);
  ASSERT_FALSE(early.has_value());
  EXPECT_NE(early.error().message.find("could not find bitname reservation"), std::string::npos);

  const auto reservation = reserve_bitname(*c, "alice");
  ASSERT_TRUE(reservation.has_value()) << reservation.error().display();
  // Two layers are unwrapped here: `value()` is the success of the call, and the optional inside
  // tells whether the node knows the transaction.
  auto info = get_transaction_info(*c, *reservation).value();
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->txin.has_value());  // waiting in the mempool
  control("fake_mine", Value::array());
  info = get_transaction_info(*c, *reservation).value();
  ASSERT_TRUE(info && info->txin);
  EXPECT_EQ(info->confirmations, 1u);

  const auto vk = get_new_verifying_key(*c).value();
  const auto ek = get_new_encryption_key(*c).value();
  EXPECT_TRUE(core::parse_verifying_key(vk).has_value()) << vk;
  EXPECT_TRUE(core::parse_encryption_key(ek).has_value()) << ek;
  MutableBitNameData data;
  data.signing_pubkey = vk;
  data.encryption_pubkey = ek;
  data.socket_addr_v4 = SocketAddrV4::parse("127.0.0.1:4000");
  const auto txid = register_bitname(*c, "alice", data);
  ASSERT_TRUE(txid.has_value()) << txid.error().display();
  EXPECT_FALSE(bitname_data(*c, hash).value().has_value());  // not before the block
  // The first registration is still waiting for a block at this point, and a second one is refused
  // all the same.
  const auto twice = register_bitname(*c, "alice", data);
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(twice.error().message.find("already registered"), std::string::npos);
  control("fake_mine", Value::array());

  const auto record = bitname_data(*c, hash).value();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->data.signing_pubkey, vk);
  EXPECT_EQ(record->data.encryption_pubkey, ek);
  EXPECT_EQ(record->data.socket_addr_v4->text(), "127.0.0.1:4000");
  EXPECT_FALSE(record->data.commitment.has_value());
  const auto all = bitnames(*c).value();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].hash, hash);
  // The listing and the single lookup must give equal records, since both describe the same
  // registered name.
  EXPECT_EQ(all[0].data, *record);

  // The wallet holds the name, so updates go through: a price set, then deleted.
  const auto outputs = get_wallet_utxos(*c).value();
  // The lambda strips the outpoints, because `bitname_outputs` works on plain outputs. Exactly one
  // of the wallet's outputs may hold a name after a single registration.
  ASSERT_EQ(bitname_outputs([&] {
              std::vector<FilledOutput> f;
              for (const auto& o : outputs) f.push_back(o.output);
              return f;
            }()).size(),
            1u);
  // Fields left alone in an update keep their current value, which is why the signing key is
  // checked again after the block.
  BitNameUpdate price;
  price.paymail_fee_sats = Update<std::uint64_t>::set(5);
  price.commitment = Update<core::Hash32>::set(core::blake3_hash("doc"));
  ASSERT_TRUE(submit_bitname_update(*c, hash, price).value().has_value());
  control("fake_mine", Value::array());
  auto updated = bitname_data(*c, hash).value();
  EXPECT_EQ(updated->data.paymail_fee_sats, 5u);
  EXPECT_EQ(updated->data.commitment, core::blake3_hash("doc"));
  EXPECT_EQ(updated->data.signing_pubkey, vk);
  // Deleting differs from leaving the field unset: the fee of 5 set above has to be gone after the
  // next block.
  BitNameUpdate del;
  del.paymail_fee_sats = Update<std::uint64_t>::del();
  ASSERT_TRUE(submit_bitname_update(*c, hash, del).value().has_value());
  control("fake_mine", Value::array());
  EXPECT_FALSE(bitname_data(*c, hash).value()->data.paymail_fee_sats.has_value());

  // Another wallet does not hold it.
  auto other = client_at(url("/wallet/bob"));
  // A name the wallet does not hold is a success with no transaction id, not an error.
  EXPECT_FALSE(submit_bitname_update(*other, hash, del).value().has_value());
  // Four blocks were mined since the reset: for the reservation, the registration, the price and
  // its deletion.
  EXPECT_EQ(getblockcount(*c).value(), 4u);
}

TEST_F(FakeChain, ForgottenTransactionsAndDroppedRepliesKeepTheirEffect) {
  auto c = client_at(url("/wallet/alice"));
  // A waiting transaction and a mined one are both forgotten; an unknown id is not there to drop.
  const auto waiting = reserve_bitname(*c, "alice").value();
  EXPECT_EQ(control("fake_drop_tx", {{"txid", waiting}}), Value(true));
  EXPECT_EQ(get_transaction_info(*c, waiting).value(), std::nullopt);
  // This one is mined before it is dropped, so both states of a transaction are covered.
  const auto mined = reserve_bitname(*c, "bob").value();
  control("fake_mine", Value::array());
  ASSERT_TRUE(get_transaction_info(*c, mined).value().has_value());
  EXPECT_EQ(control("fake_drop_tx", {{"txid", mined}}), Value(true));
  EXPECT_EQ(get_transaction_info(*c, mined).value(), std::nullopt);
  EXPECT_EQ(control("fake_drop_tx", {{"txid", "unknown"}}), Value(false));

  // The reply is lost, the reservation is made all the same.
  script({{"method", "reserve_bitname"}, {"times", 1}, {"drop_reply", true}});
  const auto lost = reserve_bitname(*c, "carol");
  ASSERT_FALSE(lost.has_value());
  // Without an answer from the node the failure must not be of the kind `Rpc`, or a caller would
  // take a lost reply for a refusal.
  EXPECT_NE(lost.error().kind, RpcError::Kind::Rpc) << lost.error().display();
  control("fake_mine", Value::array());
  // Registration is refused without a mined reservation, so its success proves that the call with
  // the lost reply took effect.
  ASSERT_TRUE(register_bitname(*c, "carol", std::nullopt).has_value());
}

TEST_F(FakeChain, SignaturesAndEncryptionAreRealAndKeysBelongToTheirWallet) {
  // The two paths are two wallets on one node, so a key made through `a` is unknown to `b`.
  auto a = client_at(url("/a"));
  auto b = client_at(url("/b"));
  const auto vk = get_new_verifying_key(*a).value();
  const auto ek = get_new_encryption_key(*a).value();
  const std::string text = "line one\nline \"two\"";

  const auto sig = sign_arbitrary_msg(*a, vk, text).value();
  // The signature is brought into its canonical hex form before it is verified.
  const auto canonical = core::normalize_signature_hex(sig).value();
  // Verifying needs only the public key, so the wallet that does not hold the key can do it.
  EXPECT_TRUE(verify_signature(*b, canonical, vk, SignatureKind::Arbitrary, text).value());
  // One added space makes it another message, and the answer is a plain false, not an error.
  EXPECT_FALSE(verify_signature(*b, canonical, vk, SignatureKind::Arbitrary, text + " ").value());
  const auto not_held = sign_arbitrary_msg(*b, vk, text);
  ASSERT_FALSE(not_held.has_value());
  EXPECT_TRUE(is_not_found_error(not_held.error()));

  const auto sealed = encrypt_msg(*b, ek, text).value();
  // Decryption gives bytes and not a string, so the expected text is converted too.
  EXPECT_EQ(decrypt_msg(*a, ek, sealed).value(), core::Bytes(text.begin(), text.end()));
  const auto foreign = decrypt_msg(*b, ek, sealed);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(is_not_found_error(foreign.error()));

  // The core's view of the node carries the node's error whole.
  RpcNodeAccess access(b);
  const auto through = access.decrypt_msg(ek, sealed);
  ASSERT_FALSE(through.has_value());
  // `as` gives a null pointer for another error type, so this has to stop the test before the
  // pointer is followed below.
  ASSERT_NE(through.error().as<RpcError>(), nullptr);
  EXPECT_TRUE(is_not_found_error(*through.error().as<RpcError>()));
  EXPECT_EQ(through.error().display(), foreign.error().display());
  RpcNodeAccess own(a);
  EXPECT_EQ(own.decrypt_msg(ek, sealed).value(), core::Bytes(text.begin(), text.end()));
  // The same key and text are expected to give the same signature as the direct call above, so
  // this also relies on signing being repeatable.
  EXPECT_EQ(own.sign_arbitrary_msg(vk, text).value(), sig);
}

TEST_F(FakeChain, WalletsWithoutASeedAndSeedRestore) {
  control("fake_wallet", {{"path", "/empty"}, {"seed", false}});
  auto c = client_at(url("/empty"));
  // A missing seed is read as the answer "no" here, whereas the calls below report it as an error.
  EXPECT_FALSE(get_wallet_master_xvk(*c).value());
  for (const auto& failure : {get_new_address(*c).error(), get_new_verifying_key(*c).error(),
                              reserve_bitname(*c, "x").error(), create_withdrawal(*c, "bc1q", 1, 1, 1).error()})
    EXPECT_TRUE(is_no_seed_error(failure)) << failure.display();

  const auto bad = set_seed_from_mnemonic(*c, "not a phrase");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("failed to parse mnemonic"), std::string::npos);
  // A phrase can be generated while the wallet still has no seed.
  const auto phrase = generate_mnemonic(*c).value();
  ASSERT_TRUE(set_seed_from_mnemonic(*c, phrase).has_value());
  EXPECT_TRUE(get_wallet_master_xvk(*c).value());
  // Kept to compare with the addresses of the wallet restored from the same phrase at the end.
  const auto first_address = get_wallet_addresses(*c).value();
  // The wallet's own phrase is accepted again; another is refused.
  EXPECT_TRUE(set_seed_from_mnemonic(*c, phrase).has_value());
  // One word plus eleven more gives a phrase of twelve words.
  std::string other = "abandon";
  for (int i = 0; i < 11; ++i) other += " abandon";
  if (other != phrase) {  // a random phrase of twelve times the same word is all but impossible
    const auto refused = set_seed_from_mnemonic(*c, other);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message.find("seed has already been set"), std::string::npos);
  }
  // The same phrase in another wallet gives the same addresses.
  control("fake_wallet", {{"path", "/copy"}, {"mnemonic", phrase}});
  EXPECT_EQ(get_wallet_addresses(*client_at(url("/copy"))).value(), first_address);
}

TEST_F(FakeChain, TransfersSpendCoinsWhenMined) {
  auto a = client_at(url("/a"));
  auto b = client_at(url("/b"));
  control("fake_fund", {{"path", "/a"}, {"sats", 10'000}});
  const auto dest = get_new_address(*b).value();
  // Amount and fee come to 10,001 sats, one more than the wallet holds, so the transfer is
  // refused.
  const auto too_much = create_transfer(*a, dest, 10'000, 1, std::nullopt);
  ASSERT_FALSE(too_much.has_value());
  const auto txid = create_transfer(*a, dest, 1'500, 100, "6869").value();
  // The only coin is tied up by the waiting transfer: the total still shows 10,000, but nothing
  // can be spent until the block brings the change.
  EXPECT_EQ(balance(*a).value(), (Balance{10'000, 0}));
  control("fake_mine", Value::array());
  // The change is 10,000 - 1,500 - 100 = 8,400.
  EXPECT_EQ(balance(*a).value(), (Balance{8'400, 8'400}));
  EXPECT_EQ(balance(*b).value(), (Balance{1'500, 1'500}));
  // The wealth is what both wallets hold, 8,400 + 1,500 = 9,900; the fee of 100 is not part of it.
  EXPECT_EQ(sidechain_wealth(*a).value(), 9'900u);
  EXPECT_EQ(get_transaction_info(*a, txid).value()->fee_sats, 100u);
  const auto received = get_wallet_utxos(*b).value();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].output.memo, "6869");
  const auto spent = get_stxos(*a, get_wallet_addresses(*a).value()).value();
  ASSERT_EQ(spent.size(), 1u);
  // A spent output names the transaction that consumed it, which must be the transfer.
  EXPECT_EQ(core::inpoint_regular_txid(spent[0].output), txid);
  // The coin is spent whole, so its full 10,000 shows here and not the 1,500 that were sent.
  EXPECT_EQ(core::utxo_bitcoin_sats(spent[0].output), 10'000u);
  EXPECT_FALSE(get_transaction_info(*a, "never").value().has_value());
}

TEST_F(FakeChain, HubClientMapsFailuresToHubErrors) {
  // The spaces around the address are trimmed before it is quoted in the error, but its final
  // slash stays.
  EXPECT_EQ(hub_client_new("  ftp://hub.example/ ").error().display(), "`ftp://hub.example/` is not a usable hub address");
  EXPECT_EQ(hub_client_new("").error().kind, core::HubError::Kind::BadAddress);

  const std::string spaced = "  " + url() + " ";
  auto hub = hub_client_new(spaced).value();
  EXPECT_EQ(hub.url, url());
  script({{"method", "vumo_mailbox_ack"}, {"times", 1}, {"result", 3}});
  EXPECT_EQ(hub.call("vumo_mailbox_ack", Value::object(), value_as_u64).value(), 3u);
  script({{"method", "vumo_publish"}, {"times", 1}, {"error", {{"code", -32000}, {"message", "stale statement"}}}});
  const auto refused = hub.call("vumo_publish", Value::object(), value_as_string);
  ASSERT_FALSE(refused.has_value());
  // An error object from the hub means it was reached and said no; the text shown is its bare
  // message, without the code.
  EXPECT_EQ(refused.error().kind, core::HubError::Kind::Refused);
  EXPECT_EQ(refused.error().display(), "stale statement");
  script({{"method", "vumo_hub_info"}, {"times", 1}, {"http", {{"status", 502}, {"body", "down"}}}});
  // An HTTP failure without a usable answer counts as not reaching the hub, and the client's own
  // error text goes in the brackets.
  EXPECT_EQ(hub.call("vumo_hub_info", Value::array(), value_as_call_result).error().display(),
            fmt::format("cannot reach the hub at {} (the node answered HTTP 502: down)", url()));
  // Nothing listens on this port, so the connection itself is refused. The hub address is shown as
  // it was given, while the inner text shows it with a final slash.
  const auto port = test::unused_loopback_port();
  auto gone = hub_client_new(fmt::format("http://127.0.0.1:{}", port)).value();
  EXPECT_EQ(gone.call("vumo_endpoint_put", Value::object(), value_as_unit).error().display(),
            fmt::format("cannot reach the hub at http://127.0.0.1:{} (cannot reach the BitNames node at "
                        "http://127.0.0.1:{}/ (Connection refused))",
                        port, port));
  // The hub's default limits.
  EXPECT_EQ(hub.client->endpoint().timeout, std::chrono::seconds(10));
  // This is 64 * 1024 * 1024 bytes.
  EXPECT_EQ(hub.client->endpoint().max_body_bytes, 67'108'864u);
  EXPECT_TRUE(std::holds_alternative<RpcAuth::None>(hub.client->endpoint().auth.value));
}

TEST_F(FakeChain, HubRequestsAreSignedThroughTheNodeAccess) {
  auto c = client_at(url("/h"));
  const auto vk = get_new_verifying_key(*c).value();
  // The record names a key that the wallet at "/h" holds, which is what lets the signing below
  // succeed.
  control("fake_name", {{"name", "carol"}, {"record", {{"signing_pubkey", vk}}}, {"path", "/h"}});
  // This name is registered without a signing key, to tell that case from a name that is not
  // registered.
  control("fake_name", {{"name", "dave"}});
  RpcNodeAccess node(c);
  const std::string statement = core::mailbox_fetch_statement("carol", 5);
  const auto sig = core::sign_hub_request(node, "carol", statement);
  ASSERT_TRUE(sig.has_value()) << sig.error().display();
  EXPECT_TRUE(verify_signature(*c, core::normalize_signature_hex(*sig).value(), vk, SignatureKind::Arbitrary,
                               statement)
                  .value());
  EXPECT_EQ(core::sign_hub_request(node, "dave", statement).error().kind, core::HubError::Kind::NoSigningKey);
  // Nobody registered "erin", so the lookup finds no record at all.
  EXPECT_EQ(core::sign_hub_request(node, "erin", statement).error().kind, core::HubError::Kind::NotRegistered);
  const auto record = node.bitname_data(core::blake3_hash("carol")).value();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->signing_pubkey, vk);
  EXPECT_EQ(record->seq_id, "1");

  // The rule covers one call, so it hits the name lookup that signing starts with.
  script({{"method", "bitname_data"}, {"times", 1}, {"error", {{"code", -32601}, {"message", "Method not found"}}}});
  const auto failed = core::sign_hub_request(node, "carol", statement);
  ASSERT_FALSE(failed.has_value());
  // The node's failure is kept inside the hub error and can still be classified; code -32601 gives
  // "unsupported".
  ASSERT_EQ(failed.error().kind, core::HubError::Kind::Node);
  EXPECT_EQ(rpc_error_kind(*failed.error().node.as<RpcError>()), "unsupported");
}

}  // namespace
}  // namespace vumo::rpc
