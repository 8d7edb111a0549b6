// Resolving a name's profile: its record from the node, the committed document from the
// configured resolver or the name's own server, then the linked documents inside it. Every
// lookup is a client of its own with a small reply cap; one resolution makes at most 16 of them,
// links included, strictly one after another. Nothing is cached: each call fetches again.

#include "vumo/services/profile_resolution.hpp"

#include <fmt/format.h>

#include "vumo/core/canonical_json.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/key_text.hpp"
#include "vumo/core/text.hpp"
#include "vumo/rpc/conversions.hpp"
#include "vumo/services/name_lookup.hpp"

namespace vumo::app {

namespace {

constexpr std::string_view kMethod = "bitname_commit";
constexpr std::string_view kTooMany = "too many lookups for one profile";
constexpr std::string_view kNoAddress = "the name publishes no address to fetch its data from";
constexpr std::string_view kLocal = "points to a local-network address, which Vumo doesn't follow by default";
constexpr std::string_view kResolverMismatch = "sent a different document";
constexpr std::string_view kServerMismatch = "sent data that doesn't match the name's on-chain commitment";
constexpr std::string_view kTooDeep = "linked data is nested too deeply";
constexpr std::string_view kBadHash = "the link has no valid `hash`";

// lookup_via_resolver starts the text for both unreachable and timed-out calls with this word, and
// fetch_by_commitment stops asking on it, so the two wordings must stay the same.
bool is_unreachable_text(std::string_view text) { return text.size() > 10 && text.starts_with("unreachable"); }

// Takes the place of a link that can't be followed, so one bad link leaves the rest of the
// document readable.
core::Value link_error(std::string text) { return core::Value{{"$error", std::move(text)}}; }

// {"$commit": …} and nothing else.
bool is_link(const core::Value& value) { return value.is_object() && value.size() == 1 && value.contains("$commit"); }

// Swaps the link in place for the document it commits to, or for an error object. The address used
// here becomes the default for links inside that document, so an `at` carries down until another
// replaces it.
void follow_link(core::Value& link, const std::optional<SocketAddr>& default_address, LookupContext& context,
                 std::uint8_t depth) {
  // Tested before any fetch, so links that keep nesting end here without spending a lookup.
  if (depth > kMaxLinkDepth) {
    link = link_error(std::string(kTooDeep));
    return;
  }
  const core::Value& body = link["$commit"];
  const auto hash_it = body.is_object() ? body.find("hash") : body.end();
  if (!body.is_object() || hash_it == body.end() || !hash_it->is_string()) {
    link = link_error(std::string(kBadHash));
    return;
  }
  auto hash = core::parse_hash_hex(hash_it->get_ref<const std::string&>());
  if (!hash) {
    link = link_error(std::string(kBadHash));
    return;
  }
  std::optional<SocketAddr> address = default_address;
  // An `at` string that doesn't parse is an error, not a fall back to the default address; one
  // that isn't a string is passed over.
  if (const auto at = body.find("at"); at != body.end() && at->is_string()) {
    const std::string& text = at->get_ref<const std::string&>();
    address = parse_socket_addr(text);
    if (!address) {
      // `text` points into `link`, so the message has to be built before the assignment destroys
      // it.
      link = link_error(fmt::format("bad address `{}`", text));
      return;
    }
  }
  FetchOutcome outcome = fetch_by_commitment(address, context, *hash, false);
  if (!outcome.found()) {
    // When nothing is found, the last attempt is the one for the address, so its outcome is shown
    // rather than an earlier resolver failure.
    link = link_error(outcome.attempts.empty() ? std::string(kNoAddress) : outcome.attempts.back().outcome);
    return;
  }
  resolve_map_links(*outcome.document, address, context, static_cast<std::uint8_t>(depth + 1));
  link = std::move(*outcome.document);
}

}  // namespace

// A leading bracket picks the IPv6 parser and anything else goes to the IPv4 one, so an IPv6
// address without brackets isn't tried as IPv6.
std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  if (text.starts_with('[')) {
    if (auto v6 = rpc::SocketAddrV6::parse(text)) return SocketAddr(*v6);
    return std::nullopt;
  }
  if (auto v4 = rpc::SocketAddrV4::parse(text)) return SocketAddr(*v4);
  return std::nullopt;
}

std::string socket_addr_text(const SocketAddr& addr) {
  return std::visit([](const auto& a) { return a.text(); }, addr);
}

bool is_local_network_socket(const SocketAddr& addr) {
  if (const auto* v4 = std::get_if<rpc::SocketAddrV4>(&addr)) return core::is_local_network_address(core::IpAddress::v4(v4->ip));
  return core::is_local_network_address(core::IpAddress::v6(std::get<rpc::SocketAddrV6>(addr).ip));
}

