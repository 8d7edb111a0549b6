// The fake as a hosted resolver and as a name's own server: documents published under a
// signature of the name's signing key on the fake chain, and served by their commitment.
#include <sodium.h>

#include <fmt/format.h>

#include "fake_node.hpp"
#include "vumo/core/canonical_json.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/hub.hpp"
#include "vumo/core/key_text.hpp"
#include "vumo/core/profile.hpp"

namespace vumo::fake {
namespace {

using R = Result<Value, MethodError>;

// JSON-RPC leaves -32000 to -32099 to the server; this code marks a refusal by the resolver, while
// malformed parameters go through invalid_params.
constexpr std::int64_t kHubError = -32000;

MethodError hub_error(std::string message) { return {kHubError, std::move(message), {}}; }

// A signature or key that can't be parsed gives plain false, so publish answers it with the same
// refusal as a signature that doesn't match.
bool signature_verifies(std::string_view signature, std::string_view key_text, std::string_view message) {
  auto normalized = core::normalize_signature_hex(signature);
  auto key = core::key_text_bytes(key_text, core::kVerifyingKeyPrefix);
  if (!normalized || !key) return false;
  auto bytes = core::hex_decode(std::string_view(*normalized).substr(2));
  // libsodium takes the signature as a bare pointer and reads crypto_sign_BYTES from it, so a
  // shorter one must be turned away before the call.
  if (!bytes || bytes->size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(bytes->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key->data()) == 0;
}

// The key is derived from the document itself, so storing the same document again only overwrites
// its own entry.
std::string store(FakeNode& node, const Value& document) {
  std::string hex = core::hex_encode_32(core::canonical_commitment(document));
  node.documents.by_commitment[hex] = document;
  return hex;
}

// Checks run from the parameters' shape to the document, the name's registration and last the
// signature. Nothing is stored until all have passed, so a refused call leaves the documents as
// they were. The answer is the commitment in hex, which commit accepts as its parameter.
R publish(FakeNode& node, const Value& params) {
  if (!params.is_array() || params.size() != 3 || !params[0].is_string() || !params[2].is_string())
    return Unexpected(invalid_params("expected [name, document, signature]"));
  const std::string& name = params[0].get_ref<const std::string&>();
  const Value& document = params[1];
  if (!document.is_object()) return Unexpected(hub_error("the profile must be a JSON object"));
  if (auto checked = core::check_profile_document(document); !checked)
    return Unexpected(hub_error(checked.error().display()));
  // The chain's names are keyed by the BLAKE3 hash of the name in hex, not by its text.
  const auto record = node.chain.names.find(core::blake3_hex(core::as_bytes(name)));
  if (record == node.chain.names.end()) return Unexpected(hub_error(fmt::format("no BitName called `{}` is registered", name)));
  const Value& key = (*record).second["signing_pubkey"];
  if (!key.is_string()) return Unexpected(hub_error(fmt::format("`{}` publishes no signing key", name)));
  const core::Hash32 commitment = core::canonical_commitment(document);
  // What is signed is a statement made from the name and the commitment, not the document's own
  // text.
  const std::string statement = core::resolver_publish_statement(name, commitment);
  if (!signature_verifies(params[2].get_ref<const std::string&>(), key.get_ref<const std::string&>(), statement))
    return Unexpected(hub_error(fmt::format("the signature is not `{}`'s", name)));
  return Value(store(node, document));
}

R commit(FakeNode& node, const Value& params) {
  if (!params.is_array() || params.size() != 1) return Unexpected(invalid_params("expected [commitment]"));
  if (params[0].is_null()) {
    // A null commitment names no document, so it is answered only after resolver_control has
    // chosen one to stand for it.
    if (!node.documents.null_answer)
      return Unexpected(hub_error("this resolver holds many names' documents; ask for one by its commitment"));
    return node.documents.by_commitment[*node.documents.null_answer];
  }
  if (!params[0].is_string()) return Unexpected(invalid_params("the commitment must be text"));
  auto hash = core::parse_hex32(params[0].get_ref<const std::string&>());
  if (!hash) return Unexpected(invalid_params(hash.error().display()));
  // Encoding the parsed hash again gives the same form of key that store writes, whatever spelling
  // the caller used.
  const auto it = node.documents.by_commitment.find(core::hex_encode_32(*hash));
  if (it == node.documents.by_commitment.end())
    return Unexpected(hub_error(fmt::format("no document with commitment {}", core::hex_encode_32(*hash))));
  return it->second;
}

}  // namespace

void register_resolver_methods(FakeNode& node) {
  node.add_method("vumo_resolver_info", [](FakeNode& n, Wallet&, const Value&) -> R {
    return Value{{"bitname_commit_addr_v4", n.listen_address}};
  });
  node.add_method("vumo_publish", [](FakeNode& n, Wallet&, const Value& params) { return publish(n, params); });
  node.add_method("bitname_commit", [](FakeNode& n, Wallet&, const Value& params) { return commit(n, params); });
}

// An empty optional means the method isn't handled here, which differs from a returned R holding
// an error. The document skips publish's profile, registration and signature checks, so a test can
// plant any JSON object.
std::optional<R> resolver_control(FakeNode& node, const std::string& method, const Value& params) {
  if (method != "fake_doc") return std::nullopt;
  if (!params.is_object() || !params.contains("document") || !params["document"].is_object())
    return R(Unexpected(invalid_params("fake_doc needs {\"document\": {…}}")));
  std::string hex = store(node, params["document"]);
  // Only a JSON true counts. A later call with it replaces the earlier choice, and a call without
  // it leaves that choice alone.
  if (params.contains("null") && params["null"] == true) node.documents.null_answer = hex;
  return R(Value(std::move(hex)));
}

}  // namespace vumo::fake
