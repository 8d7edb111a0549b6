// Publishing a profile: the document is checked, stored where the hosting says, and committed to
// by a name update. The steps run in order and nothing is retried; a resolver keeps what it
// stored even when the name update then fails.

#include <fmt/format.h>

#include "vumo/app/profiles/profiles.hpp"
#include "vumo/app/workbench/workbench.hpp"
#include "vumo/core/canonical_json.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/hub.hpp"
#include "vumo/rpc/conversions.hpp"
#include "vumo/rpc/methods.hpp"
#include "vumo/rpc/node_access.hpp"

namespace vumo::app {

namespace {

ProfileError profile_node_error(rpc::RpcError error) { return {rpc::node_failure(std::move(error))}; }
ProfileError refused(std::string text) { return {ProfileError::ResolverRefused{std::move(text)}}; }

Ipv4SocketAddr to_app_addr(const rpc::SocketAddrV4& a) { return {a.ip, a.port}; }
rpc::SocketAddrV4 to_rpc_addr(const Ipv4SocketAddr& a) { return {a.ip, a.port}; }

// The document checks and the name's record, shared by both routines.
Result<NameLookup, ProfileError> checked_lookup(rpc::RpcClient& node, std::string_view name, const core::Value& document) {
  // The document is checked before the node is asked, so a malformed one fails without a lookup.
  VUMO_TRY(core::check_profile_document(document));
  auto found = lookup_bitname(node, name);
  if (!found) return Unexpected(core::profile_error_from(std::move(found).error()));
  return std::move(*found);
}

}  // namespace

core::JsonResult<ResolverInfo> deserialize_resolver_info(const core::Value& value) {
  // Built once, on the first call, and shared by later ones.
  static const auto record = core::JsonRecord<ResolverInfo>("struct ResolverInfo")
                                 .field("bitname_commit_addr_v4", &ResolverInfo::bitname_commit_addr_v4);
  return record.read(core::json_node_from(value));
}

// Has the node sign a statement tying the name to the document's commitment, then hands name,
// document and signature to the resolver. The address returned is the one the resolver reports for
// itself; the caller commits the name to it. Nothing here changes the name's own record.
Result<rpc::SocketAddrV4, ProfileError> publish_to_resolver(rpc::RpcClient& node, std::string_view url,
                                                            std::string_view name, const core::Value& document) {
  // Checks and looks up again even when publish_profile_doc has just done so, because this routine
  // can also be called alone and needs the signing key from the record.
  VUMO_TRY_ASSIGN(NameLookup found, checked_lookup(node, name, document));
  const core::Hash32 commitment = core::canonical_commitment(document);
  // A reference into found, so found must stay alive and unmoved until the signing is done.
  const auto& signing_key = found.data.data.signing_pubkey;
  if (!signing_key) return Unexpected(ProfileError{ProfileError::NoSigningKey{found.name}});

  const std::string statement = core::resolver_publish_statement(found.name, commitment);
  auto signature = rpc::sign_arbitrary_msg(node, *signing_key, statement);
  if (!signature) {
    // A not-found answer to the signing request is read as this node not holding the name; other
    // errors stay node failures.
    if (rpc::is_not_found_error(signature.error())) return Unexpected(ProfileError{ProfileError::NotHeld{found.name}});
    return Unexpected(profile_node_error(std::move(signature).error()));
  }

  auto endpoint = rpc::rpc_endpoint(url);
  if (!endpoint) return Unexpected(profile_node_error(std::move(endpoint).error()));
  auto resolver = rpc::build_rpc_client(std::move(*endpoint));
  if (!resolver) return Unexpected(profile_node_error(std::move(resolver).error()));

  // Asked before anything is published: if the resolver cannot give a readable address, the
  // routine stops while the resolver has stored nothing from it.
  auto info = rpc::call(**resolver, "vumo_resolver_info", core::Value::array(),
                        [](core::Value v) { return deserialize_resolver_info(v); });
  if (!info) return Unexpected(refused(info.error().display()));

  // The parameters go by position: name, document, signature.
  const core::Value params = core::Value::array({found.name, document, *signature});
  auto stored = rpc::call(**resolver, "vumo_publish", params, rpc::value_as_string);
  if (!stored) return Unexpected(refused(stored.error().display()));
  // The resolver answers with the hash of what it stored, and this must equal our commitment as
  // hex text. Otherwise the name would be pointed at a resolver holding some other document.
  if (*stored != core::hex_encode_32(commitment)) return Unexpected(refused("it stored a different document"));
  return info->bitname_commit_addr_v4;
}

// Settles the address first and updates the name last, so a failed check or a refusing resolver
// leaves the name as it was. The name found by the lookup, not the caller's text, is used from
// there on.
Result<ProfilePublish, ProfileError> publish_profile_doc(rpc::RpcClient& node, std::string_view name,
                                                         std::uint64_t started_at_ms, const core::Value& document,
                                                         const Hosting& hosting) {
  VUMO_TRY_ASSIGN(NameLookup found, checked_lookup(node, name, document));
  const core::Hash32 commitment = core::canonical_commitment(document);

  rpc::SocketAddrV4 address;
  // A self-hosted document is not sent anywhere here; only its commitment and the given address go
  // into the update.
  if (hosting.kind == Hosting::Kind::SelfHosted) {
    address = to_rpc_addr(hosting.addr);
  } else {
    VUMO_TRY_ASSIGN(address, publish_to_resolver(node, hosting.url, found.name, document));
  }

  // Commitment and address travel in one update, so the name does not point at the new address
  // while still committing to the old document.
  rpc::BitNameUpdate update;
  update.commitment = rpc::Update<core::Hash32>::set(commitment);
  update.socket_addr_v4 = rpc::Update<rpc::SocketAddrV4>::set(address);
  auto txid = rpc::submit_bitname_update(node, found.hash, update);
  if (!txid) return Unexpected(profile_node_error(std::move(txid).error()));
  // A successful call with an empty txid means that the node does not hold the name, which is a
  // different case from the call failing.
  if (!*txid) return Unexpected(ProfileError{ProfileError::NotHeld{found.name}});

  // The update has only been submitted at this point, so the job starts as pending.
  return ProfilePublish{found.name, std::move(**txid), core::hex_encode_32(commitment), to_app_addr(address),
                        UpdateStage::pending(), started_at_ms};
}

}  // namespace vumo::app

