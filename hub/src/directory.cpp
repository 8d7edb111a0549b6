/*
 * Keeps one signed record per endpoint, each in its own .json file in the directory's folder.
 * Storing and looking up both turn the id into a file path first, then take the lock stripe chosen
 * by that file's name, and only then touch the file. Both read through the same helper, so an
 * expired record is deleted by whichever call meets it first.
 */
#include "vumo/hub/directory.hpp"

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "vumo/core/hub.hpp"
#include "vumo/hub/item_files.hpp"
#include "vumo/hub/request.hpp"
#include "vumo/hub/signed_request.hpp"
#include "vumo/hub/store.hpp"

namespace vumo::hub {

namespace fs = std::filesystem;
using core::EndpointRecord;

namespace {

// Everything a request body can carry, each byte written as up to six (a control character's
// escape): a record answered as stored always reads back.
constexpr std::uintmax_t kMaxRecordFileBytes = 6 * kMaxRequestBodyBytes;

std::optional<std::string> read_record_file(const fs::path& path) { return read_file_at_most(path, kMaxRecordFileBytes); }

std::mutex& record_lock(const EndpointDirectory& directory, const fs::path& file) {
  return directory.stripes->for_key("endpoints/" + file.stem().string());
}

// The held record of the file, removing it when expired; the caller holds the file's stripe.
std::optional<EndpointRecord> held_record(const fs::path& file, std::uint64_t now_ms) {
  const auto bytes = read_record_file(file);
  if (!bytes) return std::nullopt;
  auto record = read_endpoint_file(*bytes);
  // A file that doesn't parse counts as no record but stays on disk, so the next accepted put can
  // replace it.
  if (!record) return std::nullopt;
  // The subtraction is unsigned: with now_ms 1000 and at_ms 1500 it would wrap to a huge age and
  // delete the record, so a record stamped ahead of the clock gets age 0.
  const std::uint64_t age = now_ms > record->at_ms ? now_ms - record->at_ms : 0;
  if (age > kEndpointMaxAgeMs) {
    std::error_code ignored;
    fs::remove(file, ignored);
    return std::nullopt;
  }
  return record;
}

}  // namespace

// The name is built from the parsed key, not the caller's text, so text that is no endpoint id
// never becomes part of a path.
std::optional<fs::path> directory_file_for(const fs::path& folder, std::string_view id) {
  const auto key = core::read_endpoint_id(id);
  if (!key) return std::nullopt;
  return folder / (core::endpoint_id_text(*key) + ".json");
}

std::optional<EndpointRecord> endpoint_get(const EndpointDirectory& directory, std::string_view id,
                                           std::uint64_t now_ms) {
  const auto file = directory_file_for(directory.folder, id);
  if (!file) return std::nullopt;
  std::lock_guard lock(record_lock(directory, *file));
  return held_record(*file, now_ms);
}

Result<Ok, std::string> endpoint_put(const EndpointDirectory& directory, const EndpointRecord& record,
                                     std::uint64_t now_ms) {
  const auto file = directory_file_for(directory.folder, record.endpoint_id);
  if (!file) return Unexpected(std::string("that is not an endpoint id"));
  if (!is_fresh(record.at_ms, now_ms))
    return Unexpected(std::string("that record is too old (or your clock is wrong); publish a fresh one"));
  if (record.addresses.size() > core::kMaxRecordAddresses) return Unexpected(std::string("too many addresses"));
  const std::string statement =
      core::endpoint_record_statement(record.endpoint_id, record.at_ms, record.addresses, record.relay_url);
  if (!core::verify_endpoint_signature(record.endpoint_id, statement, record.signature))
    return Unexpected(std::string("that record isn't signed by the endpoint it describes"));

  // Held across both the comparison and the write; otherwise two puts could each pass the check
  // and the older record land last.
  std::lock_guard lock(record_lock(directory, *file));
  // Equal times pass: against a held 2000, 1999 is refused while 2000 replaces it.
  if (const auto held = held_record(*file, now_ms); held && held->at_ms > record.at_ms)
    return Unexpected(std::string("a newer record for that endpoint is already held"));
  auto written = write_whole_file(*file, endpoint_file_text(record));
  if (!written) return Unexpected(fmt::format("cannot store it: {}", written.error()));
  return Ok{};
}

}  // namespace vumo::hub
