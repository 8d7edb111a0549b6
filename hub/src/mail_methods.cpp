/*
 * Turns the mailbox and endpoint RPC methods into Dispatch values. dispatch_mail_method checks the
 * parameters and makes the cheap refusals at once; what remains becomes a job for the Workers pool
 * that owns copies of its parameters and a share of the store. Each mailbox job there reads the
 * clock, builds the statement that the caller must have signed, has the signature checked with the
 * node's help, and only then touches the stored mail. Endpoint jobs go straight to the endpoint
 * directory with the record or id they were given.
 */
#include "vumo/hub/mail_methods.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vumo/core/hub.hpp"
#include "vumo/hub/directory.hpp"
#include "vumo/hub/item_files.hpp"
#include "vumo/hub/mailbox.hpp"
#include "vumo/hub/names.hpp"
#include "vumo/hub/signed_request.hpp"
#include "vumo/rpc/methods.hpp"
#include "vumo/services/log.hpp"

namespace vumo::hub {

using core::Value;

namespace {

constexpr std::string_view kNoMail = "this hub does not hold mail";

// The pointer leads into the parameters themselves, so whatever a job needs later must be copied
// out before the dispatch returns. A missing value and one of another kind both give null.
const std::string* text_of(const Value* v) { return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr; }

// A JSON integer from 0 to 2^64 - 1; a negative, fractional or textual number is of the wrong kind.
std::optional<std::uint64_t> u64_of(const Value* v) {
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

// The closure owns the finished envelope and returns a copy of it, so running it needs neither the
// store nor the request.
Dispatch answer_now(Value envelope) {
  return Dispatch{RunOn::Here, [e = std::move(envelope)] { return e; }};
}

// Code -1 marks a request that was well formed but refused; parameters of the wrong shape get
// -32602 instead.
Value failure(const Value& id, std::string_view text) { return rpc_error_response(id, -1, text); }

// The Mailbox borrows the store's stripes and pending state by pointer, so it must not outlive the
// store. It is nullopt when the hub has no mail directory.
std::optional<Mailbox> mailbox_of(HubStore& store) {
  if (!store.mailbox_dir) return std::nullopt;
  return Mailbox{*store.mailbox_dir, store.config.retention_days, &store.stripes, &store.mail_pending};
}

struct Deposit {
  std::string to, from, armored, signature;
  std::uint64_t sent_at_ms = 0, at_ms = 0;
  std::optional<std::string> attachment;
};

// What needs neither the clock nor the node is judged as the request is read, so a deposit that
// cannot be held never waits for a worker nor costs the node a call.
std::optional<Value> deposit_refusal(HubStore& store, const Value& id, const Deposit& d) {
  if (!mailbox_of(store)) return failure(id, kNoMail);
  // The armored text and the attachment share one limit. A sum equal to the limit passes, and a
  // missing attachment counts as 0.
  const std::uint64_t size = d.armored.size() + (d.attachment ? d.attachment->size() : 0);
  if (size > kMaxEnvelopeBytes) return failure(id, MailboxError{MailboxError::Kind::TooLarge, {}, size}.display());
  // The sender is judged before the recipient, as the node checks do.
  for (const std::string* name : {&d.from, &d.to})
    if (!could_be_bitname(*name)) return failure(id, core::HubError::not_registered(*name).display());
  return std::nullopt;
}

// The checks run from cheap to costly: the request's own fields first, then the node, and the disk
// last. Nothing is stored unless the sender's signature and the recipient's registration have both
// been confirmed.
Value deposit(HubStore& store, const Value& id, const Deposit& d) {
  const auto mailbox = mailbox_of(store);
  if (!mailbox) return failure(id, kNoMail);
  // One reading of the clock serves both the check of the request's time and the storing, so the
  // two cannot disagree.
  const std::uint64_t now = hub_now_ms();
  auto request = read_signed_request(d.from, d.signature, d.at_ms, now);
  if (!request) return failure(id, request.error());
  const std::string statement = core::mailbox_deposit_statement(d.to, d.from, d.at_ms, d.armored, d.attachment);

  // The sender's record and the recipient's are asked for together; the sender's signature is
  // still judged first, and the recipient only after it.
  auto to_hash = core::bitname_hash(d.to);
  // If the recipient's name cannot be hashed, the span is empty and the node is asked about the
  // sender alone. That error is held back until the signature has been judged, which keeps the
  // order of refusals the same.
  const auto others = to_hash ? std::span<const core::Hash32>(&*to_hash, 1) : std::span<const core::Hash32>();
  auto checked = check_with_node(*store.node, store.signing_keys, *request, statement, others);
  if (!checked.signed_request) return failure(id, checked.signed_request.error());
  if (!to_hash) return failure(id, to_hash.error().display());
  // Index 0 exists here because to_hash holds a value, so exactly one other record was asked for.
  const auto& record = checked.others[0];
  // Two failures are kept apart: an outer error means that the name could not be checked, while an
  // empty record means that the node knows no such name.
  if (!record) return failure(id, fmt::format("cannot check the name: {}", record.error().display()));
  if (!*record) return failure(id, core::HubError::not_registered(d.to).display());

  auto stored = mailbox_deposit(*mailbox, d.to, d.from, d.armored, d.sent_at_ms, d.attachment, now);
  if (!stored) return failure(id, stored.error().display());
  // Its fields are copies: built only when the line is written.
  if (app::log_enabled(core::LogLevel::Debug, app::kHubTarget))
    app::log_debug(app::kHubTarget, "held a message", {{"to", d.to}, {"from", d.from}, {"envelope_id", *stored}});
  return rpc_result_response(id, Value(*stored));
}

// The signature over the name and time is checked before the mailbox is read, so a refused caller
// learns nothing of what is held there.
Value fetch(HubStore& store, const Value& id, const std::string& name, std::uint64_t at_ms,
            const std::string& signature) {
  const auto mailbox = mailbox_of(store);
  if (!mailbox) return failure(id, kNoMail);
  const std::uint64_t now = hub_now_ms();
  const std::string statement = core::mailbox_fetch_statement(name, at_ms);
  if (auto checked = check_signed_request(*store.node, store.signing_keys, name, statement, signature, at_ms, now); !checked)
    return failure(id, checked.error());
  Value items = Value::array();
  // The texts are moved, not copied: an answer's items can be megabytes.
  for (auto& item : mailbox_fetch(*mailbox, name, now)) {
    // A value object keeps its members in byte order of the keys.
    Value v = Value::object();
    v["id"] = std::move(item.id);
    v["from"] = std::move(item.from);
    v["armored"] = std::move(item.armored);
    v["sent_at_ms"] = item.sent_at_ms;
    v["stored_at_ms"] = item.stored_at_ms;
    // Without an attachment the member is left out rather than set to null.
    if (item.attachment) v["attachment"] = std::move(*item.attachment);
    items.push_back(std::move(v));
  }
  return rpc_result_response(id, std::move(items));
}

// The signed statement covers the ids as well as the name and time, so a signature made for one
// list does not serve for another.
Value ack(HubStore& store, const Value& id, const std::string& name, const std::vector<std::string>& ids,
          std::uint64_t at_ms, const std::string& signature) {
  const auto mailbox = mailbox_of(store);
  if (!mailbox) return failure(id, kNoMail);
  const std::uint64_t now = hub_now_ms();
  const std::string statement = core::mailbox_ack_statement(name, at_ms, ids);
  if (auto checked = check_signed_request(*store.node, store.signing_keys, name, statement, signature, at_ms, now); !checked)
    return failure(id, checked.error());
  return rpc_result_response(id, Value(mailbox_ack(*mailbox, name, ids)));
}

// A fetch or an acknowledgement for a name no BitName can have is answered at once.
std::optional<Value> name_refusal(HubStore& store, const Value& id, const std::string& name) {
  if (!mailbox_of(store)) return failure(id, kNoMail);
  if (!could_be_bitname(name)) return failure(id, core::HubError::not_registered(name).display());
  return std::nullopt;
}

// Borrows the same stripes as the mailbox, so the directory too must not outlive the store. Unlike
// the mailbox it needs no optional: endpoints are served even when the hub holds no mail.
EndpointDirectory directory_of(HubStore& store) { return EndpointDirectory{store.endpoints_dir, &store.stripes}; }

}  // namespace

// Each parameter is looked up with both its position and its name. nullopt means that the method
// is not one of these, which leaves the caller free to try others; a known method with bad
// parameters still yields a Dispatch, holding the error.
std::optional<Dispatch> dispatch_mail_method(const std::shared_ptr<HubStore>& store, const Value& id,
                                             std::string_view method, const Value& params) {
  if (method == "vumo_mailbox_deposit") {
    const auto* to = text_of(rpc_param(params, 0, "to"));
    const auto* from = text_of(rpc_param(params, 1, "from"));
    const auto* armored = text_of(rpc_param(params, 2, "armored"));
    const auto sent_at_ms = u64_of(rpc_param(params, 3, "sent_at_ms"));
    const auto at_ms = u64_of(rpc_param(params, 4, "at_ms"));
    const auto* signature = text_of(rpc_param(params, 5, "signature"));
    if (!to || !from || !armored || !sent_at_ms || !at_ms || !signature)
      return answer_now(rpc_error_response(id, -32602, "expected [to, from, armored, sent_at_ms, at_ms, signature]"));
    // Copies the texts out of params, because the job may run after the request has been
    // destroyed.
    Deposit d{*to, *from, *armored, *signature, *sent_at_ms, *at_ms, std::nullopt};
    // The attachment is optional: if it is missing, null or not a string, the deposit goes on
    // without one and is not refused.
    if (const auto* attachment = text_of(rpc_param(params, 6, "attachment"))) d.attachment = *attachment;
    if (auto refused = deposit_refusal(*store, id, d)) return answer_now(std::move(*refused));
    return Dispatch{RunOn::Workers, [store, id, d = std::move(d)] { return deposit(*store, id, d); }};
  }
  if (method == "vumo_mailbox_fetch") {
    const auto* name = text_of(rpc_param(params, 0, "name"));
    const auto at_ms = u64_of(rpc_param(params, 1, "at_ms"));
    const auto* signature = text_of(rpc_param(params, 2, "signature"));
    if (!name || !at_ms || !signature)
      return answer_now(rpc_error_response(id, -32602, "expected [name, at_ms, signature]"));
    if (auto refused = name_refusal(*store, id, *name)) return answer_now(std::move(*refused));
    // The init captures dereference the pointers now, so the job holds values and not addresses
    // inside params.
    return Dispatch{RunOn::Workers, [store, id, name = *name, at_ms = *at_ms, signature = *signature] {
                      return fetch(*store, id, name, at_ms, signature);
                    }};
  }
  if (method == "vumo_mailbox_ack") {
    const auto* name = text_of(rpc_param(params, 0, "name"));
    const Value* list = rpc_param(params, 1, "ids");
    const auto at_ms = u64_of(rpc_param(params, 2, "at_ms"));
    const auto* signature = text_of(rpc_param(params, 3, "signature"));
    // The list must be an array, but it may be empty.
    if (!name || !list || !list->is_array() || !at_ms || !signature)
      return answer_now(rpc_error_response(id, -32602, "expected [name, ids, at_ms, signature]"));
    if (auto refused = name_refusal(*store, id, *name)) return answer_now(std::move(*refused));
    std::vector<std::string> ids;
    // Entries that are not strings are dropped. The statement in ack is built from the ids that
    // remain, in their given order, so the signature must match that shortened list: ["a", 7, "b"]
    // is checked as a, b.
    for (const auto& e : *list)
      if (e.is_string()) ids.push_back(e.get<std::string>());
    return Dispatch{RunOn::Workers, [store, id, name = *name, ids = std::move(ids), at_ms = *at_ms,
                                     signature = *signature] { return ack(*store, id, name, ids, at_ms, signature); }};
  }
  if (method == "vumo_endpoint_put") {
    const Value* param = rpc_param(params, 0, "record");
    // The record is parsed before queueing, so a malformed one is answered without taking a
    // worker.
    auto record = param ? read_endpoint_param(*param) : std::nullopt;
    if (!record) return answer_now(rpc_error_response(id, -32602, "expected [record]"));
    return Dispatch{RunOn::Workers, [store, id, record = std::move(*record)] {
                      // The clock is read when the job runs, not when it is queued, so time spent
                      // waiting for a worker counts towards the record's age.
                      auto put = endpoint_put(directory_of(*store), record, hub_now_ms());
                      if (!put) return failure(id, put.error());
                      // A null result means success here, since the method has nothing to return.
                      return rpc_result_response(id, nullptr);
                    }};
  }
  if (method == "vumo_endpoint_get") {
    const auto* endpoint = text_of(rpc_param(params, 0, "endpoint_id"));
    if (!endpoint) return answer_now(rpc_error_response(id, -32602, "expected [endpoint_id]"));
    return Dispatch{RunOn::Workers, [store, id, endpoint = *endpoint] {
                      auto held = endpoint_get(directory_of(*store), endpoint, hub_now_ms());
                      // An endpoint with no record to give is a normal answer with a null result,
                      // not an error, so clients must test for null.
                      return rpc_result_response(id, held ? core::endpoint_record_value(*held) : Value(nullptr));
                    }};
  }
  return std::nullopt;
}

}  // namespace vumo::hub
