#pragma once
// The hub's shared state: its configuration, node client, folders and the hosted documents.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vumo/core/json.hpp"
#include "vumo/core/result.hpp"
#include "vumo/hub/index.hpp"
#include "vumo/hub/mailbox.hpp"
#include "vumo/hub/signed_request.hpp"
#include "vumo/hub/stripes.hpp"
#include "vumo/services/folder_lock.hpp"
#include "vumo/services/hub_service.hpp"

namespace vumo::rpc {
class RpcClient;
}

namespace vumo::hub {

using app::HubConfig;

inline constexpr std::string_view kHubLockName = "hub.lock";

struct DocumentStore {
  std::filesystem::path dir;
  std::unordered_map<std::string, core::Value> by_commitment;
  Index index;
  // Set when a damaged index.json could not be moved aside: publications are refused with it
  // rather than replace that file.
  std::optional<std::string> unusable;
};

// Stores a checked document for `name`: file, memory, index (evicting beyond the newest eight,
// but never `on_chain`, the commitment the name's record holds). A document the name already
// lists is left where it stands. The commitment's hex, or the file-system error's text.
Result<std::string, std::string> store_document(DocumentStore& store, const std::string& name,
                                                const core::Value& document,
                                                const std::optional<std::string>& on_chain = std::nullopt);

struct HubStore {
  HubConfig config;
  std::shared_ptr<rpc::RpcClient> node;
  std::optional<std::filesystem::path> mailbox_dir;
  std::filesystem::path endpoints_dir;
  std::filesystem::path channels_dir;
  // Publications write under the exclusive side; lookups copy under the shared side.
  mutable std::shared_mutex documents_lock;
  DocumentStore documents;
  // Mailboxes (by name folder), endpoint records (by key) and channels (by folder).
  LockStripes stripes;
  PendingItems mail_pending;
  // Senders' keys as last seen, to judge a signature in the exchange that fetches the record.
  SigningKeyMemo signing_keys;
  // Set when the server stops: node calls and lookups under way end, so the last request (and
  // with it the folder lock) goes soon after.
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  // Held while the store is open: two stores on one folder would overwrite each other's index.
  std::optional<app::FolderLock> folder_lock;
};

struct OpenOptions {
  // How long to wait for a hub of this process that is stopping to let go of the folder.
  std::chrono::milliseconds lock_wait{5000};
};

Result<std::shared_ptr<HubStore>, std::string> open_hub_store(HubConfig config, const OpenOptions& options = {});

// The file's bytes, or none when it cannot be read or is larger than `max_bytes` (then it is
// not read at all).
std::optional<std::string> read_file_at_most(const std::filesystem::path& path, std::uintmax_t max_bytes);

// Writes the whole file through "{stem}.tmp" beside it, flushed before and after the rename.
Result<Ok, std::string> write_whole_file(const std::filesystem::path& path, std::string_view bytes);
// The steps of write_whole_file one by one: the bytes written to "{stem}.tmp" and flushed (the
// temporary's path; nothing is left behind on a failure), then moved over `path`, then the
// folder flushed (sync_folder).
Result<std::filesystem::path, std::string> write_flushed_temp(const std::filesystem::path& path, std::string_view bytes);
Result<Ok, std::string> move_into_place(const std::filesystem::path& temp, const std::filesystem::path& path);
// The same two steps for a file named within an open folder (`folder_fd`, which must outlive
// it). Where the file system makes nameless files (O_TMPFILE), the bytes are written and flushed
// in one that has no name until it is placed, so a program killed meanwhile leaves nothing
// behind and the folder gains one entry instead of a temporary's and a rename's; elsewhere they
// go through "{stem}.tmp" as above. One that is never placed leaves nothing.
class FlushedFile {
 public:
  static Result<FlushedFile, std::string> write_in(int folder_fd, std::string_view file_name, std::string_view bytes);
  FlushedFile(FlushedFile&& other) noexcept;
  FlushedFile& operator=(FlushedFile&&) = delete;
  ~FlushedFile();
  // Gives the file its name in the folder, replacing a file already called so; flushing the
  // folder is the caller's.
  Result<Ok, std::string> place_as(const std::string& file_name);

 private:
  FlushedFile(int folder_fd, int fd, std::string temp) : folder_fd_(folder_fd), fd_(fd), temp_(std::move(temp)) {}
  int folder_fd_ = -1;
  int fd_ = -1;        // a nameless file's, until it is placed
  std::string temp_;   // a named temporary's name, until it is placed
};

// Flushes the folder's entries (a file renamed into it, a folder made in it) to the disk.
Result<Ok, std::string> sync_folder(const std::filesystem::path& folder);

// The form in which a path stands in a log line: in double quotes, with quotes and backslashes escaped.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace vumo::hub