// Makes one counted call and returns the document, or a text fit for the list of attempts. It
// doesn't compare the document with a commitment; the caller must.
Result<core::Value, std::string> lookup_via_resolver(LookupContext& context, std::string_view url,
                                                     const std::optional<std::string>& parameter) {
  // The whole resolution shares this count through `context`. It goes up before the URL is parsed,
  // so a call that fails before it is sent uses up a lookup too.
  if (context.lookups >= kLookupsPerResolution) return Unexpected(std::string(kTooMany));
  ++context.lookups;

  auto endpoint = rpc::rpc_endpoint(url);
  if (!endpoint) return Unexpected(endpoint.error().display());
  endpoint->timeout = context.settings.timeout;
  endpoint->max_body_bytes = kLookupMaxBytes;
  endpoint->cancel = context.settings.cancel;
  auto client = rpc::build_rpc_client(std::move(*endpoint));
  if (!client) return Unexpected(client.error().display());

  const core::Value params = core::Value::array({parameter ? core::Value(*parameter) : core::Value(nullptr)});
  auto result = rpc::call_value(**client, kMethod, params);
  if (!result) {
    const rpc::RpcError& e = result.error();
    if (e.kind == rpc::RpcError::Kind::Unreachable || e.kind == rpc::RpcError::Kind::Timeout)
      return Unexpected(fmt::format("unreachable ({})", e.display()));
    return Unexpected(e.display());
  }
  // An object is the document as it stands (its map is already in key order); anything else
  // goes through the document reader for its error text.
  if (result->is_object()) return std::move(*result);
  auto refused = rpc::read_result(kMethod, std::move(*result), rpc::value_to_profile_data);
  if (!refused) return Unexpected(refused.error().display());
  return rpc::document_to_value(*refused);
}

// Asks the configured resolver, then the server at `address`, and takes a document only if the
// commitment computed from it equals the wanted one. A top-level fetch costs at most three
// lookups, one at the resolver and two at the server; a link costs at most two. Each source that
// fails adds one attempt.
FetchOutcome fetch_by_commitment(const std::optional<SocketAddr>& address, LookupContext& context,
                                 const core::Hash32& commitment, bool top_level) {
  FetchOutcome out;
  const std::string hex = core::hex_encode_32(commitment);

  if (const auto& url = context.settings.resolver_url) {
    const core::ProfileSource source = core::ProfileSource::resolver(*url);
    auto got = lookup_via_resolver(context, *url, hex);
    if (!got) {
      out.attempts.push_back({source, std::move(got).error()});
    } else if (core::canonical_commitment(*got) == commitment) {
      out.document = std::move(*got);
      out.source = source;
      return out;
    } else {
      out.attempts.push_back({source, std::string(kResolverMismatch)});
    }
  }

  if (!address) {
    out.attempts.push_back({core::ProfileSource::name_server("none"), std::string(kNoAddress)});
    return out;
  }
  const std::string addr = socket_addr_text(*address);
  const core::ProfileSource source = core::ProfileSource::name_server(addr);
  // Covers addresses from the record and from a link's `at` alike, before a lookup is spent. The
  // resolver's URL comes from the settings and isn't checked here.
  if (is_local_network_socket(*address) && !context.settings.allow_private) {
    out.attempts.push_back({source, std::string(kLocal)});
    return out;
  }

  const std::string url = fmt::format("http://{}", addr);
  std::vector<std::optional<std::string>> parameters;
  // At the top level the server is asked with null first and by hash only if that fails or doesn't
  // match. A linked document is asked for by hash alone.
  if (top_level) parameters.push_back(std::nullopt);
  parameters.push_back(hex);
  std::string last;
  for (const auto& parameter : parameters) {
    auto got = lookup_via_resolver(context, url, parameter);
    if (got) {
      if (core::canonical_commitment(*got) == commitment) {
        out.document = std::move(*got);
        out.source = source;
        // Drops a resolver failure noted above, so a found document comes with no attempts.
        out.attempts.clear();
        return out;
      }
      // `last` keeps only the newest outcome: a mismatch on null followed by an error on the hash
      // is reported as that error.
      last = std::string(kServerMismatch);
      continue;
    }
    last = std::move(got).error();
    // A server that cannot be reached is not asked again.
    if (is_unreachable_text(last)) break;
  }
  out.attempts.push_back({source, std::move(last)});
  return out;
}

// Looks at the members and not at `object` itself, so a fetched document that is nothing but a
// link stays as it is.
void resolve_map_links(core::Value& object, const std::optional<SocketAddr>& default_address, LookupContext& context,
                       std::uint8_t depth) {
  if (!object.is_object()) return;
  // The object's map keeps its keys in byte order, so this is the walk order.
  for (auto& [key, value] : object.items()) {
    (void)key;
    // Only values are replaced, never keys, so the iteration stays valid.
    resolve_link_value(value, default_address, context, depth);
  }
}

