/*
 * Builds the errors that commands answer with and turns them into objects with kind, message and,
 * when present, data. Constructors set the kind and text; the two converters at the end differ in
 * that one copies from the error and the other consumes it.
 */
#include "vumo/app/dispatch/command_error.hpp"

#include <array>

#include "vumo/services/files.hpp"

namespace vumo::app {

namespace {
// The enum value is the index into this array, so the enumerators must run in the order of the
// macro's list. Too many words fail to compile, while too few would leave empty ones.
constexpr std::array<std::string_view, kCommandErrorKindCount> kWords = {
#define VUMO_KIND_WORD(name, word) word,
    VUMO_COMMAND_ERROR_KINDS(VUMO_KIND_WORD)
#undef VUMO_KIND_WORD
};
}  // namespace

std::string_view command_error_kind_word(CommandErrorKind kind) {
  return kWords[static_cast<std::size_t>(kind)];
}

CommandError command_error_new(CommandErrorKind kind, std::string_view message) {
  return CommandError{kind, std::string(message), std::nullopt};
}

CommandError command_error_internal(std::string message) {
  return CommandError{CommandErrorKind::Internal, std::move(message), std::nullopt};
}

// I/O errors get the Internal kind; only their text tells them apart.
CommandError command_error_from_io(const std::error_code& error) {
  return command_error_internal(io_text(error));
}

CommandError chat_undelivered_error(std::string_view name, const std::vector<std::string>& failures) {
  std::string message = "Couldn't get that to ";
  message += name;
  message += ": ";
  // Every route's own reason: the first alone would hide the one the user can act on (a hub
  // whose disk is full behind a peer who is away).
  if (failures.empty()) message += "nowhere to send it";
  // Two failures "a" and "b" for bob read "Couldn't get that to bob: a; b".
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) message += "; ";
    message += failures[i];
  }
  return CommandError{CommandErrorKind::ChatUndelivered, std::move(message), std::nullopt};
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += cause;
  return out;
}

core::Doc serialize_command_error(const CommandError& error) {
  core::Doc out = core::Doc::object();
  out["kind"] = std::string(error.kind_word());
  out["message"] = error.message;
  if (error.data) out["data"] = core::Doc(*error.data);
  return out;
}

// Moves message and data out of the error. Without data the member is left out, not set to null.
core::Value command_error_to_value(CommandError error) {
  core::Value out = core::Value::object();
  out["kind"] = std::string(error.kind_word());
  out["message"] = std::move(error.message);
  if (error.data) out["data"] = std::move(*error.data);
  return out;
}

}  // namespace vumo::app
