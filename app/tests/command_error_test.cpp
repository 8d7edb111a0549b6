/*
 * Checks how failures become the kind word, message and optional data of a command error, and how
 * that error is written as JSON. The first two tests work on command errors directly, covering
 * both output forms and the set of kind words. The conversion tests run tables of node, notepad,
 * file and password errors through their converters and compare each message with the source
 * error's own display() text. Node and notepad errors are also wrapped in outer error types, where
 * the kind has to survive.
 */
#include <gtest/gtest.h>

#include "vumo/app/dispatch/error_conversions.hpp"

using namespace vumo;
using app::CommandErrorKind;

namespace {
std::string text(const core::Doc& d) { return *core::json_write(d); }
}  // namespace

TEST(CommandError, Forms) {
  auto e = app::command_error_new(CommandErrorKind::NotFound, "no \"x\"");
  // With no data set, the key is left out altogether, not written as null.
  EXPECT_EQ(text(app::serialize_command_error(e)), R"({"kind":"not_found","message":"no \"x\""})");
  e.kind = CommandErrorKind::PaymentRequired;
  // The price is the largest 64-bit unsigned value, 2^64 - 1. Passing through a double would round
  // it to 18446744073709551616, so this shows it stays an integer all the way.
  e.data = core::Value{{"price_sats", 18446744073709551615ull}, {"name", "bob"}};
  EXPECT_EQ(text(app::serialize_command_error(e)),
            R"({"kind":"payment_required","message":"no \"x\"","data":{"name":"bob","price_sats":18446744073709551615}})");
  // The same error as a Value comes out with its keys in alphabetical order, so data leads. The
  // serialized form above keeps kind, message, data, and only the keys inside data are sorted.
  EXPECT_EQ(app::command_error_to_value(e).dump(),
            R"({"data":{"name":"bob","price_sats":18446744073709551615},"kind":"payment_required","message":"no \"x\""})");

  // An empty list of reasons gets a fixed phrase, so the message never ends at the colon. Several
  // reasons are joined with "; " in the order given.
  EXPECT_EQ(app::chat_undelivered_error("bob", {}).message, "Couldn't get that to bob: nowhere to send it");
  EXPECT_EQ(app::chat_undelivered_error("bob", {"first", "second"}).message, "Couldn't get that to bob: first; second");
  EXPECT_EQ(app::chat_undelivered_error("bob", {}).kind_word(), "chat_undelivered");

  app::PartialResult<std::uint64_t> ok = std::uint64_t{5};
  app::PartialResult<std::uint64_t> err = app::command_error_internal("boom");
  // Used for the success value only; a failure is written in the usual command error form under
  // "err".
  auto write = [](std::uint64_t v) { return core::Doc(v); };
  EXPECT_EQ(text(app::serialize_partial_result(ok, write)), R"({"ok":5})");
  EXPECT_EQ(text(app::serialize_partial_result(err, write)), R"({"err":{"kind":"internal","message":"boom"}})");
}

TEST(CommandError, KindWordsAreDistinctAndLowerCase) {
  std::set<std::string_view> words;
  // Casting every index below the count relies on the kinds being numbered from 0 without gaps.
  for (std::size_t i = 0; i < app::kCommandErrorKindCount; ++i) {
    const auto w = app::command_error_kind_word(static_cast<CommandErrorKind>(i));
    // Checked on its own because the character loop below would pass an empty word without testing
    // anything.
    EXPECT_FALSE(w.empty());
    for (char c : w) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << w;
    words.insert(w);
  }
  // A set drops duplicates, so two kinds sharing a word would leave it smaller than the count.
  EXPECT_EQ(words.size(), app::kCommandErrorKindCount);
}

