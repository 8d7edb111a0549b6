// Delivering a sealed message: straight to one of the recipient's devices over the peer-to-peer
// transport, else as signed mail at a hub. Routes are tried one after another; only a message
// that left is recorded.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "vumo/app/chat/chat_delivery.hpp"
#include "vumo/app/chat/endpoint_publication.hpp"
#include "vumo/app/dispatch/error_conversions.hpp"
#include "vumo/app/profiles/profiles.hpp"
#include "vumo/app/routines.hpp"
#include "vumo/core/chat.hpp"
#include "vumo/core/hub.hpp"
#include "vumo/core/profile.hpp"
#include "vumo/core/text.hpp"
#include "vumo/rpc/conversions.hpp"
#include "vumo/rpc/hub_client.hpp"
#include "vumo/rpc/node_access.hpp"
#include "vumo/rpc/url.hpp"
#include "vumo/services/clock.hpp"
#include "vumo/services/files.hpp"
#include "vumo/services/log.hpp"

namespace vumo::app {

namespace {

// The numeric addresses a host name resolves to, each once, in the order given.
std::vector<std::string> resolved_addresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type it supports.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> out;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                      : a->ai_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                          : nullptr;
    // A family other than IPv4 and IPv6 leaves `raw` null and is passed over.
    if (!raw || !::inet_ntop(a->ai_family, raw, text, sizeof text)) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace

// The result has three meanings: nullopt refuses the hub, an empty list admits it without pinned
// addresses, and a filled list admits it for those addresses alone. A name that resolves to one
// local and one public address is therefore admitted with just the public one.
std::optional<std::vector<std::string>> foreign_hub_addresses(std::string_view hub, bool allow_private) {
  if (allow_private) return std::vector<std::string>{};
  auto url = rpc::parse_url(core::trim(hub));
  // An address that does not parse is refused later with its own text.
  if (!url || !url->host) return std::vector<std::string>{};
  std::string host = *url->host;
  // A literal IPv6 host stands in brackets in a URL, which the address parser is not given:
  // "[::1]" has five characters, and substr(1, 3) leaves "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host.ends_with(".localhost")) return std::nullopt;
  if (auto ip = core::parse_ip_address(host)) {
    if (core::is_local_network_address(*ip)) return std::nullopt;
    return std::vector<std::string>{};
  }
  // A name: every address it resolves to is judged, and only those that pass are connected to.
  std::vector<std::string> passing;
  for (auto& text : resolved_addresses(host)) {
    auto ip = core::parse_ip_address(text);
    if (ip && !core::is_local_network_address(*ip)) passing.push_back(std::move(text));
  }
  // This also refuses a name that resolves to nothing, since no address was there to pass.
  if (passing.empty()) return std::nullopt;
  return passing;
}

// Refused hubs drop out silently and the rest keep their order. The pins are keyed by the hub text
// exactly as listed, so later lookups have to use that same text.
std::vector<std::string> admit_foreign_hubs(const std::vector<std::string>& listed, bool allow_private, HubPins& pins) {
  std::vector<std::string> out;
  for (const auto& hub : listed) {
    auto addresses = foreign_hub_addresses(hub, allow_private);
    if (!addresses) continue;
    if (!addresses->empty()) pins[hub] = std::move(*addresses);
    out.push_back(hub);
  }
  return out;
}

// Passes on the addresses judged at admission, so the check holds for the connection too and does
// not depend on a second name lookup. A hub without an entry gets an empty list, as the user's own
// hubs do.
rpc::HubResult<rpc::HubClient> hub_client_for(const HubPins& pins, std::string_view hub) {
  const auto pinned = pins.find(hub);
  return rpc::hub_client_new(hub, pinned == pins.end() ? std::vector<std::string>{} : pinned->second);
}

namespace {

core::JsonResult<std::optional<core::EndpointRecord>> value_as_endpoint_record(core::Value v) {
  return core::json_from_value<std::optional<core::EndpointRecord>>(v);
}

}  // namespace

// Asks the hubs in turn and returns the first record that matches the asked device and passes its
// check. When no hub can help, the result is still a success as long as the id can be read: an
// address holding only the id. An error means the id itself is malformed.
Result<core::PeerAddress, std::string> locate_endpoint(const std::vector<std::string>& hubs,
                                                       std::string_view endpoint_id, const HubPins& pins) {
  const std::optional<core::Key32> asked = core::read_endpoint_id(endpoint_id);
  const core::Value params = core::Value::array({std::string(endpoint_id)});
  for (const auto& hub : hubs) {
    auto client = hub_client_for(pins, hub);
    if (!client) continue;
    auto record = client->call("vumo_endpoint_get", params, value_as_endpoint_record);
    if (!record) {
      log_debug(kChatCommandsTarget, "cannot ask that hub where they are",
                {{"err", record.error().display()}, {"hub", hub}});
      continue;
    }
    // The hub answered but has no record of this device; the next one may.
    if (!*record) continue;
    // A record signed by another device would take the message for it and answer "ok".
    const auto signer = core::read_endpoint_id((*record)->endpoint_id);
    if (!asked || !signer || *signer != *asked) continue;
    if (auto peer = core::check_endpoint_record(**record)) return std::move(*peer);
  }
  // An id that could not be read above makes the loop skip all records, and this second parse
  // supplies the error text for it.
  auto id = core::endpoint_id_from_str(endpoint_id);
  if (!id) return Unexpected(id.error().display());
  core::PeerAddress bare;
  bare.endpoint_id = *id;
  return bare;
}

// Leaves the message at the first hub that takes it and returns that hub's text, which the caller
// shows in the message's note. Later hubs are not asked, so one copy waits. On failure the error
// holds one text for each hub tried, in order, or the single no-hub text for an empty list.
Result<std::string, std::vector<std::string>> deposit_at_hubs(const rpc::RpcClientRef& client,
                                                             const std::vector<std::string>& hubs,
                                                             std::string_view to, const Envelope& envelope,
                                                             const HubPins& pins) {
  if (hubs.empty()) return Unexpected(std::vector<std::string>{std::string(kNoHubText)});
  std::vector<std::string> failures;
  rpc::RpcNodeAccess node(client);
  for (const auto& hub : hubs) {
    auto hub_client = hub_client_for(pins, hub);
    if (!hub_client) {
      failures.push_back(hub_client.error().display());
      continue;
    }
    // Taken anew for each hub, as earlier ones may have used up time before failing. The statement
    // that is signed and the parameters must carry this same value. It is the time of the request,
    // apart from the envelope's own sending time.
    const std::uint64_t at_ms = now_ms();
    const std::string statement =
        core::mailbox_deposit_statement(to, envelope.from, at_ms, envelope.armored, envelope.attachment);
    auto taken = [&]() -> Result<Ok, core::HubError> {
      VUMO_TRY_ASSIGN(std::string signature, core::sign_hub_request(node, envelope.from, statement));
      // The parameters are positional: a missing attachment is sent as null so that the array
      // keeps its length.
      const core::Value params = core::Value::array(
          {std::string(to), envelope.from, envelope.armored, envelope.sent_at_ms, at_ms, std::move(signature),
           envelope.attachment ? core::Value(*envelope.attachment) : core::Value(nullptr)});
      VUMO_TRY(hub_client->call("vumo_mailbox_deposit", params, rpc::value_as_string));
      return Ok{};
    }();
    if (taken) return hub;
    failures.push_back(fmt::format("{}: {}", hub, taken.error().display()));
  }
  return Unexpected(std::move(failures));
}

namespace {

// A sending time for `to` that no other own message there has, also while other sends to the
// same peer are still under way.
std::uint64_t reserve_sent_at(AppState& state, std::string_view to) {
  const std::uint64_t now = now_ms();
  state.await_history();
  auto inner = state.state_write();
  std::uint64_t at = core::history_next_sent_at_ms(inner->history, to, now);
  // The history learns of a message only after it has left, so this map covers sends still under
  // way. If the history proposes 1000 for two sends at once, the first stores 1000 and the second
  // finds it and takes 1001; a third would take 1002. A proposal above the stored time is used as
  // it is. The write lock is held throughout, so two sends cannot read the same value.
  auto [it, fresh] = inner->last_sent_at_ms.try_emplace(std::string(to), at);
  if (!fresh) {
    if (at <= it->second) at = it->second + 1;
    it->second = at;
  }
  return at;
}

}  // namespace

// Looks up the recipient's profile, tries their devices one by one, then falls back to a hub if
// the mailbox setting allows it. Reasons from each failed attempt are gathered and reported
// together only when no route worked. An error from the last step, saving, is different: by then
// the message has already left.
Result<core::Message, CommandError> deliver_message(AppState& state, const rpc::RpcClientRef& client,
                                                    Outgoing out) {
  const ProfileSettings profiles = state.profile_settings();
  const ChatSettings chat = state.chat_settings();
  core::ChatProfile details;
  {
    RpcProfileResolver resolver(client, profiles);
    auto resolved = core::resolve_chat_profile(out.to, resolver);
    if (!resolved) return Unexpected(command_error_from_profile(std::move(resolved).error()));
    details = std::move(*resolved);
  }
  // The time is reserved once, before a route is chosen, and all attempts send this same envelope.
  // The message id is computed from that time and the sealed text, so it does not depend on the
  // route taken.
  Envelope envelope{out.from, out.armored, reserve_sent_at(state, out.to), out.attachment};

  HubPins pins;
  // Only the recipient's list goes through the address check, because its content is theirs to
  // choose; the user's own hubs are merged in as configured.
  const std::vector<std::string> peer_hubs = admit_foreign_hubs(details.hubs, profiles.allow_private, pins);
  const std::vector<std::string> hubs = merge_hub_lists(peer_hubs, chat.hubs);

  std::vector<std::string> reasons;
  bool delivered = false;
  auto node = state.chat_node();
  if (!node || !*node) {
    reasons.emplace_back("peer-to-peer networking hasn't started yet");
  } else if (details.endpoints.empty()) {
    reasons.push_back(fmt::format("{} publishes no chat endpoint", out.to));
  } else {
    for (const auto& id : details.endpoints) {
      auto peer = locate_endpoint(hubs, id, pins);
      if (!peer) {
        reasons.push_back(std::move(peer).error());
        continue;
      }
      auto sent = (*node)->send_direct(*peer, envelope);
      if (sent) {
        // One device taking the message is enough: the remaining endpoints are not tried, and no
        // hub is used.
        delivered = true;
        break;
      }
      reasons.push_back(sent.error().display());
    }
  }

  // Stays empty after direct delivery, and so decides below whether the message gets a note about
  // waiting at a hub.
  std::optional<std::string> route;
  if (!delivered) {
    if (!chat.use_mailbox) return Unexpected(chat_undelivered_error(out.to, reasons));
    auto left = deposit_at_hubs(client, hubs, out.to, envelope, pins);
    if (!left) {
      reasons.insert(reasons.end(), left.error().begin(), left.error().end());
      return Unexpected(chat_undelivered_error(out.to, reasons));
    }
    route = std::move(*left);
  }

  (void)remember_own_name(state, out.from);  // a failed write is logged there
  core::Message message;
  message.id = core::message_id(envelope.sent_at_ms, envelope.armored);
  message.from_me = true;
  message.text = std::move(out.text);
  message.at_ms = envelope.sent_at_ms;
  message.trust = core::Trust::verified();
  if (route) message.note = fmt::format("waiting at {} until they collect it", *route);
  message.file = std::move(out.file);
  message.sealed = out.sealed;
  // The lock may have closed while the message travelled: a copy that cannot be kept is told.
  VUMO_TRY(state.save_sent(out.to, message));
  return message;
}

}  // namespace vumo::app
