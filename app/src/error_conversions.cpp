/*
 * Maps RPC, notepad, file and password-message errors to a CommandError, pairing a kind with the
 * error's display text and leaving data empty. Two helpers hold the shared rules:
 * command_error_kind_of for RPC failures and core_kind for notepad errors, which calls the former
 * when a node failure is inside.
 */
#include "vumo/app/error_conversions.hpp"

namespace vumo::app {

namespace {
using K = CommandErrorKind;

CommandError make(K kind, std::string message) { return CommandError{kind, std::move(message), std::nullopt}; }

K core_kind(const core::NotepadError& e) {
  using N = core::NotepadError::Kind;
  switch (e.kind) {
    case N::Node:
      // Null means that the carried failure is not an RpcError, so there is no RPC kind to
      // translate.
      if (const auto* node = e.node_as<rpc::RpcError>()) return command_error_kind_of(*node);
      return K::Internal;  // a node failure of a type we do not know: never produced
    case N::Armor: return K::InvalidInput;
    case N::Other: return K::InvalidInput;
    case N::NotRegistered: return K::NotFound;
    case N::NotPublished: return K::NotFound;
    case N::NotYourKey: return K::NotYourKey;
    case N::NoSeed: return K::WalletNotSetUp;
    case N::NotText: return K::InvalidInput;
  }
  return K::Internal;
}
}  // namespace

CommandErrorKind command_error_kind_of(const rpc::RpcError& error) {
  using R = rpc::RpcError::Kind;
  switch (error.kind) {
    case R::InvalidEndpoint: return K::Config;
    case R::Unreachable: return K::Unreachable;
    case R::Timeout: return K::Unreachable;
    case R::Unauthorized: return K::Unauthorized;
    case R::Http: return K::Protocol;
    // Code -32601 is JSON-RPC's method not found, reported as Unsupported; other codes stay Rpc.
    case R::Rpc: return error.code == -32601 ? K::Unsupported : K::Rpc;
    case R::Protocol: return K::Protocol;
  }
  return K::Internal;
}

CommandError command_error_from_rpc(rpc::RpcError error) {
  return make(command_error_kind_of(error), error.display());
}

CommandError command_error_from_core(core::NotepadError error) { return make(core_kind(error), error.display()); }

CommandError command_error_from_files(core::FileError error) {
  using F = core::FileError::Kind;
  K kind = K::Internal;
  switch (error.kind) {
    case F::Notepad:
      // Only the kind comes from the nested notepad error; the text remains that of the file
      // error.
      kind = core_kind(error.notepad);
      break;
    case F::Other: kind = K::InvalidInput; break;
    case F::Read: kind = K::FileIo; break;
    case F::Write: kind = K::FileIo; break;
    case F::TooLarge: kind = K::InvalidInput; break;
    case F::NotEncrypted: kind = K::DamagedFile; break;
    case F::Damaged: kind = K::DamagedFile; break;
  }
  return make(kind, error.display());
}

CommandError command_error_from_password(core::PasswordMessageError error) {
  using P = core::PasswordMessageError::Kind;
  // Keeps Internal for a value outside the listed kinds, so the result never has an unset kind.
  K kind = K::Internal;
  switch (error.kind) {
    case P::Other: kind = K::InvalidInput; break;
    case P::NoMessage: kind = K::NotFound; break;
    case P::WrongPassword: kind = K::WrongPassword; break;
    case P::Damaged: kind = K::DamagedFile; break;
    case P::Armor: kind = K::InvalidInput; break;
  }
  return make(kind, error.display());
}

}  // namespace vumo::app
