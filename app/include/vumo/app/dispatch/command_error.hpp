#pragma once
// The error object every command is rejected with: a kind the page maps to a hint, the sentence
// shown to the user, and (rarely) machine-readable data.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "vumo/core/json.hpp"

namespace vumo::app {

// Each kind once: its name here and its word in the page's vocabulary ("internal", …).
#define VUMO_COMMAND_ERROR_KINDS(X)         \
  X(Internal, "internal")                   \
  X(InvalidInput, "invalid_input")          \
  X(NotFound, "not_found")                  \
  X(FileIo, "file_io")                      \
  X(Config, "config")                       \
  X(Unreachable, "unreachable")             \
  X(Unauthorized, "unauthorized")           \
  X(Unsupported, "unsupported")             \
  X(Rpc, "rpc")                             \
  X(Protocol, "protocol")                   \
  X(NotYourKey, "not_your_key")             \
  X(WalletNotSetUp, "wallet_not_set_up")    \
  X(WrongPassphrase, "wrong_passphrase")    \
  X(WrongPassword, "wrong_password")        \
  X(DamagedFile, "damaged_file")            \
  X(NotEnoughFunds, "not_enough_funds")     \
  X(PaymentRequired, "payment_required")    \
  X(Resolver, "resolver")                   \
  X(NameTaken, "name_taken")                \
  X(SeedAlreadySet, "seed_already_set")     \
  X(Blocked, "blocked")                     \
  X(BmmFailed, "bmm_failed")                \
  X(ChatOffline, "chat_offline")            \
  X(ChatUndelivered, "chat_undelivered")    \
  X(Node, "node") /* chain_transaction's every node failure, whatever its cause */

enum class CommandErrorKind {
#define VUMO_KIND_NAME(name, word) name,
  VUMO_COMMAND_ERROR_KINDS(VUMO_KIND_NAME)
#undef VUMO_KIND_NAME
};
#define VUMO_KIND_ONE(name, word) +1
inline constexpr std::size_t kCommandErrorKindCount = 0 VUMO_COMMAND_ERROR_KINDS(VUMO_KIND_ONE);
#undef VUMO_KIND_ONE

// "internal", "invalid_input", … — the page's vocabulary.
std::string_view command_error_kind_word(CommandErrorKind kind);

struct CommandError {
  CommandErrorKind kind = CommandErrorKind::Internal;
  std::string message;
  std::optional<core::Value> data;

  std::string_view kind_word() const { return command_error_kind_word(kind); }
  bool operator==(const CommandError&) const = default;
};

CommandError command_error_new(CommandErrorKind kind, std::string_view message);
CommandError command_error_internal(std::string message);
// Kind "internal" with the operating system's text of the failure.
CommandError command_error_from_io(const std::error_code& error);
// "Couldn't get that to {name}: {first failure}" ("nowhere to send it" when none was collected).
CommandError chat_undelivered_error(std::string_view name, const std::vector<std::string>& failures);

// The rejection of a page command whose argument `key` cannot be read:
// "invalid args `{key}` for command `{command}`: {cause}".
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause);

// The object as written inside replies: `kind`, `message`, then `data` only when present.
core::Doc serialize_command_error(const CommandError& error);
// The object as the value a page call is rejected with (keys in byte order).
core::Value command_error_to_value(CommandError error);

// A success value or the error, written as {"ok":…} or {"err":…}.
template <class T>
using PartialResult = std::variant<T, CommandError>;

template <class T, class WriteOk>
core::Doc serialize_partial_result(const PartialResult<T>& result, WriteOk&& write_ok) {
  core::Doc out = core::Doc::object();
  if (const T* ok = std::get_if<T>(&result))
    out["ok"] = write_ok(*ok);
  else
    out["err"] = serialize_command_error(std::get<CommandError>(result));
  return out;
}

}  // namespace vumo::app
