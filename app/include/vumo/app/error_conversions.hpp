#pragma once
// One conversion per source error type: which variant becomes which kind. The message is always
// the source error's own display text; only a PayMail "would send" carries data.

#include "vumo/app/command_error.hpp"
#include "vumo/core/files.hpp"
#include "vumo/core/notepad_error.hpp"
#include "vumo/core/password_message.hpp"
#include "vumo/rpc/error.hpp"

namespace vumo::app {

// The node rule, also applied wherever another error wraps a node error.
CommandErrorKind command_error_kind_of(const rpc::RpcError& error);

CommandError command_error_from_rpc(rpc::RpcError error);
CommandError command_error_from_core(core::NotepadError error);
CommandError command_error_from_files(core::FileError error);
CommandError command_error_from_password(core::PasswordMessageError error);

}  // namespace vumo::app
