#include "vumo/hub/item_files.hpp"

#include "vumo/core/json_record.hpp"

namespace vumo::hub {

using core::EndpointRecord;

namespace {

// The core's form writes the keys in byte order (the order of wire values); files and the list
// form of a parameter go by the record's own order.
const core::JsonRecord<EndpointRecord>& stored_form() {
  static const auto r = core::JsonRecord<EndpointRecord>("struct EndpointRecord")
                            .field("endpoint_id", &EndpointRecord::endpoint_id)
                            .field("addresses", &EndpointRecord::addresses, core::kJsonDefault)
                            .field("relay_url", &EndpointRecord::relay_url, core::kJsonDefault)
                            .field("at_ms", &EndpointRecord::at_ms)
                            .field("signature", &EndpointRecord::signature);
  return r;
}

}  // namespace

std::string waiting_file_text(const core::Waiting& item) {
  // Texts that came through a JSON request are valid UTF-8, so writing cannot fail.
  return core::json_text(item).value();
}

std::optional<core::Waiting> read_waiting_file(std::string_view bytes) {
  auto item = core::json_from_text<core::Waiting>(bytes);
  if (!item) return std::nullopt;
  return std::move(*item);
}

std::string endpoint_file_text(const EndpointRecord& record) {
  return core::json_write(stored_form().write(record)).value();
}

std::optional<EndpointRecord> read_endpoint_file(std::string_view bytes) {
  auto node = core::json_parse(bytes);
  if (!node) return std::nullopt;
  auto record = stored_form().read(*node);
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::optional<EndpointRecord> read_endpoint_param(const core::Value& value) {
  auto record = stored_form().read(core::json_node_from(value));
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace vumo::hub
