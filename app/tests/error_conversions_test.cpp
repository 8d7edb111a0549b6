/*
 * Checks that each area's errors turn into a command error with the right kind word and an
 * unchanged message. Every test lists source errors with their expected kinds and hands them, with
 * the conversion under test, to check_table. Errors that wrap another one, such as a node failure
 * inside a profile error, are expected to take their kind from the inner error. The payment case
 * at the end stands apart because its command error carries data.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "vumo/app/dispatch/error_conversions.hpp"
#include "vumo/core/hub.hpp"

using namespace vumo;
using core::NodeFailure;

namespace {

// Each row: a source error, the kind it must give.
template <class E>
struct Row {
  E error;
  const char* kind;
};

// E has to be named at each call, since it cannot be deduced from a braced list. Besides the kind,
// every row must keep the source's display text as its message and carry no data, so an error that
// does carry data needs its own check.
template <class E, class Convert>
void check_table(const std::vector<Row<E>>& rows, Convert convert) {
  for (const auto& row : rows) {
    const std::string display = row.error.display();
    const app::CommandError c = convert(row.error);
    EXPECT_EQ(c.kind_word(), row.kind) << display;
    EXPECT_EQ(c.message, display);
    EXPECT_FALSE(c.data) << display;
  }
}

rpc::RpcError node_refused() { return rpc::RpcError::unauthorized(403); }
// -32601 is JSON-RPC's code for an unknown method, and the tables expect it as "unsupported".
// Other codes stay "rpc", as -32600 does in the wallet table.
rpc::RpcError method_missing() { return rpc::RpcError::rpc("bitname_data", "Method not found", std::nullopt, -32601); }

}  // namespace

TEST(CommandErrorConversions, Backup) {
  using core::BackupError;
  // A file that is no backup, one in a newer format and a broken one all give the same kind; just
  // the message tells them apart.
  check_table<BackupError>({{BackupError::not_a_backup(), "damaged_file"},
                            {BackupError::newer_format(9), "damaged_file"},
                            {BackupError::wrong_passphrase(), "wrong_passphrase"},
                            {BackupError::damaged("the bundle is not valid JSON"), "damaged_file"},
                            {BackupError::other("Enter a passphrase."), "invalid_input"}},
                           app::command_error_from_backup);
}

TEST(CommandErrorConversions, Profile) {
  using core::ProfileError;
  // The first two rows differ only in the node failure inside, which shows that the kind comes
  // from there and not from the profile error around it.
  check_table<ProfileError>({{{NodeFailure::from(node_refused())}, "unauthorized"},
                             {{NodeFailure::from(method_missing())}, "unsupported"},
                             {ProfileError::other("The profile is too large."), "invalid_input"},
                             {{ProfileError::NotRegistered{"alice"}}, "not_found"},
                             {{ProfileError::NotHeld{"alice"}}, "not_your_key"},
                             {{ProfileError::NoSigningKey{"alice"}}, "not_your_key"},
                             {{ProfileError::ResolverRefused{"quota exceeded"}}, "resolver"},
                             {{ProfileError::NoSeed{}}, "wallet_not_set_up"}},
                            app::command_error_from_profile);
}

TEST(CommandErrorConversions, Channel) {
  using core::ChannelError;
  core::HubError hub_error = core::HubError::unreachable("http://127.0.0.1:1", "Connection refused");
  // Wrapping must not change the kind: NoSigningKey gives "not_your_key" here just as in the
  // profile table, and the missing method still gives "unsupported" through two layers. An HTTP
  // 502 counts as "protocol", since something did answer, unlike the hub that could not be
  // reached.
  check_table<ChannelError>(
      {{ChannelError::other("Write something to post."), "invalid_input"},
       {ChannelError::not_a_channel("news"), "not_found"},
       {ChannelError::may_not_post("bob", "news"), "not_your_key"},
       {ChannelError::not_a_member("bob", "news"), "not_your_key"},
       {ChannelError::too_long(5000), "invalid_input"},
       {ChannelError::from_profile({core::ProfileError::NoSigningKey{"alice"}}), "not_your_key"},
       {ChannelError::from_profile({NodeFailure::from(method_missing())}), "unsupported"},
       {ChannelError::from_hub(hub_error), "unreachable"},
       {ChannelError::from_node(NodeFailure::from(node_refused())), "unauthorized"},
       {ChannelError::from_node(NodeFailure::from(rpc::RpcError::http(502, "bad gateway"))), "protocol"}},
      app::command_error_from_channel);
}

TEST(CommandErrorConversions, Seed) {
  using core::NameError;
  // A timeout gives the same kind as a refused connection. SeedAlreadySet and NoSeed are opposite
  // states and keep separate kinds.
  check_table<NameError>({{{NodeFailure::from(rpc::RpcError::timeout("http://127.0.0.1:1/", std::chrono::seconds(2)))},
                           "unreachable"},
                          {{NameError::Other{"Type a name."}}, "invalid_input"},
                          {{NameError::AlreadyRegistered{"alice"}}, "name_taken"},
                          {{NameError::NotRegistered{"alice"}}, "not_found"},
                          {{NameError::NotHeld{"alice"}}, "not_your_key"},
                          {{NameError::NoSeed{}}, "wallet_not_set_up"},
                          {{NameError::SeedAlreadySet{}}, "seed_already_set"},
                          {{NameError::BadPhrase{"word 3 is not in the list"}}, "invalid_input"}},
                         app::command_error_from_seed);
}

TEST(CommandErrorConversions, Wallet) {
  using core::SendError;
  // 18446744073709551615 is the largest 64-bit unsigned value, so building the message is tried at
  // the edge of the range too.
  check_table<SendError>({{{SendError::Other{"Enter an amount."}}, "invalid_input"},
                          {{SendError::NotAnAddress{}}, "invalid_input"},
                          {{SendError::NotEnoughFunds{100, 18446744073709551615ull}}, "not_enough_funds"},
                          {{NodeFailure::from(rpc::RpcError::rpc("transfer", "bad", std::nullopt, -32600))}, "rpc"}},
                         app::command_error_from_wallet);
}

TEST(CommandErrorConversions, NodeSetup) {
  using app::NodeSetupError;
  check_table<NodeSetupError>(
      {{{NodeSetupError::NoRelease{"linux", "riscv64"}}, "unsupported"},
       {{NodeSetupError::DownloadFailed{"Could not resolve host"}}, "unreachable"},
       {{NodeSetupError::WrongBuild{"aa", "bb"}}, "damaged_file"},
       {{NodeSetupError::WriteFailed{std::make_error_code(std::errc::no_space_on_device)}}, "file_io"}},
      app::command_error_from_node_setup);
  // The wanted hash comes first and the received one second; swapping them would still compile.
  // The extra parentheses are needed because the preprocessor would take the comma inside the
  // braces as a separator between macro arguments.
  EXPECT_EQ((NodeSetupError{NodeSetupError::WrongBuild{"aa", "bb"}}.display()),
            "the downloaded file is not the build Vumo expects (wanted aa, got bb). Nothing was installed.");
  EXPECT_EQ((NodeSetupError{NodeSetupError::NoRelease{"linux", "riscv64"}}.display()),
            "there is no published BitNames node for linux on riscv64");
}

TEST(CommandErrorConversions, PaymailAndItsData) {
  using core::PaymailError;
  // NotHeld gives "not_found" here, whereas the profile and seed conversions give "not_your_key"
  // for theirs, so the conversions cannot simply share one mapping.
  check_table<PaymailError>({{{PaymailError::Other{"Enter an amount."}}, "invalid_input"},
                             {{PaymailError::NotRegistered{"bob"}}, "not_found"},
                             {{PaymailError::NotHeld{"bob"}}, "not_found"},
                             {{PaymailError::MemoTooLong{5000}}, "invalid_input"},
                             {{core::NotepadError::no_seed()}, "wallet_not_set_up"},
                             {{core::NotepadError::from_node(method_missing())}, "unsupported"},
                             {{NodeFailure::from(node_refused())}, "unauthorized"}},
                            app::command_error_from_paymail);

  // Only "would send" carries data: the price alone, u64 max written in full.
  const auto c = app::command_error_from_paymail(
      {PaymailError::WouldSend{"bob", 18446744073709551615ull, 5}});
  EXPECT_EQ(c.kind_word(), "payment_required");
  // Stops the test if there is no data, because the next line dereferences it.
  ASSERT_TRUE(c.data);
  // A double has 53 bits of precision and would round this number to 18446744073709551616, so the
  // price must stay an integer all the way. The third value, 5, must not appear.
  EXPECT_EQ(c.data->dump(), R"({"price_sats":18446744073709551615})");
  // Written in the order kind, message, data. The doubled braces are fmt's way to print a single
  // one. The message goes in unescaped, so the comparison holds as long as it contains nothing
  // that JSON has to escape.
  EXPECT_EQ(*core::json_write(app::serialize_command_error(c)),
            fmt::format(R"({{"kind":"payment_required","message":"{}","data":{{"price_sats":18446744073709551615}}}})",
                        c.message));
}
