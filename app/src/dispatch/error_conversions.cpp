/*
 * Turns the errors of the RPC client, the core library and node setup into one CommandError: a
 * kind, a message taken from the error's own display text, and optional data. Each public
 * converter picks the kind with a switch, a visitor or a table. A wrapped RpcError goes through
 * command_error_kind_of, so the same RPC failure gets the same kind whichever operation met it,
 * while a wrapped failure of another type becomes Internal. The data field stays empty except when
 * paymail reports WouldSend.
 */
#include "vumo/app/dispatch/error_conversions.hpp"

namespace vumo::app {

namespace {
using K = CommandErrorKind;

// Leaves data at nullopt, so an error that has to carry data builds its CommandError directly
// instead.
CommandError make(K kind, std::string message) { return CommandError{kind, std::move(message), std::nullopt}; }

// Serves command_error_from_core, and through it the paymail converter, as well as the notepad
// error nested in a file error. A changed mapping here therefore shifts the kinds of all three.
K core_kind(const core::NotepadError& e) {
  using N = core::NotepadError::Kind;
  // There is no default label, so a compiler that checks enum switches can point out a new kind
  // left unhandled; such a kind ends at the Internal below.
  switch (e.kind) {
    case N::Node:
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

// Timeout shares a kind with Unreachable, and Http shares one with Protocol, so a caller can tell
// the members of these pairs apart only by the message.
CommandErrorKind command_error_kind_of(const rpc::RpcError& error) {
  using R = rpc::RpcError::Kind;
  switch (error.kind) {
    case R::InvalidEndpoint: return K::Config;
    case R::Unreachable: return K::Unreachable;
    case R::Timeout: return K::Unreachable;
    case R::Unauthorized: return K::Unauthorized;
    case R::Http: return K::Protocol;
    // In JSON-RPC the code -32601 means that the method was not found, so the node lacks the call
    // and the kind is Unsupported. Another code, such as -5, stays a plain Rpc error.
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
  // Internal survives only when error.kind matches none of the cases.
  K kind = K::Internal;
  switch (error.kind) {
    case F::Notepad:
      // The nested error decides the kind alone; the message below is still the display text of
      // the outer file error.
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

namespace vumo::app {

namespace {
using K = CommandErrorKind;

// Merges several lambdas into one object whose call operator is overloaded on their parameter
// types, which is what std::visit needs. The visitors below have no catch-all lambda, so an
// alternative that no lambda accepts stops the build instead of getting a wrong kind at run time.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// A node failure carried by a core error: the node rule when it holds our client's error.
K node_failure_kind(const core::NodeFailure& f) {
  // The typed lookup gives null when the failure holds something other than an RpcError, and the
  // kind is then Internal.
  if (const auto* e = f.as<rpc::RpcError>()) return command_error_kind_of(*e);
  return K::Internal;
}

// Returns just the kind. The channel converter does not call this directly but goes through
// command_error_from_profile, which adds the profile error's own text.
K profile_kind(const core::ProfileError& error) {
  using P = core::ProfileError;
  return std::visit(Overload{
                        [](const P::Node& n) { return node_failure_kind(n); },
                        [](const P::Other&) { return K::InvalidInput; },
                        [](const P::NotRegistered&) { return K::NotFound; },
                        [](const P::NotHeld&) { return K::NotYourKey; },
                        [](const P::NoSigningKey&) { return K::NotYourKey; },
                        [](const P::ResolverRefused&) { return K::Resolver; },
                        [](const P::NoSeed&) { return K::WalletNotSetUp; },
                    },
                    error.value);
}
}  // namespace

CommandError command_error_from_backup(core::BackupError error) {
  using B = core::BackupError::Kind;
  K kind = K::Internal;
  switch (error.kind) {
    case B::NotABackup: kind = K::DamagedFile; break;
    // Shares its kind with NotABackup and Damaged, so only the message can tell a newer format
    // from a broken file.
    case B::NewerFormat: kind = K::DamagedFile; break;
    case B::WrongPassphrase: kind = K::WrongPassphrase; break;
    case B::Damaged: kind = K::DamagedFile; break;
    case B::Other: kind = K::InvalidInput; break;
  }
  return CommandError{kind, error.display(), std::nullopt};
}

CommandError command_error_from_profile(core::ProfileError error) {
  return CommandError{profile_kind(error), error.display(), std::nullopt};
}

CommandError command_error_from_channel(core::ChannelError error) {
  using C = core::ChannelError::Kind;
  K kind = K::Internal;
  switch (error.kind) {
    case C::Other: kind = K::InvalidInput; break;
    case C::NotAChannel: kind = K::NotFound; break;
    case C::MayNotPost: kind = K::NotYourKey; break;
    case C::NotAMember: kind = K::NotYourKey; break;
    case C::TooLong: kind = K::InvalidInput; break;
    case C::Profile:
      // A channel error that carries a profile error is replaced by it entirely: both kind and
      // message come from the inner error. With no inner error present, the kind stays Internal
      // and the channel's own text is used.
      if (error.profile) return command_error_from_profile(std::move(*error.profile));
      break;
    // Whatever went wrong at the hub, the page's hint is the same.
    case C::Hub: kind = K::Unreachable; break;
    case C::Rpc:
      // The pointer form of any_cast yields null on a type mismatch instead of throwing, so an
      // unexpected payload leaves the kind at Internal.
      if (const auto* e = std::any_cast<rpc::RpcError>(&error.wrapped)) kind = command_error_kind_of(*e);
      break;
  }
  return CommandError{kind, error.display(), std::nullopt};
}

CommandError command_error_from_paymail(core::PaymailError error) {
  using P = core::PaymailError;
  // Handled before the visit because the whole error, message included, is handed to the core
  // converter. The Notepad lambda further down is there only because the visitor has to accept
  // each alternative.
  if (auto* notepad = std::get_if<P::Notepad>(&error.value)) return command_error_from_core(std::move(*notepad));
  std::optional<core::Value> data;
  const K kind = std::visit(Overload{
                                [](const P::Other&) { return K::InvalidInput; },
                                [](const P::NotRegistered&) { return K::NotFound; },
                                [](const P::NotHeld&) { return K::NotFound; },
                                [&](const P::WouldSend& w) {
                                  // The one lambda with a side effect: it fills the outer data
                                  // while choosing the kind. A price of 500 gives PaymentRequired
                                  // with price_sats 500, so the caller can read the amount without
                                  // parsing the message. The visit must finish before data is
                                  // moved into the result.
                                  data = core::Value{{"price_sats", w.price}};
                                  return K::PaymentRequired;
                                },
                                [](const P::MemoTooLong&) { return K::InvalidInput; },
                                [](const P::Notepad&) { return K::Internal; },
                                [](const P::Node& n) { return node_failure_kind(n); },
                            },
                            error.value);
  return CommandError{kind, error.display(), std::move(data)};
}

// NotHeld becomes NotYourKey here, as it does for profiles, whereas paymail maps its own NotHeld
// to NotFound. The visitors cannot be merged without changing one of these.
CommandError command_error_from_seed(core::NameError error) {
  using N = core::NameError;
  const K kind = std::visit(Overload{
                                [](const N::Node& n) { return node_failure_kind(n); },
                                [](const N::Other&) { return K::InvalidInput; },
                                [](const N::AlreadyRegistered&) { return K::NameTaken; },
                                [](const N::NotRegistered&) { return K::NotFound; },
                                [](const N::NotHeld&) { return K::NotYourKey; },
                                [](const N::NoSeed&) { return K::WalletNotSetUp; },
                                [](const N::SeedAlreadySet&) { return K::SeedAlreadySet; },
                                [](const N::BadPhrase&) { return K::InvalidInput; },
                            },
                            error.value);
  return CommandError{kind, error.display(), std::nullopt};
}

CommandError command_error_from_wallet(core::SendError error) {
  using S = core::SendError;
  const K kind = std::visit(Overload{
                                [](const S::Other&) { return K::InvalidInput; },
                                [](const S::NotAnAddress&) { return K::InvalidInput; },
                                [](const S::NotEnoughFunds&) { return K::NotEnoughFunds; },
                                [](const S::Node& n) { return node_failure_kind(n); },
                            },
                            error.value);
  return CommandError{kind, error.display(), std::nullopt};
}

CommandError command_error_from_node_setup(NodeSetupError error) {
  // One kind per variant, in the variant's order.
  static constexpr K kKinds[] = {K::Unsupported, K::Unreachable, K::DamagedFile, K::FileIo};
  // Catches a variant that grows or shrinks without the table, but not one whose alternatives are
  // reordered. Index 2, for instance, gives DamagedFile whatever type stands there, so the order
  // has to be kept by hand.
  static_assert(std::size(kKinds) == std::variant_size_v<decltype(error.value)>);
  return CommandError{kKinds[error.value.index()], error.display(), std::nullopt};
}

}  // namespace vumo::app