namespace vumo::core {

// Accepts two shapes: an object such as {"kind": "resolver", "url": "u"} and an array such as
// ["resolver", "u"]. Both first settle the kind through kind_of, then give the value to fill,
// which reads it as a URL or an address.
JsonResult<app::Hosting> JsonCodec<app::Hosting>::read(const JsonNode& n) {
  static const std::vector<std::string_view> kinds = {"resolver", "self_hosted"};
  const auto kind_of = [&](const JsonNode& word) -> JsonResult<app::Hosting::Kind> {
    if (!word.is_string()) return Unexpected(json_invalid_type(word, "variant identifier"));
    if (word.string() == "resolver") return app::Hosting::Kind::Resolver;
    if (word.string() == "self_hosted") return app::Hosting::Kind::SelfHosted;
    return Unexpected(json_unknown_variant(word.string(), kinds, word.end()));
  };
  const auto fill = [](app::Hosting::Kind kind, const JsonNode* value) -> JsonResult<app::Hosting> {
    const char* key = kind == app::Hosting::Kind::Resolver ? "url" : "addr";
    // A null pointer means the input had no value for this kind, so the error names the key that
    // kind needs.
    if (!value) return Unexpected(json_missing_field(key));
    if (kind == app::Hosting::Kind::Resolver) {
      VUMO_TRY_ASSIGN(std::string url, JsonCodec<std::string>::read(*value));
      return app::Hosting::resolver(std::move(url));
    }
    VUMO_TRY_ASSIGN(app::Ipv4SocketAddr addr, JsonCodec<app::Ipv4SocketAddr>::read(*value));
    return app::Hosting::self_hosted(addr);
  };

  if (n.is_object()) {
    const JsonNode* word = nullptr;
    // The scan does not stop at the first match, because a second "kind" must be reported as a
    // duplicate.
    for (const auto& [key, value] : n.members())
      if (key == "kind") {
        if (word) return Unexpected(json_duplicate_field("kind"));
        word = &value;
      }
    if (!word) return Unexpected(json_missing_field("kind", n.end()));
    VUMO_TRY_ASSIGN(app::Hosting::Kind kind, kind_of(*word));
    const std::string_view wanted = kind == app::Hosting::Kind::Resolver ? "url" : "addr";
    const JsonNode* value = nullptr;
    // A second pass is needed since the wanted key depends on the kind, which may come after it in
    // the object. Other keys are ignored: an "addr" beside the kind "resolver" causes no error.
    for (const auto& [key, member] : n.members())
      if (key == wanted) {
        if (value) return Unexpected(json_duplicate_field(wanted));
        value = &member;
      }
    return fill(kind, value);
  }
  if (n.is_array()) {
    if (n.items().empty()) return Unexpected(json_missing_field("kind", n.end()));
    VUMO_TRY_ASSIGN(app::Hosting::Kind kind, kind_of(n.items()[0]));
    // Checked after the kind, so ["other", 1, 2] is reported as an unknown variant and not as a
    // wrong length.
    if (n.items().size() > 2) return Unexpected(json_invalid_length(n.items().size(), "fewer elements in array"));
    // An array holding the kind alone, such as ["resolver"], ends in fill's missing field error
    // for "url".
    return fill(kind, n.items().size() == 2 ? &n.items()[1] : nullptr);
  }
  return Unexpected(json_invalid_type(n, "internally tagged enum Hosting"));
}

// Writes only the object form, with the same key that read looks for under that kind.
Doc JsonCodec<app::Hosting>::write(const app::Hosting& h) {
  Doc d = Doc::object();
  if (h.kind == app::Hosting::Kind::Resolver) {
    d["kind"] = "resolver";
    d["url"] = h.url;
  } else {
    d["kind"] = "self_hosted";
    d["addr"] = h.addr.to_string();
  }
  return d;
}

}  // namespace vumo::core
