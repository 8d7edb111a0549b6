#pragma once
// The methods that act on the mailbox and the endpoint directory: their parameters judged here,
// their work run on the hub's workers.

#include <memory>
#include <optional>
#include <string_view>

#include "vumo/core/json.hpp"
#include "vumo/hub/rpc.hpp"
#include "vumo/hub/store.hpp"

namespace vumo::hub {

// None when `method` is none of vumo_mailbox_deposit, vumo_mailbox_fetch, vumo_mailbox_ack,
// vumo_endpoint_put and vumo_endpoint_get.
std::optional<Dispatch> dispatch_mail_method(const std::shared_ptr<HubStore>& store, const core::Value& id,
                                             std::string_view method, const core::Value& params);

}  // namespace vumo::hub
