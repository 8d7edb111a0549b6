#pragma once
// Getting a sealed message to its recipient (directly to one of their devices, else as signed
// mail at a hub), collecting the mail that waits for the own names, and keeping an own name's
// prekey before it is published.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/app/dispatch/command_error.hpp"
#include "vumo/app/state/state.hpp"
#include "vumo/core/chat_keys.hpp"
#include "vumo/core/endpoint.hpp"
#include "vumo/core/history.hpp"
#include "vumo/core/result.hpp"
#include "vumo/rpc/hub_client.hpp"
#include "vumo/rpc/transport.hpp"
#include "vumo/services/chat_transport.hpp"

namespace vumo::app {

inline constexpr std::string_view kNoHubText = "there is no hub to leave it with (add one under Settings → Chat)";


// Hub addresses as listed, each with the numeric addresses its host name was checked at and is
// reached at; a hub not in it is reached as it is.
using HubPins = std::map<std::string, std::vector<std::string>, std::less<>>;

// How a hub address taken from someone else (a profile, a channel's declaration) may be called:
// none when it is on the local network (loopback, private ranges, "localhost"), judged on every
// address its host name resolves to, unless `allow_private` is set; else the resolved addresses
// that passed, to connect to (empty when the host is numeric, or the address is judged later).
std::optional<std::vector<std::string>> foreign_hub_addresses(std::string_view hub, bool allow_private);

// The hubs of `listed` that may be called, in order; the addresses they are pinned to go into `pins`.
std::vector<std::string> admit_foreign_hubs(const std::vector<std::string>& listed, bool allow_private, HubPins& pins);

// A client for a hub as listed, pinned where `pins` says.
rpc::HubResult<rpc::HubClient> hub_client_for(const HubPins& pins, std::string_view hub);

// Where to dial `endpoint_id`: the first record of the hubs that is signed by that very id and
// names an address, else the id alone; the bad id's text when it does not read.
Result<core::PeerAddress, std::string> locate_endpoint(const std::vector<std::string>& hubs,
                                                       std::string_view endpoint_id, const HubPins& pins = {});

// Leaves the envelope for `to` at the first hub that takes it, signed by the envelope's sender;
// that hub as listed, or one failure text per hub in order.
Result<std::string, std::vector<std::string>> deposit_at_hubs(const rpc::RpcClientRef& client,
                                                             const std::vector<std::string>& hubs,
                                                             std::string_view to, const Envelope& envelope,
                                                             const HubPins& pins = {});

struct Outgoing {
  std::string from;
  std::string to;  // exactly as the caller gave it
  std::string armored;
  std::string text;  // the clear text kept in the own history
  std::optional<std::string> attachment;
  std::optional<std::string> file;
  bool sealed = false;
};

// The devices the recipient publishes first, then (when hub mail is allowed) a hub; the message
// as recorded in the own history once it left, else "chat_undelivered" with the first reason.
Result<core::Message, CommandError> deliver_message(AppState& state, const rpc::RpcClientRef& client,
                                                    Outgoing outgoing);

// Fetches the mail of every own name at every chat hub, takes each item into the history and
// acknowledges what was handled. Senders whose messages reached the history, each once. One
// collection runs at a time; a second waits for it.
std::vector<std::string> collect_mail(AppState& state);

// The name's prekey pair, made when it has none, sealed into chat-keys.vault before it is handed
// out; "internal" when the store does not open, cannot be written or no vault key is held.
Result<core::KeyPair, CommandError> ensure_prekey(AppState& state, std::string_view name);

}  // namespace vumo::app
