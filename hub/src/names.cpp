/*
 * Resolves a name to its profile through the node and turns the outcome into an HTTP JSON answer.
 * The lookup is handed a probe into the documents this hub holds by commitment, and a verified
 * document it fetched goes into that same map, where later probes can find it. The map is guarded
 * by `documents_lock`, taken shared to probe and exclusive to insert.
 */
#include "vumo/hub/names.hpp"

#include <mutex>
#include <shared_mutex>
#include <variant>

#include "vumo/core/profile.hpp"

namespace vumo::hub {

namespace {

constexpr std::string_view kNamesJson = "application/json";

// A body that cannot be written replaces the caller's status: an intended 404 goes out as a 500 in
// plain text.
HttpResponse json_body(unsigned status, Result<std::string, core::JsonError> text) {
  if (!text) return HttpResponse::text(500, "text/plain; charset=utf-8", "cannot write the answer");
  return HttpResponse::text(status, kNamesJson, std::move(*text));
}

}  // namespace

// Bounds the length in bytes and nothing else: an empty or unregistered name passes, so true still
// calls for a lookup.
bool could_be_bitname(std::string_view name) { return name.size() <= kLongestBitName; }

app::ProfileLookupSettings hub_lookup_settings(const HubStore& store) {
  app::ProfileLookupSettings settings;
  settings.timeout = app::kLookupTimeout;
  settings.allow_private = store.config.allow_private;
  settings.cancel = store.stopping;
  return settings;
}

// The caller holds `documents_lock` exclusively. False means the map is full or the commitment is
// already there; a held document is never replaced.
bool hold_document(DocumentStore& documents, const std::string& commitment, core::Value document) {
  if (documents.by_commitment.size() >= kMaxHeldDocuments) return false;
  return documents.by_commitment.try_emplace(commitment, std::move(document)).second;
}

Result<app::ProfileResolution, NameFailure> resolve_name_cached(HubStore& store, std::string_view name) {
  // The read side is held for one probe and one copy; no lock is held across a lookup.
  const app::KnownDocumentProbe held = [&store](const std::string& commitment) -> std::optional<app::KnownDocument> {
    std::shared_lock lock(store.documents_lock);
    const auto it = store.documents.by_commitment.find(commitment);
    if (it == store.documents.by_commitment.end()) return std::nullopt;
    return app::KnownDocument{it->second, core::ProfileSource::resolver(std::string(kThisResolver))};
  };
  auto resolved = app::resolve_profile_doc(*store.node, name, hub_lookup_settings(store), held);
  if (!resolved) {
    // Only a name that is not registered gives 404; every other failure of the lookup gives 502.
    const bool unknown = std::holds_alternative<core::ProfileError::NotRegistered>(resolved.error().value);
    return Unexpected(NameFailure{unknown ? 404u : 502u, core::profile_error_display(resolved.error())});
  }
  // Kept as fetched, before its links were replaced, so that it hashes to its key.
  if (resolved->status.is_verified() && resolved->fetched && resolved->commitment) {
    // Copied before the lock is taken, so probes don't wait while a large document is duplicated.
    core::Value copy = *resolved->fetched;
    std::unique_lock lock(store.documents_lock);
    // The result is ignored on purpose: with a full map, or when another lookup stored it first,
    // the answer is the same.
    hold_document(store.documents, *resolved->commitment, std::move(copy));
  }
  return std::move(*resolved);
}

// Payment addresses are given only from a verified document; otherwise `pay` is an empty object
// and `verified` is false.
core::Value name_pay_info(const app::ProfileResolution& r) {
  const bool verified = r.status.is_verified() && r.document.has_value();
  core::Value pay = core::Value::object();
  if (verified)
    for (auto& [type, address] : core::profile_pay_map(*r.document)) pay[type] = address;
  core::Value out = core::Value::object();
  // Not tied to `verified`: it is whatever the resolution carries, or null.
  out["encryption_key"] = r.encryption_key ? core::Value(*r.encryption_key) : core::Value(nullptr);
  out["name"] = r.name;
  out["pay"] = std::move(pay);
  out["verified"] = verified;
  return out;
}

HttpResponse name_route_answer(HubStore& store, std::string_view name, bool pay) {
  auto resolved = resolve_name_cached(store, name);
  if (!resolved) return json_body(resolved.error().status, core::json_write(core::Value{{"error", resolved.error().text}}));
  if (pay) return json_body(200, core::json_write(name_pay_info(*resolved)));
  return json_body(200, core::json_write(app::profile_resolution_doc(*resolved)));
}

}  // namespace vumo::hub
