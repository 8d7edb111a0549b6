#include "vumo/hub/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "vumo/core/canonical_json.hpp"
#include "vumo/core/files.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/unique_fd.hpp"
#include "vumo/rpc/transport.hpp"
#include "vumo/services/files.hpp"
#include "vumo/services/log.hpp"

namespace vumo::hub {

namespace fs = std::filesystem;

namespace {

// A stored document is at most 65,536 canonical bytes; a file far beyond that is not one of ours.
constexpr std::uintmax_t kMaxDocumentFileBytes = 4 * 1024 * 1024;

void warn_skipped(const fs::path& path) {
  app::log_warn(app::kHubTarget, "skipping unreadable or altered document", {{"path", quoted_path(path)}});
}

std::optional<std::string> read_small_file(const fs::path& path) { return read_file_at_most(path, kMaxDocumentFileBytes); }

}  // namespace

std::optional<std::string> read_file_at_most(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  const core::UniqueFd owned(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!owned) return std::nullopt;
  const int fd = owned.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > max_bytes)
    return std::nullopt;
  // An item an earlier build left open to others is closed as it is read.
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) return std::nullopt;
  }
  return out;
}

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace

Result<Ok, std::string> sync_folder(const fs::path& folder) {
  if (auto ec = app::flush_folder(folder)) return Unexpected(ec.message());
  return Ok{};
}

namespace {

std::string commitment_of(const core::Value& document) {
  return core::hex_encode_32(core::canonical_commitment(document));
}

}  // namespace