TEST(CommandErrorConversions, NodeRule) {
  struct Row {
    rpc::RpcError error;
    const char* kind;
  };
  // Some rows come in pairs to mark where a rule splits or doesn't. 401 and 403 give the same
  // kind, and a timeout counts as unreachable. RPC code -32601 means the method doesn't exist and
  // becomes unsupported, while -32600 stays a plain rpc error.
  const Row rows[] = {
      {rpc::RpcError::invalid_endpoint("ftp://x: unsupported scheme `ftp` (use http or https)"), "config"},
      {rpc::RpcError::unreachable("http://127.0.0.1:1/", "Connection refused"), "unreachable"},
      {rpc::RpcError::timeout("http://127.0.0.1:1/", std::chrono::seconds(2)), "unreachable"},
      {rpc::RpcError::unauthorized(401), "unauthorized"},
      {rpc::RpcError::unauthorized(403), "unauthorized"},
      {rpc::RpcError::http(502, "bad gateway"), "protocol"},
      {rpc::RpcError::rpc("bitname_data", "Method not found", std::nullopt, -32601), "unsupported"},
      {rpc::RpcError::rpc("bitname_data", "Invalid request", std::nullopt, -32600), "rpc"},
      {rpc::RpcError::protocol("`x` returned null: invalid type: null, expected a string"), "protocol"},
  };
  for (const auto& r : rows) {
    const std::string display = r.error.display();
    const auto direct = app::command_error_from_rpc(r.error);
    EXPECT_EQ(direct.kind_word(), r.kind) << display;
    EXPECT_EQ(direct.message, display);
    EXPECT_FALSE(direct.data);
    // Wrapped in a workbench or file error, a node failure keeps its kind and text.
    const auto core_error = app::command_error_from_core(core::NotepadError::from_node(r.error));
    EXPECT_EQ(core_error.kind_word(), r.kind) << display;
    EXPECT_EQ(core_error.message, display);
    // Two layers deep: the node error sits in a notepad error, which sits in a file error. The
    // file converter has to look through both to find the kind.
    const auto file_error =
        app::command_error_from_files(core::FileError::notepad_error(core::NotepadError::from_node(r.error)));
    EXPECT_EQ(file_error.kind_word(), r.kind) << display;
    EXPECT_EQ(file_error.message, display);
  }
}

TEST(CommandErrorConversions, CoreFilesAndPasswordTables) {
  using core::NotepadError;
  const std::pair<NotepadError, const char*> notepad[] = {
      {NotepadError(core::ArmorError::nothing_found()), "invalid_input"},
      {NotepadError::other("There is nothing to encrypt."), "invalid_input"},
      {NotepadError::not_registered("alice"), "not_found"},
      {NotepadError::not_published("alice", core::kLacksSigningKey), "not_found"},
      {NotepadError::not_your_key("not yours"), "not_your_key"},
      {NotepadError::no_seed(), "wallet_not_set_up"},
      {NotepadError::not_text(), "invalid_input"},
  };
  for (const auto& [error, kind] : notepad) {
    const auto c = app::command_error_from_core(error);
    EXPECT_EQ(c.kind_word(), kind) << error.display();
    EXPECT_EQ(c.message, error.display());
    // Wrapping must not turn the kind into a file one: not_registered still gives not_found here.
    EXPECT_EQ(app::command_error_from_files(core::FileError::notepad_error(error)).kind_word(), kind);
  }

  using core::FileError;
  // The system error code doesn't affect the kind: permission denied on a read and a full disk on
  // a write are both file_io. A file that is too large is invalid_input, not file_io.
  const std::pair<FileError, const char*> files[] = {
      {FileError::other("Choose some files first."), "invalid_input"},
      {FileError::read("/x", std::make_error_code(std::errc::permission_denied)), "file_io"},
      {FileError::write("/x", std::make_error_code(std::errc::no_space_on_device)), "file_io"},
      {FileError::too_large("/x", 268435457), "invalid_input"},
      {FileError::not_encrypted(), "damaged_file"},
      {FileError::damaged("the contents don't match their checksum"), "damaged_file"},
  };
  for (const auto& [error, kind] : files) {
    const auto c = app::command_error_from_files(error);
    EXPECT_EQ(c.kind_word(), kind) << error.display();
    EXPECT_EQ(c.message, error.display());
  }

  using core::PasswordMessageError;
  // A wrong password has a kind of its own, apart from damaged contents, so a caller can tell the
  // two apart without reading the message. Finding no armor is invalid_input, as in the notepad
  // table, but no_message is not_found.
  const std::pair<PasswordMessageError, const char*> password[] = {
      {PasswordMessageError::other("Enter a password."), "invalid_input"},
      {PasswordMessageError::no_message(), "not_found"},
      {PasswordMessageError::wrong_password(), "wrong_password"},
      {PasswordMessageError::damaged("the nonce is the wrong size"), "damaged_file"},
      {PasswordMessageError(core::ArmorError::nothing_found()), "invalid_input"},
  };
  for (const auto& [error, kind] : password) {
    const auto c = app::command_error_from_password(error);
    EXPECT_EQ(c.kind_word(), kind) << error.display();
    EXPECT_EQ(c.message, error.display());
  }
}