// `depth` counts links followed, not JSON nesting: a link in an array in an object at depth 1 is
// still at depth 1. The link test comes before the plain object one because a link is an object
// too; with a second member beside `$commit` it is walked as ordinary data.
void resolve_link_value(core::Value& value, const std::optional<SocketAddr>& default_address, LookupContext& context,
                        std::uint8_t depth) {
  if (value.is_array()) {
    for (auto& item : value) resolve_link_value(item, default_address, context, depth);
  } else if (is_link(value)) {
    follow_link(value, default_address, context, depth);
  } else if (value.is_object()) {
    resolve_map_links(value, default_address, context, depth);
  }
}

Result<ProfileResolution, ProfileError> resolve_profile_doc(rpc::RpcClient& node, std::string_view name,
                                                            const ProfileLookupSettings& settings) {
  return resolve_profile_doc(node, name, settings, KnownDocumentProbe{});
}

// Fails only when the name lookup does. A document that can't be fetched still gives a resolution,
// marked unverified and listing the attempts.
Result<ProfileResolution, ProfileError> resolve_profile_doc(rpc::RpcClient& node, std::string_view name,
                                                            const ProfileLookupSettings& settings,
                                                            const KnownDocumentProbe& known) {
  auto found = lookup_bitname(node, name);
  if (!found) return Unexpected(core::profile_error_from(std::move(found).error()));
  const rpc::MutableBitNameData& data = found->data.data;

  ProfileResolution out;
  out.name = found->name;
  out.hash = found->hash;
  out.seq_id = found->data.seq_id;
  out.signing_key = data.signing_pubkey;
  out.encryption_key = data.encryption_pubkey;
  if (data.commitment) out.commitment = core::hex_encode_32(*data.commitment);
  std::optional<SocketAddr> address;
  // IPv4 wins when the record has both.
  if (data.socket_addr_v4)
    address = SocketAddr(*data.socket_addr_v4);
  else if (data.socket_addr_v6)
    address = SocketAddr(*data.socket_addr_v6);
  if (address) out.socket_addr = socket_addr_text(*address);

  if (!data.commitment) return out;  // nothing to fetch

  LookupContext context{settings, 0};
  FetchOutcome fetched;
  if (known) {
    // A document the caller already holds must match the commitment like a fetched one. It saves
    // the top-level lookups, but its links are still fetched.
    if (auto held = known(*out.commitment); held && core::canonical_commitment(held->document) == *data.commitment) {
      fetched.document = std::move(held->document);
      fetched.source = std::move(held->source);
    }
  }
  if (!fetched.found()) fetched = fetch_by_commitment(address, context, *data.commitment, true);
  if (!fetched.found()) {
    out.status = core::ProfileCheck::unverified(std::move(fetched.attempts));
    return out;
  }
  // Copied before the links are resolved, because that rewrites the document in place and it may
  // then no longer match the commitment.
  out.fetched = *fetched.document;
  resolve_map_links(*fetched.document, address, context, 1);
  out.document = std::move(*fetched.document);
  // Speaks for the top document alone; a link that failed shows as `$error` inside it.
  out.status = core::ProfileCheck::verified(std::move(fetched.source));
  return out;
}

core::Doc profile_source_doc(const core::ProfileSource& source) {
  core::Doc d = core::Doc::object();
  if (source.kind == core::ProfileSource::Kind::Resolver) {
    d["kind"] = "resolver";
    d["url"] = source.where;
  } else {
    d["kind"] = "name_server";
    d["addr"] = source.where;
  }
  return d;
}

core::Doc profile_check_doc(const core::ProfileCheck& check) {
  core::Doc d = core::Doc::object();
  switch (check.kind) {
    case core::ProfileCheck::Kind::None: d["status"] = "none"; break;
    case core::ProfileCheck::Kind::Verified:
      d["status"] = "verified";
      d["source"] = check.source ? profile_source_doc(*check.source) : core::Doc(nullptr);
      break;
    case core::ProfileCheck::Kind::Unverified: {
      d["status"] = "unverified";
      core::Doc attempts = core::Doc::array();
      for (const auto& a : check.attempts) {
        core::Doc item = core::Doc::object();
        item["source"] = profile_source_doc(a.source);
        item["outcome"] = a.outcome;
        attempts.push_back(std::move(item));
      }
      d["attempts"] = std::move(attempts);
      break;
    }
  }
  return d;
}

// Absent values are written as null, so the keys are the same for every resolution.
core::Doc profile_resolution_doc(const ProfileResolution& r) {
  const auto text = [](const std::optional<std::string>& t) { return t ? core::Doc(*t) : core::Doc(nullptr); };
  core::Doc d = core::Doc::object();
  d["name"] = r.name;
  d["hash"] = core::hex_encode_32(r.hash);
  d["seq_id"] = r.seq_id;
  d["commitment"] = text(r.commitment);
  d["socket_addr"] = text(r.socket_addr);
  d["signing_key"] = text(r.signing_key);
  d["encryption_key"] = text(r.encryption_key);
  d["status"] = profile_check_doc(r.status);
  d["document"] = r.document && r.status.is_verified() ? core::Doc(*r.document) : core::Doc(nullptr);
  return d;
}

}  // namespace vumo::app
