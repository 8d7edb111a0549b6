#pragma once
// One conversion per source error type: which variant becomes which kind. The message is always
// the source error's own display text; only a PayMail "would send" carries data.

#include "vumo/app/dispatch/command_error.hpp"
#include "vumo/app/node_setup/node_setup_error.hpp"
#include "vumo/core/backup.hpp"
#include "vumo/core/channel_rules.hpp"
#include "vumo/core/files.hpp"
#include "vumo/core/notepad_error.hpp"
#include "vumo/core/password_message.hpp"
#include "vumo/core/profile.hpp"
#include "vumo/core/wallet_rules.hpp"
#include "vumo/rpc/error.hpp"

namespace vumo::app {

// The node rule, also applied wherever another error wraps a node error.
CommandErrorKind command_error_kind_of(const rpc::RpcError& error);

CommandError command_error_from_rpc(rpc::RpcError error);
CommandError command_error_from_core(core::NotepadError error);
CommandError command_error_from_files(core::FileError error);
CommandError command_error_from_password(core::PasswordMessageError error);
CommandError command_error_from_backup(core::BackupError error);
CommandError command_error_from_channel(core::ChannelError error);
CommandError command_error_from_profile(core::ProfileError error);
// A "would send" carries {"price_sats": price} as data.
CommandError command_error_from_paymail(core::PaymailError error);
CommandError command_error_from_seed(core::NameError error);
CommandError command_error_from_wallet(core::SendError error);
CommandError command_error_from_node_setup(NodeSetupError error);

}  // namespace vumo::app
