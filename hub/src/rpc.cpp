/*
 * Turns a parsed request into a `Dispatch`, a task together with where it is to run. The channel
 * methods are tried first, then the mail methods, then the names matched here, and a name that
 * none of them takes gets a "Method not found" answer. Of the methods matched here, information
 * and parameter errors are answered with a ready envelope, while publishing and commitment lookups
 * become tasks that own their inputs and share the store. Those tasks meet in the held documents,
 * guarded by `documents_lock`.
 */
#include "vumo/hub/rpc.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "vumo/core/blake3.hpp"
#include "vumo/core/canonical_json.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/hub.hpp"
#include "vumo/core/key_text.hpp"
#include "vumo/core/profile.hpp"
#include "vumo/hub/channel_posts.hpp"
#include "vumo/hub/mail_methods.hpp"
#include "vumo/hub/names.hpp"
#include "vumo/rpc/methods.hpp"
#include "vumo/services/log.hpp"

namespace vumo::hub {

using core::JsonNode;
using core::Value;

namespace {

std::string rpc_lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Value error_envelope(const Value& id, int code, std::string message) {
  return rpc_error_response(id, code, message);
}

// Null for a missing value and for one that is not a string, so callers test once for both. The
// pointer reaches into the value and lasts no longer than it does.
const std::string* text_param(const Value* v) { return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr; }

// The document's own form is checked first, then the name's registration and signing key, then the
// signature; nothing is stored until all of them pass.
Value publish(HubStore& store, const Value& id, const std::string& name, const Value& document,
              const std::string& signature) {
  // Code -1 marks a refusal found while publishing; parameters of the wrong shape were answered
  // with -32602 before this runs.
  auto fail = [&](std::string message) { return error_envelope(id, -1, std::move(message)); };
  if (auto checked = core::check_profile_document(document); !checked) return fail(core::profile_error_display(checked.error()));
  // Goes into the signed statement along with the name, so a signature made for another document
  // or another name does not verify.
  const core::Hash32 commitment = core::canonical_commitment(document);

  // Checked before the node is asked: a name too long to exist is answered as not registered
  // without a call.
  if (!could_be_bitname(name)) return fail(core::HubError::not_registered(name).display());
  // Two layers: an error means the node could not answer, an empty record means it answered that
  // there is no such name. The signature check below splits the same way, into an error and false.
  auto record = rpc::bitname_data(*store.node, core::blake3_hash(name));
  if (!record) return fail(fmt::format("cannot check the name: {}", record.error().display()));
  if (!*record) return fail(fmt::format("no BitName called `{}` is registered", name));
  const auto& key = (*record)->data.signing_pubkey;
  if (!key) return fail(fmt::format("`{}` has no signing key to authorize uploads", name));

  auto normalized = core::normalize_signature_hex(signature);
  if (!normalized) return fail(normalized.error().display());
  const std::string statement = core::resolver_publish_statement(name, commitment);
  auto verified = rpc::verify_signature(*store.node, *normalized, *key, rpc::SignatureKind::Arbitrary, statement);
  if (!verified) return fail(fmt::format("cannot check the signature: {}", verified.error().display()));
  if (!*verified) return fail(fmt::format("the signature isn't from `{}`'s current signing key", name));

  // Stays empty when the name's record has no commitment; the store is told either way.
  std::optional<std::string> on_chain;
  if (const auto& held = (*record)->data.commitment) on_chain = core::hex_encode_32(*held);
  // Begins as an error only so that it can be declared outside the lock's scope. The calls to the
  // node are done by now, so no reader waits on them.
  Result<std::string, std::string> stored = Unexpected(std::string());
  {
    std::unique_lock lock(store.documents_lock);
    stored = store_document(store.documents, name, document, on_chain);
  }
  if (!stored) return fail(fmt::format("cannot store the document: {}", stored.error()));
  app::log_info(app::kHubTarget, "stored profile", {{"name", name}, {"commitment", *stored}});
  return rpc_result_response(id, Value(*stored));
}

Value commit_lookup(const HubStore& store, const Value& id, std::string key) {
  std::optional<Value> found;
  {
    // The document is copied out under the lock, since an entry in the map may change once the
    // lock is released.
    std::shared_lock lock(store.documents_lock);
    if (auto it = store.documents.by_commitment.find(key); it != store.documents.by_commitment.end())
      found = it->second;
  }
  if (!found) return error_envelope(id, -1, "no document with that commitment is hosted here");
  return rpc_result_response(id, std::move(*found));
}

}  // namespace

Value rpc_result_response(const Value& id, Value result) {
  Value out = Value::object();
  out["id"] = id;
  out["jsonrpc"] = "2.0";
  out["result"] = std::move(result);
  return out;
}

Value rpc_error_response(const Value& id, int code, std::string_view message) {
  Value out = Value::object();
  out["error"] = Value{{"code", code}, {"message", std::string(message)}};
  out["id"] = id;
  out["jsonrpc"] = "2.0";
  return out;
}

// Finds a parameter by position in an array or by key in an object. A JSON null counts as missing,
// as does any `params` of another type: position 1 of ["a"] and of ["a", null] both give null. The
// result points into `params`.
const Value* rpc_param(const Value& params, std::size_t position, std::string_view key) {
  const Value* found = nullptr;
  if (params.is_array()) {
    if (position < params.size()) found = &params[position];
  } else if (params.is_object()) {
    if (auto it = params.find(key); it != params.end()) found = &*it;
  }
  return found && !found->is_null() ? found : nullptr;
}

Value build_hub_info(const HubConfig& config) {
  Value roles = Value::array({"resolver", "directory", "channels"});
  // The only role that depends on the configuration; the other three are always announced.
  if (config.mailbox) roles.push_back("mailbox");
  Value info = Value::object();
  info["name"] = config.hub_name ? Value(*config.hub_name) : Value(nullptr);
  info["roles"] = std::move(roles);
  info["relay_url"] = nullptr;
  info["retention_days"] = config.retention_days;
  // This and the next limit are written out as numbers, apart from the constants that deposits are
  // checked against, so a change there has to be made here as well.
  info["max_envelope_bytes"] = 262144;
  info["max_envelopes_per_name"] = 256;
  info["version"] = std::string(kHubVersion);
  return info;
}

Value build_resolver_info(const HubConfig& config) {
  const auto& ip = config.public_ip;
  Value info = Value::object();
  info["bitname_commit_addr_v4"] = fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], config.public_port);
  info["max_document_bytes"] = 65536;
  info["version"] = std::string(kHubVersion);
  return info;
}

