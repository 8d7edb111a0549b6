#pragma once
// The forms of the files the hub keeps one per item: a held mail item and an endpoint record.
// Both are read strictly from bytes: a repeated key, a wrong kind or anything but white space
// after the record makes the file unreadable.

#include <optional>
#include <string>
#include <string_view>

#include "vumo/core/endpoint.hpp"
#include "vumo/core/json.hpp"
#include "vumo/core/mail_item.hpp"

namespace vumo::hub {

// Compact, members in the order id, from, armored, sent_at_ms, stored_at_ms, attachment (left
// out when absent).
std::string waiting_file_text(const core::Waiting& item);
std::optional<core::Waiting> read_waiting_file(std::string_view bytes);

// Compact, members in the order endpoint_id, addresses, relay_url, at_ms, signature (relay_url
// null when absent); the same order is the list form.
std::string endpoint_file_text(const core::EndpointRecord& record);
std::optional<core::EndpointRecord> read_endpoint_file(std::string_view bytes);
// A record given as a request parameter (a repeated key has kept its last value).
std::optional<core::EndpointRecord> read_endpoint_param(const core::Value& value);

}  // namespace vumo::hub
