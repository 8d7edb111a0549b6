// The node's download: one GET, held whole in memory, with https and certificate checks, a
// size cap, a stall limit and a bounded number of redirects.

#include <arpa/inet.h>

#include <algorithm>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "vumo/app/node_setup/node_setup.hpp"
#include "vumo/rpc/curl_library.hpp"
#include "vumo/rpc/transport.hpp"
#include "vumo/rpc/url.hpp"

namespace vumo::app {
namespace {

// Reserved when the server states no size.
constexpr std::size_t kUnsizedReserve = 40u << 20;
// Compared with `>`, so a report falls due once 1048576 new bytes, one MiB, have come in.
constexpr std::uint64_t kProgressStep = 0xFFFFF;

struct EasyDeleter {
  void operator()(CURL* easy) const { rpc::curl().easy_cleanup(easy); }
};

// Shared between download_to_memory and the on_body callback. The pointers are borrowed and must
// stay valid until easy_perform returns. The two flags record why the callback stopped, which
// curl's own code does not tell.
struct Transfer {
  CURL* easy = nullptr;
  const DownloadLimits* limits = nullptr;
  const DownloadProgress* progress = nullptr;
  std::string body;
  bool started = false;
  std::optional<std::uint64_t> total;
  std::uint64_t last_reported = 0;
  bool over_cap = false;
  bool out_of_memory = false;
};

// Returning anything other than `n` makes curl abort the transfer, so 0 is the way to stop.
// Allocation failures are caught here because an exception must not pass through curl's C code.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* transfer_ptr) {
  auto* t = static_cast<Transfer*>(transfer_ptr);
  const std::size_t n = size * count;
  if (!t->started) {
    // The head of the last answer in a redirect chain is in by now.
    t->started = true;
    // curl gives -1 when the server states no length; `total` then stays empty.
    curl_off_t stated = -1;
    if (rpc::curl().easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &stated) == CURLE_OK && stated >= 0)
      t->total = static_cast<std::uint64_t>(stated);
    // Tested before the reserve, so an oversized claim is refused without allocating for it.
    if (t->total && *t->total > t->limits->max_bytes) {
      t->over_cap = true;
      return 0;
    }
    try {
      t->body.reserve(t->total ? static_cast<std::size_t>(*t->total) : kUnsizedReserve);
    } catch (const std::bad_alloc&) {
      t->out_of_memory = true;
      return 0;
    }
  }
  // Needed even after the check on the stated size, since there may be none. A body of exactly
  // max_bytes is allowed: with a cap of 100 and 90 held, 10 more pass and 11 do not.
  if (t->body.size() + n > t->limits->max_bytes) {
    t->over_cap = true;
    return 0;
  }
  try {
    t->body.append(data, n);
  } catch (const std::bad_alloc&) {
    t->out_of_memory = true;
    return 0;
  }
  const std::uint64_t so_far = t->body.size();
  // The second test reports the end of a download whose size is known, even if less than a full
  // step has come in since the last report. An empty progress function is skipped.
  if ((so_far - t->last_reported > kProgressStep || (t->total && so_far == *t->total)) && *t->progress) {
    (*t->progress)(so_far, t->total);
    t->last_reported = so_far;
  }
  return n;
}

bool is_loopback_host(std::string_view host) {
  std::string bare(host);
  // IPv6 hosts stand in brackets in a URL, as in "[::1]", and inet_pton does not accept them.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
    in6_addr v6{};
    return inet_pton(AF_INET6, bare.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  return inet_pton(AF_INET, bare.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

Result<std::string, std::string> download_to_memory(const std::string& url_text, const DownloadLimits& limits,
                                                    const DownloadProgress& progress) {
  auto url = rpc::parse_url(url_text);
  if (!url) return Unexpected(fmt::format("invalid release location {}: {}", url_text, url.error()));
  const bool plain = url->scheme == "http";
  if (url->scheme != "https" && !plain)
    return Unexpected(fmt::format("the release location must use https, not {}", url->scheme));
  // Plain http needs both the caller's permission and a literal loopback address.
  if (plain && !(limits.allow_loopback_http && url->host && is_loopback_host(*url->host)))
    return Unexpected(std::string("the release location must use https"));
  if (!rpc::curl_loaded()) return Unexpected(std::string("the HTTP client cannot be started"));
  std::unique_ptr<CURL, EasyDeleter> easy(rpc::curl().easy_init());
  if (!easy) return Unexpected(std::string("cannot start an HTTP exchange"));

  const std::string target = url->text();
  Transfer transfer;
  transfer.easy = easy.get();
  transfer.limits = &limits;
  transfer.progress = &progress;
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  rpc::curl().easy_setopt(h, CURLOPT_URL, target.c_str());
  rpc::curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, plain ? "http" : "https");
  // A redirect never leaves https, whatever the first hop was.
  rpc::curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  rpc::curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  rpc::curl().easy_setopt(h, CURLOPT_MAXREDIRS, limits.max_redirects);
  // Turns HTTP statuses of 400 and above into errors, so an error page is not returned as the
  // file.
  rpc::curl().easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  rpc::curl().easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  // At least one second, because curl reads 0 as no stall limit and as its own default connect
  // timeout.
  const long stall = static_cast<long>(std::max<std::chrono::seconds::rep>(1, limits.stall.count()));
  rpc::curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT, stall);
  rpc::curl().easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  rpc::curl().easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall);
  // Proxies from the environment are not consulted.
  rpc::curl().easy_setopt(h, CURLOPT_PROXY, "");
  rpc::curl().easy_setopt(h, CURLOPT_NOPROXY, "*");
  rpc::curl().easy_setopt(h, CURLOPT_USERAGENT, rpc::kUserAgent);
  rpc::curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  rpc::curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps curl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  rpc::curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  rpc::curl().easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  rpc::curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  rpc::curl().easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  const CURLcode rc = rpc::curl().easy_perform(h);
  // The flags come before the general test of `rc`, as a stop by on_body reaches curl only as a
  // write error and would hide the real cause.
  if (transfer.over_cap || rc == CURLE_FILESIZE_EXCEEDED)
    return Unexpected(fmt::format("the file is larger than {} bytes", limits.max_bytes));
  if (transfer.out_of_memory) return Unexpected(std::string("the file cannot be held in memory"));
  if (rc != CURLE_OK)
    return Unexpected(error_buffer[0] ? std::string(error_buffer) : std::string(rpc::curl().easy_strerror(rc)));
  return std::move(transfer.body);
}

}  // namespace vumo::app