Dispatch dispatch_rpc(std::shared_ptr<HubStore> store, RpcRequest request) {
  // Channel posts.
  if (auto channel = dispatch_channel_methods(store, request)) return std::move(*channel);

  const std::string& m = request.method;
  // Moved out only after the channel methods have declined, as they are given the whole request.
  // `m` and the parameters are still read from `request` below.
  Value id = std::move(request.id);
  // The envelope is finished before the task exists; running the task just hands out a copy.
  auto here = [](Value envelope) {
    return Dispatch{RunOn::Here, [e = std::move(envelope)] { return e; }};
  };
  // The mailbox and the endpoint directory.
  if (auto mail = dispatch_mail_method(store, id, m, request.params)) return std::move(*mail);
  // Sorted by the length of the method name, so a new method must go under the case for its exact
  // length or it is never matched: "vumo_publish" has 12 characters.
  switch (m.size()) {
    case 12:
      if (m == "vumo_publish") {
        const Value& params = request.params;
        const std::string* name = text_param(rpc_param(params, 0, "name"));
        const Value* document = rpc_param(params, 1, "document");
        const std::string* signature = text_param(rpc_param(params, 2, "signature"));
        if (!name || !document || !document->is_object() || !signature)
          return here(rpc_error_response(id, -32602, "expected [name, document, signature]"));
        // The pointers reach into `request`, which is gone once this function returns, so the task
        // takes copies and keeps the store alive through its shared pointer.
        return Dispatch{RunOn::Workers, [store, id, name = *name, document = *document, signature = *signature] {
                          return publish(*store, id, name, document, signature);
                        }};
      }
      break;
    case 13:
      if (m == "vumo_hub_info") return here(rpc_result_response(id, build_hub_info(store->config)));
      break;
    case 14:
      if (m == "bitname_commit") {
        const Value& params = request.params;
        const Value* bytes = nullptr;
        if (params.is_object()) {
          if (auto it = params.find("bytes"); it != params.end()) bytes = &*it;
        } else if (params.is_array() && !params.empty()) {
          bytes = &params[0];
        }
        // An explicit null gets the same explanation as a missing `bytes`, not the complaint about
        // its type.
        if (bytes && bytes->is_null()) bytes = nullptr;
        if (!bytes)
          return here(rpc_error_response(
              id, -32602, "this is a shared resolver: call bitname_commit with the name's on-chain commitment as `bytes`"));
        if (!bytes->is_string()) return here(rpc_error_response(id, -32602, "`bytes` must be a hex string"));
        // Each leading "0x" is dropped and the rest lowered, so "0x0xAB" looks up "ab". Length and
        // digits are not checked: text that matches no held commitment is answered as not hosted
        // here.
        std::string_view key = bytes->get_ref<const std::string&>();
        while (key.starts_with("0x")) key.remove_prefix(2);
        return Dispatch{RunOn::Lookups, [store, id, key = rpc_lower_ascii(key)] { return commit_lookup(*store, id, key); }};
      }
      break;
    case 18:
      if (m == "vumo_resolver_info") return here(rpc_result_response(id, build_resolver_info(store->config)));
      break;
    default:
      break;
  }
  return here(rpc_error_response(id, -32601, fmt::format("Method not found: {}", m)));
}

}  // namespace vumo::hub