std::string quoted_path(const fs::path& path) {
  std::string out = "\"";
  for (const char c : path.string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

// Writes and flushes `name` (relative to `folder_fd`, or a whole path with AT_FDCWD); on a
// failure nothing is left behind.
Result<Ok, std::string> write_flushed_at(int folder_fd, const char* name, std::string_view bytes) {
  const int fd = ::openat(folder_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(errno_text(errno));
  auto fail = [&](int e) {
    ::close(fd);
    ::unlinkat(folder_fd, name, 0);
    return Unexpected(errno_text(e));
  };
  // A temporary file left by an earlier build may carry wider rights, which the rename would keep.
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  if (auto ec = app::write_all_flushed(fd, bytes)) return fail(ec.value());
  ::close(fd);
  return Ok{};
}

Result<Ok, std::string> move_at(int folder_fd, const char* temp, const char* name) {
  if (::renameat(folder_fd, temp, folder_fd, name) != 0) {
    const int e = errno;
    ::unlinkat(folder_fd, temp, 0);
    return Unexpected(errno_text(e));
  }
  return Ok{};
}

}  // namespace

Result<fs::path, std::string> write_flushed_temp(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  VUMO_TRY(write_flushed_at(AT_FDCWD, tmp.c_str(), bytes));
  return tmp;
}

Result<Ok, std::string> move_into_place(const fs::path& temp, const fs::path& path) {
  return move_at(AT_FDCWD, temp.c_str(), path.c_str());
}

Result<FlushedFile, std::string> FlushedFile::write_in(int folder_fd, std::string_view file_name, std::string_view bytes) {
  if (core::nameless_files_can_be_named()) {
    const int fd = ::openat(folder_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (auto ec = app::write_all_flushed(fd, bytes)) {
        ::close(fd);
        return Unexpected(errno_text(ec.value()));
      }
      return FlushedFile(folder_fd, fd, {});
    }
    // Not every file system makes nameless files; a named one says what else is wrong.
  }
  std::string tmp = fs::path(file_name).replace_extension("tmp").string();
  VUMO_TRY(write_flushed_at(folder_fd, tmp.c_str(), bytes));
  return FlushedFile(folder_fd, -1, std::move(tmp));
}

FlushedFile::FlushedFile(FlushedFile&& other) noexcept
    : folder_fd_(other.folder_fd_), fd_(std::exchange(other.fd_, -1)), temp_(std::exchange(other.temp_, {})) {}

FlushedFile::~FlushedFile() {
  if (fd_ >= 0) ::close(fd_);  // a nameless file goes with its last descriptor
  if (!temp_.empty()) ::unlinkat(folder_fd_, temp_.c_str(), 0);
}

Result<Ok, std::string> FlushedFile::place_as(const std::string& file_name) {
  if (fd_ >= 0) {
    const std::string self = core::descriptor_path(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), folder_fd_, file_name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno != EEXIST) return Unexpected(errno_text(errno));
      // Only a rename replaces a file in one step: named beside it first, for as long as that takes.
      std::string tmp = fs::path(file_name).replace_extension("tmp").string();
      ::unlinkat(folder_fd_, tmp.c_str(), 0);
      if (::linkat(AT_FDCWD, self.c_str(), folder_fd_, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return Unexpected(errno_text(errno));
      temp_ = std::move(tmp);
    }
    // Written and flushed before it had a name: closing has nothing left to report.
    ::close(std::exchange(fd_, -1));
    if (temp_.empty()) return Ok{};
  }
  VUMO_TRY(move_at(folder_fd_, temp_.c_str(), file_name.c_str()));
  temp_.clear();
  return Ok{};
}

Result<Ok, std::string> write_whole_file(const fs::path& path, std::string_view bytes) {
  VUMO_TRY_ASSIGN(const fs::path tmp, write_flushed_temp(path, bytes));
  VUMO_TRY(move_into_place(tmp, path));
  return sync_folder(path.parent_path());
}

Result<std::string, std::string> store_document(DocumentStore& store, const std::string& name,
                                                const core::Value& document,
                                                const std::optional<std::string>& on_chain) {
  if (store.unusable) return Unexpected(*store.unusable);
  const std::string hex = commitment_of(document);
  auto& list = store.index.names[name];
  // A replayed publication of a document already held is no newer than it was: were it moved to
  // the front, old signatures could push the current document out.
  if (std::find(list.begin(), list.end(), hex) != list.end() && store.by_commitment.contains(hex)) return hex;

  const fs::path docs = store.dir / "docs";
  VUMO_TRY(write_whole_file(docs / (hex + ".json"), core::canonical_json(document)));
  store.by_commitment.insert_or_assign(hex, document);

  std::erase(list, hex);
  list.insert(list.begin(), hex);
  std::vector<std::string> evicted;
  // The oldest go first, but never the one the name's record on chain points at.
  while (list.size() > kMaxCommitmentsPerName) {
    auto oldest = std::find_if(list.rbegin(), list.rend(), [&](const std::string& listed) { return listed != on_chain; });
    evicted.push_back(*oldest);
    list.erase(std::next(oldest).base());
  }
  for (const auto& gone : evicted) {
    const bool still_listed = std::any_of(store.index.names.begin(), store.index.names.end(), [&](const auto& entry) {
      return std::find(entry.second.begin(), entry.second.end(), gone) != entry.second.end();
    });
    if (still_listed) continue;
    store.by_commitment.erase(gone);
    if (is_commitment_hex(gone)) {
      std::error_code ignored;
      fs::remove(docs / (gone + ".json"), ignored);
    }
  }
  VUMO_TRY(write_whole_file(store.dir / "index.json", index_text(store.index)));
  return hex;
}

namespace {

// The index as stored, whatever its size. One that cannot be read or parsed is moved aside and
// the hub starts with no names; were it left in place, the next publication would replace it
// with an index of one name.
void read_index(DocumentStore& documents) {
  const fs::path path = documents.dir / "index.json";
  auto text = app::read_own_file_text(path, app::kLargeStoreLimit);
  if (!text && text.error() == std::errc::no_such_file_or_directory) return;
  std::string err;
  if (!text) {
    err = app::io_text(text.error());
  } else if (auto index = parse_index(*text)) {
    documents.index = std::move(*index);
    return;
  } else {
    err = index.error().display();
  }
  auto backup = app::move_aside(path);
  if (!backup) {
    documents.unusable = fmt::format("index.json is damaged and cannot be moved aside: {}", app::io_text(backup.error()));
    app::log_warn(app::kHubTarget, "index is damaged and cannot be moved aside",
                  {{"path", quoted_path(path)}, {"err", err}, {"move_err", app::io_text(backup.error())}});
    return;
  }
  app::log_warn(app::kHubTarget, "index is damaged, starting with no names",
                {{"path", quoted_path(path)}, {"err", err}, {"backup", quoted_path(*backup)}});
}

// The folder (made or closed to others as make_own_folder does) and the folders directly in it
// (one a name or a channel), which an earlier build made open to others.
Result<Ok, std::error_code> own_folder_and_children(const fs::path& folder) {
  VUMO_TRY(app::make_own_folder(folder));
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) (void)app::narrow_to_owner(it->path());
  }
  if (ec) return Unexpected(ec);
  return Ok{};
}

}  // namespace

