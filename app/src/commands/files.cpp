// Checksum lists, encrypted-file containers and detached file signatures. Every body gets the
// node client first when it needs the node, and changes the shared state only after its work
// succeeded.

#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/registry.hpp"
#include "vumo/app/dispatch/error_conversions.hpp"
#include "vumo/app/names/names_store.hpp"
#include "vumo/app/workbench/workbench.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/armor.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/file_container.hpp"
#include "vumo/core/file_hash.hpp"
#include "vumo/core/files.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/json.hpp"
#include "vumo/core/text.hpp"
#include "vumo/rpc/methods.hpp"

namespace vumo::app::commands {
namespace {

namespace fs = std::filesystem;
using core::Doc;

inline constexpr std::string_view kSignatureSuffix = "bnsig";

Result<rpc::RpcClientRef, CommandError> node_client_of(const CommandContext& context) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(context));
  return state->node_client();
}

// file_name, signed_file_name, content_matches, trusted, verification
Doc file_verification_doc(const FileVerification& file) {
  Doc out = Doc::object();
  out["file_name"] = file.file_name;
  out["signed_file_name"] = file.signed_file_name;
  out["content_matches"] = file.content_matches;
  out["trusted"] = file.trusted;
  out["verification"] = signature_check_doc(file.verification);
  return out;
}

// A signer given as empty or white space only means none.
std::optional<std::string> chosen_signer(OptionalText sign_as) {
  if (!sign_as || core::trim(*sign_as).empty()) return std::nullopt;
  return sign_as;
}

// An output or signature path given as empty text means none: the default place, never the
// folder the program happens to run in.
OptionalText chosen_path(OptionalText path) {
  if (path && path->empty()) return std::nullopt;
  return path;
}

CommandOutcome checksums_create(const CommandContext&, Texts paths, OptionalText output_path) {
  output_path = chosen_path(std::move(output_path));
  fs::path out;
  if (output_path) {
    out = fs::path(*output_path);
  } else {
    if (paths.empty() || !fs::path(paths.front()).has_relative_path())
      return Unexpected(command_error_new(CommandErrorKind::InvalidInput, "Choose some files first."));
    out = core::checksums_file_name(fs::path(paths.front()).parent_path());
  }
  const std::vector<fs::path> files(paths.begin(), paths.end());
  auto created = core::checksums_create_text(files, out);
  if (!created) return Unexpected(command_error_from_files(std::move(created).error()));
  Doc reply = Doc::object();
  reply["output_path"] = created->output_path.string();
  reply["files"] = created->files;
  return reply;
}

// The report is written straight to text: a list of millions of lines would cost several times
// the text as a document first. The text is the one the document writer gives (the names come
// from a list that was checked to be UTF-8).
TextOutcome checksums_verify(const CommandContext&, Text path) {
  auto report = core::checksums_verify_text(fs::path(path));
  if (!report) return Unexpected(command_error_from_files(std::move(report).error()));
  std::string out;
  out.reserve(48 + report->checked.size() * 48);
  out += R"({"checked":[)";
  for (std::size_t i = 0; i < report->checked.size(); ++i) {
    const auto& entry = report->checked[i];
    out += i == 0 ? R"({"file_name":)" : R"(,{"file_name":)";
    core::json_append_string(out, entry.file_name);
    out += R"(,"outcome":")";
    out += core::check_outcome_word(entry.outcome);
    out += R"("})";
  }
  out += fmt::format(R"(],"ok":{},"failed":{}}})", report->ok, report->failed);
  return JsonText{std::move(out), std::nullopt};
}

CommandOutcome file_encrypt(const CommandContext& context, Text recipient, Text path, OptionalText sign_as) {
  // The first of two passes over the file (its size and its hash) runs while the node's secret
  // is awaited; the second pass seals it into the container while it streams to disk.
  core::FileHashTask hashing(fs::path(path), core::kFileSizeLimit);
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, node_client_of(context));
  const std::optional<std::string> signer = chosen_signer(std::move(sign_as));

  auto source = core::snapshot_of(hashing.take());
  if (!source) return Unexpected(command_error_from_files(std::move(source).error()));
  core::InnerHeader inner;
  inner.file_name = core::file_name_of(fs::path(path));
  inner.size = source->identity.size;
  inner.blake3 = source->blake3;

  auto found = file_recipient(*client, recipient);
  if (!found) return Unexpected(command_error_from_core(std::move(found).error()));
  if (signer) {
    if (auto signed_header = sign_file_header(*client, *signer, inner); !signed_header)
      return Unexpected(command_error_from_core(std::move(signed_header).error()));
  }

  const fs::path out = core::path_with_suffix(fs::path(path), core::kEncryptedFileSuffix);
  if (auto written = core::write_encrypted_file(fs::path(path), *source, inner, found->name, found->encryption_key,
                                                node_encrypt_msg(*client), out); !written)
    return Unexpected(command_error_from_files(std::move(written).error()));

  context.state->update_names([&](NamesStore& store) { push_recent_name(store, found->name); });
  if (inner.signer) remember_own_name(*context.state, *inner.signer);

  Doc reply = Doc::object();
  reply["output_path"] = out.string();
  reply["recipient"] = found->name;
  reply["signer"] = inner.signer ? Doc(*inner.signer) : Doc(nullptr);
  return reply;
}

CommandOutcome file_decrypt(const CommandContext& context, Text path, OptionalText output_dir) {
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, node_client_of(context));
  const core::DecryptMsg decrypt = [&](std::string_view key,
                                       std::string_view ciphertext) -> Result<core::Bytes, core::NodeDecryptError> {
    auto plain = rpc::decrypt_msg(*client, key, ciphertext);
    if (!plain) {
      const bool not_held = rpc::is_not_found_error(plain.error());
      return Unexpected(core::NodeDecryptError{core::NotepadError::from_node(std::move(plain).error()), not_held});
    }
    return std::move(*plain);
  };
  const core::VerifyText<core::SignatureCheck> verify = [&](std::string_view armored) {
    return verify_text(*client, armored);
  };
  output_dir = chosen_path(std::move(output_dir));
  const fs::path folder = output_dir ? fs::path(*output_dir) : fs::path(path).parent_path();
  // Opened into a temporary file in the output folder; it gets its name only once the whole
  // container checked out, as a new file: nothing already there is replaced.
  auto opened = core::open_encrypted_file_to<core::SignatureCheck>(
      fs::path(path), folder.empty() ? fs::path(".") : folder, decrypt, verify);
  if (!opened) return Unexpected(command_error_from_files(std::move(opened).error()));
  auto written = opened->file.save_new(folder);
  if (!written) return Unexpected(command_error_from_files(std::move(written).error()));

  std::optional<FileVerification> verification;
  if (opened->signature) {
    auto& check = *opened->signature;
    verification = file_signer_verdict(*context.state,
                                       FileVerifyOutcome{std::move(check.verification), std::move(check.file_name),
                                                         std::move(check.signed_file_name), check.content_matches},
                                       rpc_node_access_factory());
  }
  Doc reply = Doc::object();
  reply["output_path"] = written->string();
  reply["recipient"] = opened->recipient;
  reply["verification"] = verification ? file_verification_doc(*verification) : Doc(nullptr);
  return reply;
}

CommandOutcome file_sign(const CommandContext& context, Text signer, Text path) {
  // Hashed as a stream while the node's secret is awaited and the signer's key is looked up: the
  // size is what was hashed, and a file that changed meanwhile is refused. A file that could not
  // be hashed is the answer before anything the node said.
  core::FileHashTask hashing(fs::path(path), core::kFileSizeLimit);
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, node_client_of(context));
  auto name = signing_name(*client, signer);
  auto source = core::snapshot_of(hashing.take());
  if (!source) return Unexpected(command_error_from_files(std::move(source).error()));
  if (!name) return Unexpected(command_error_from_core(std::move(name).error()));
  const std::string digest = std::move(source->blake3);
  const std::uint64_t size = source->identity.size;

  auto signed_note = sign_text_as(*client, std::move(*name), core::file_statement(digest));
  if (!signed_note) return Unexpected(command_error_from_core(std::move(signed_note).error()));
  core::FileSignatureBlock block{signed_note->signer, signed_note->verifying_key, core::file_name_of(fs::path(path)),
                                 size, digest, core::signed_block_signature(signed_note->armored)};
  const fs::path out = core::path_with_suffix(fs::path(path), kSignatureSuffix);
  if (auto written = core::write_file(out, core::armor_file_signature(block)); !written)
    return Unexpected(command_error_from_files(std::move(written).error()));
  remember_own_name(*context.state, signed_note->signer);

  Doc reply = Doc::object();
  reply["signature_path"] = out.string();
  reply["signer"] = signed_note->signer;
  reply["blake3"] = digest;
  return reply;
}

CommandOutcome file_verify(const CommandContext& context, Text path, OptionalText signature_path) {
  // The file is hashed while the node's secret is awaited, the signature file is read and the
  // node checks the signature; a failure before the digest is needed stops it.
  core::FileHashTask hashing(fs::path(path), core::kFileSizeLimit);
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, node_client_of(context));
  signature_path = chosen_path(std::move(signature_path));
  const fs::path sig_path =
      signature_path ? fs::path(*signature_path) : core::path_with_suffix(fs::path(path), kSignatureSuffix);
  auto raw = core::read_file_capped(sig_path);
  if (!raw) return Unexpected(command_error_from_files(std::move(raw).error()));
  const std::string_view text = core::as_chars(*raw);
  if (!core::utf8_valid(text))
    return Unexpected(command_error_from_files(core::FileError::damaged("the signature file isn't text")));
  auto block = core::armor_read_file_signature(text);
  if (!block) return Unexpected(command_error_from_files(core::FileError::damaged(block.error().display())));

  // The statement is rebuilt from the signed digest, so a changed file still shows a valid
  // signature; the node checks it while the file is still being hashed. A file that could not be
  // hashed is still the answer before anything the node said.
  const std::string signed_block = core::armor_signed_message(
      core::SignedBlock{core::file_statement(block->blake3), block->signer, block->key, block->signature});
  auto check = verify_text(*client, signed_block);

  auto digest = core::snapshot_of(hashing.take());
  if (!digest) return Unexpected(command_error_from_files(std::move(digest).error()));
  if (!check) return Unexpected(command_error_from_core(std::move(check).error()));

  const bool content_matches = digest->blake3 == block->blake3;
  FileVerification verdict = file_signer_verdict(
      *context.state,
      FileVerifyOutcome{std::move(*check), core::file_name_of(fs::path(path)), block->file, content_matches},
      rpc_node_access_factory());
  return file_verification_doc(verdict);
}

}  // namespace

void add_files_commands(CommandTable& t) {
  t.add<Texts, OptionalText>("checksums_create", {"paths", "outputPath"}, checksums_create);
  t.add<Text>("checksums_verify", {"path"}, checksums_verify);
  t.add<Text, OptionalText>("file_decrypt", {"path", "outputDir"}, file_decrypt);
  t.add<Text, Text, OptionalText>("file_encrypt", {"recipient", "path", "signAs"}, file_encrypt);
  t.add<Text, Text>("file_sign", {"signer", "path"}, file_sign);
  t.add<Text, OptionalText>("file_verify", {"path", "signaturePath"}, file_verify);
}

}  // namespace vumo::app::commands