Result<std::shared_ptr<HubStore>, std::string> open_hub_store(HubConfig config, const OpenOptions& options) {
  auto endpoint = rpc::rpc_endpoint(config.node_url);
  if (!endpoint) return Unexpected(endpoint.error().display());
  // A deposit makes three node calls; each of the (64) workers may keep a connection for them.
  endpoint->idle_connections = 64;
  auto store = std::make_shared<HubStore>();
  endpoint->cancel = store->stopping;
  auto client = rpc::build_rpc_client(std::move(*endpoint));
  if (!client) return Unexpected(client.error().display());

  const fs::path dir = config.data_dir;
  // The hub's folder is made the owner's when it is made; a folder it was given is left as it
  // is, while everything the hub keeps in it is its owner's.
  if (auto made = app::create_private_dirs(dir); !made) return Unexpected(made.error().message());
  if (auto made = app::make_own_folder(dir / "docs"); !made) return Unexpected(made.error().message());

  const auto deadline = std::chrono::steady_clock::now() + options.lock_wait;
  for (;;) {
    auto locked = app::lock_folder(dir, kHubLockName);
    if (locked) {
      store->folder_lock.emplace(std::move(*locked));
      break;
    }
    if (!locked.error().held()) return Unexpected(locked.error().display());
    if (std::chrono::steady_clock::now() >= deadline)
      return Unexpected(fmt::format("another hub is using {}", dir.string()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  DocumentStore& documents = store->documents;
  documents.dir = dir;
  read_index(documents);
  for (const auto& [name, list] : documents.index.names) {
    for (const auto& listed : list) {
      const fs::path path = dir / "docs" / (listed + ".json");
      if (!is_commitment_hex(listed)) {
        warn_skipped(path);  // never opened: the entry is no file name of ours
        continue;
      }
      if (documents.by_commitment.contains(listed)) continue;
      auto text = read_small_file(path);
      auto value = text ? core::json_parse_value(*text) : core::JsonResult<core::Value>(Unexpected(core::JsonError{}));
      if (!value || !value->is_object() || commitment_of(*value) != listed) {
        warn_skipped(path);
        continue;
      }
      documents.by_commitment.emplace(listed, std::move(*value));
    }
  }

  if (config.mailbox) {
    if (auto made = own_folder_and_children(dir / "mailbox"); !made)
      return Unexpected(fmt::format("cannot open the mailboxes: {}", made.error().message()));
    store->mailbox_dir = dir / "mailbox";
  }
  if (auto made = app::make_own_folder(dir / "endpoints"); !made)
    return Unexpected(fmt::format("cannot open the endpoint directory: {}", made.error().message()));
  store->endpoints_dir = dir / "endpoints";
  if (auto made = own_folder_and_children(dir / "channels"); !made)
    return Unexpected(fmt::format("cannot open the channel store: {}", made.error().message()));
  store->channels_dir = dir / "channels";

  store->node = std::move(*client);
  store->config = std::move(config);
  return store;
}

}  // namespace vumo::hub
