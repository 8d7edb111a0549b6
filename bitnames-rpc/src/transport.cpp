#include "vumo/rpc/transport.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include <fmt/format.h>

#include "vumo/core/aead.hpp"
#include "vumo/core/bytes.hpp"
#include "vumo/core/log.hpp"
#include "vumo/core/text.hpp"
#include "vumo/rpc/curl_library.hpp"

namespace vumo::rpc {
namespace {

constexpr std::string_view kLogTarget = "bitnames_rpc::transport";
constexpr std::size_t kQuoteChars = 300;

void log_call(std::string_view method, std::uint64_t id) {
  core::log_debug(kLogTarget, "rpc call", {{"method", std::string(method)}, {"id", std::to_string(id)}});
}

long to_millis(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // libcurl reads 0 as "no limit"; a configured limit is never that.
  return static_cast<long>(std::max<long long>(1, ms));
}

std::string basic_credentials(const RpcAuth::Basic& basic) {
  std::string plain = basic.username + ":" + basic.password.value_or("");
  std::string encoded = core::base64_encode(core::as_bytes(plain));
  core::secure_zero(plain);
  return encoded;
}

// The envelope of a reply; nothing when the body is not one.
struct Envelope {
  core::JsonNode result;  // null when missing or null
  struct ErrorObject {
    std::int64_t code = 0;
    std::string message;
    std::optional<Value> data;
  };
  std::optional<ErrorObject> error;
};

std::optional<Envelope::ErrorObject> read_error_object(const core::JsonNode& node) {
  if (!node.is_object()) return std::nullopt;
  Envelope::ErrorObject out;
  bool has_code = false;
  bool has_message = false;
  bool has_data = false;
  for (const auto& [key, value] : node.members()) {
    if (key == "code") {
      if (has_code) return std::nullopt;
      has_code = true;
      if (value.type() == core::JsonNode::Type::Signed)
        out.code = value.i();
      else if (value.type() == core::JsonNode::Type::Unsigned &&
               value.u() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        out.code = static_cast<std::int64_t>(value.u());
      else
        return std::nullopt;
    } else if (key == "message") {
      if (has_message || !value.is_string()) return std::nullopt;
      has_message = true;
      out.message = value.string();
    } else if (key == "data") {
      if (has_data) return std::nullopt;
      has_data = true;
      if (!value.is_null()) out.data = core::json_value_from(value);
    }
  }
  if (!has_code || !has_message) return std::nullopt;
  return out;
}

std::optional<Envelope> read_envelope(core::JsonNode& parsed) {
  if (!parsed.is_object()) return std::nullopt;
  Envelope out;
  bool has_result = false;
  bool has_error = false;
  for (std::size_t m = 0; m < parsed.members().size(); ++m) {
    const auto& [key, value] = parsed.members()[m];
    if (key == "result") {
      if (has_result) return std::nullopt;
      has_result = true;
      // The result is handed on as read; the members after it are still looked at.
      out.result = parsed.take_member_value(m);
    } else if (key == "error") {
      if (has_error) return std::nullopt;
      has_error = true;
      if (value.is_null()) continue;
      auto error = read_error_object(value);
      if (!error) return std::nullopt;
      out.error = std::move(error);
    }
  }
  return out;
}

// What a body holds: an envelope, or nothing that is one; or it needs more memory than there is.
// With `as_value` the result is also made a generic value, within the same bound on memory.
struct ReadBody {
  std::optional<Envelope> envelope;
  Value value;
  bool out_of_memory = false;
};

// What a reply may cost once read: a value for every 8 bytes the body may have. Real replies
// spend far more text a value (keys, quotes, hex), but a body of one-digit numbers would
// otherwise cost some 20 times its size (the tree, then the generic copy) in every call at once.
core::JsonParseOptions reply_reading(std::uint64_t max_body_bytes) {
  core::JsonParseOptions options;
  options.max_values = static_cast<std::size_t>(std::max<std::uint64_t>(max_body_bytes / 8, 1024));
  return options;
}

ReadBody read_body(std::string_view body, bool as_value, const core::JsonParseOptions& options) {
  try {
    auto parsed = core::json_parse(body, options);
    if (!parsed) return {std::nullopt, Value(), parsed.error().is_out_of_memory()};
    ReadBody out{read_envelope(*parsed), Value(), false};
    if (as_value && out.envelope) out.value = core::json_value_from(out.envelope->result);
    return out;
  } catch (const std::bad_alloc&) {
    return {std::nullopt, Value(), true};
  }
}

bool success_status(long status) { return status >= 200 && status <= 299; }

// A handle kept between calls with everything that is the same for every call of its client
// set once: its connection, headers and fixed options stay, so a call sets only its body and
// where the answer goes.
struct KeptHandle {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* pinned = nullptr;
  std::string url;
  std::string auth_header;
  bool used = false;  // it has served a call

  KeptHandle() = default;
  KeptHandle(const KeptHandle&) = delete;
  KeptHandle& operator=(const KeptHandle&) = delete;
  ~KeptHandle() {
    if (easy) curl().easy_cleanup(easy);
    clear_lists();
  }
  void clear_lists() {
    if (headers) curl().slist_free_all(headers);
    if (pinned) curl().slist_free_all(pinned);
    headers = pinned = nullptr;
    core::secure_zero(auth_header);
    auth_header.clear();
  }
};

// One HTTP exchange of one call: the easy handle, its headers and what has come back.
// A kept connection serves only repeatable calls; every other call opens a connection of its
// own and closes it after, so libcurl never has a reused connection to send it again on.
class Exchange {
 public:
  // MayReuse: a repeatable call borrows a handle (and its connection) from the client's keep.
  // InMulti: a repeatable call may take a connection the multi handle it runs in has kept.
  // OwnOnly: a connection of its own whatever the method.
  enum class Connection { MayReuse, InMulti, OwnOnly };

  Exchange(RpcClient& client, std::string_view method, const Value& params, Connection connection)
      : client_(client),
        method_(method),
        id_(client.take_id()),
        request_(rpc_request_text(id_, method, params)),
        reuse_(connection != Connection::OwnOnly && client.endpoint().idle_connections > 0 &&
               rpc_method_repeatable(method)),
        pooled_(reuse_ && connection == Connection::MayReuse) {}

  // Several calls in one request (a JSON array of them, logged by the caller); `method` names
  // them in the texts of failures they share. It may go over a kept connection only when every
  // call in it is repeatable.
  Exchange(RpcClient& client, std::string_view method, std::string batch, bool repeatable)
      : client_(client),
        method_(method),
        id_(0),
        request_(std::move(batch)),
        reuse_(repeatable && client.endpoint().idle_connections > 0),
        pooled_(reuse_),
        logged_(true) {}

  ~Exchange() {
    if (!handle_ || !pooled_ || !ready_) return;
    // A kept handle that had to connect again has counted the retries of its dead connection;
    // libcurl clears that count only with a reset, so the handle is set up anew.
    long connects = 0;
    curl().easy_getinfo(handle_->easy, CURLINFO_NUM_CONNECTS, &connects);
    if (handle_->used && connects > 0) {
      curl().easy_reset(handle_->easy);
      if (!set_fixed_options(*handle_)) return;
    } else {
      // The exchange's own buffer goes with it; everything else set stays for the next call.
      curl().easy_setopt(handle_->easy, CURLOPT_ERRORBUFFER, nullptr);
    }
    handle_->used = true;
    client_.give_back(handle_.release());
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Prepares the handle; a failure is the call's result.
  std::optional<RpcError> prepare() {
    if (!logged_) log_call(method_, id_);
    if (pooled_) handle_.reset(static_cast<KeptHandle*>(client_.borrow_idle()));
    if (!handle_) {
      // The first exchange waits for libcurl, which the client began to open when it was made.
      if (!curl_loaded()) return RpcError::unreachable(client_.url_text(), "the HTTP client cannot be started");
      handle_ = std::make_unique<KeptHandle>();
      handle_->easy = curl().easy_init();
      if (!handle_->easy || !set_fixed_options(*handle_))
        return RpcError::unreachable(client_.url_text(), "cannot start an HTTP exchange");
    }
    ready_ = true;
    easy_ = handle_->easy;
    const auto& ep = client_.endpoint();
    error_buffer_[0] = '\0';
    curl().easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.data());
    curl().easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.size()));
    curl().easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
    curl().easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl().easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl().easy_setopt(easy_, CURLOPT_PRIVATE, this);
    if (ep.cancel) {
      if (ep.cancel->load()) return RpcError::unreachable(client_.url_text(), "the call was cancelled");
      curl().easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    }
    return std::nullopt;
  }

  // What every call of this client sets alike; false when a header cannot be made.
  bool set_fixed_options(KeptHandle& kept) const {
    const auto& ep = client_.endpoint();
    CURL* easy = kept.easy;
    kept.clear_lists();
    kept.headers = curl().slist_append(kept.headers, "content-type: application/json");
    // No "Expect: 100-continue" round trip before larger requests.
    kept.headers = curl().slist_append(kept.headers, "Expect:");
    if (const auto* basic = std::get_if<RpcAuth::Basic>(&ep.auth.value)) {
      kept.auth_header = "authorization: Basic " + basic_credentials(*basic);
    } else if (const auto* bearer = std::get_if<RpcAuth::Bearer>(&ep.auth.value)) {
      kept.auth_header = "authorization: Bearer " + bearer->token;
    }
    if (!kept.auth_header.empty()) kept.headers = curl().slist_append(kept.headers, kept.auth_header.c_str());
    if (!kept.headers) return false;

    // Credentials come only from the endpoint's authentication: a user name and password
    // inside the URL would make libcurl send Basic credentials of its own.
    kept.url = ep.url.redacted();
    const long total = to_millis(ep.timeout);
    const long connect = to_millis(std::min<std::chrono::nanoseconds>(ep.timeout, std::chrono::seconds(5)));

    curl().easy_setopt(easy, CURLOPT_URL, kept.url.c_str());
    curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(easy, CURLOPT_POST, 1L);
    curl().easy_setopt(easy, CURLOPT_HTTPHEADER, kept.headers);
    curl().easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, total);
    curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect);
    // Redirects are not followed, proxies from the environment are not used, certificates are
    // checked, and nothing is traced (the credentials header must never be logged).
    curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl().easy_setopt(easy, CURLOPT_PROXY, "");
    curl().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl().easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    if (!ep.pinned_addresses.empty() && ep.url.host) {
      std::string entry = *ep.url.host + ":" + std::to_string(ep.url.port_or_default().value_or(0)) + ":";
      for (std::size_t i = 0; i < ep.pinned_addresses.size(); ++i) {
        const auto& a = ep.pinned_addresses[i];
        entry += (i ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
      }
      kept.pinned = curl().slist_append(nullptr, entry.c_str());
      if (!kept.pinned) return false;
      curl().easy_setopt(easy, CURLOPT_RESOLVE, kept.pinned);
    }
    if (ep.cancel) {
      curl().easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
      curl().easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
    }
    if (pooled_) {
      curl().easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);
    } else if (!reuse_) {
      curl().easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      curl().easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    return true;
  }

  CURL* handle() const { return easy_; }

  RpcResult<Value> finish(CURLcode rc) { return finish_as<Value>(rc); }

  // The result as read (JsonNode) or as a generic value (Value).
  // What ends the exchange before its body is read as JSON: nothing came back whole, the body is
  // too large or not UTF-8, or the credentials were refused. Every call of a batch shares it.
  std::optional<RpcError> transport_failure(CURLcode rc) {
    const std::string& url = client_.url_text();
    const std::uint64_t cap = client_.endpoint().max_body_bytes;
    if (over_cap_) return RpcError::protocol(fmt::format("{} sent more than {} bytes", url, cap));
    if (out_of_memory_) return too_large_to_hold();
    if (rc != CURLE_OK) return map_send_error(rc);
    const long status = http_status();
    if (!core::utf8_valid(body_)) return RpcError::protocol(fmt::format("{} sent a non-UTF-8 body", url));
    if (status == 401 || status == 403) return RpcError::unauthorized(status16());
    return std::nullopt;
  }

  long http_status() const {
    long status = 0;
    curl().easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  // The connection was closed or reset before any byte of an answer came (not a time-out): the
  // node may not have run anything, or may drop batched requests.
  bool closed_before_answer(CURLcode rc) const {
    if (rc != CURLE_GOT_NOTHING && rc != CURLE_RECV_ERROR && rc != CURLE_SEND_ERROR) return false;
    long header_bytes = 0;
    curl().easy_getinfo(easy_, CURLINFO_HEADER_SIZE, &header_bytes);
    return header_bytes == 0 && body_.empty();
  }
  std::uint16_t status16() const { return static_cast<std::uint16_t>(std::clamp<long>(http_status(), 0, 65535)); }
  const std::string& body() const { return body_; }

  template <class R>
  RpcResult<R> finish_as(CURLcode rc) {
    if (auto failed = transport_failure(rc)) return Unexpected(std::move(*failed));
    const long status = http_status();
    const auto status16 = this->status16();

    auto read = read_body(body_, std::is_same_v<R, Value>, reply_reading(client_.endpoint().max_body_bytes));
    if (read.out_of_memory) return Unexpected(too_large_to_hold());
    auto& envelope = read.envelope;
    if (!envelope) {
      if (success_status(status))
        return Unexpected(RpcError::protocol(
            fmt::format("`{}` returned a non JSON-RPC body: {}", method_, core::truncate_chars(body_, kQuoteChars))));
      return Unexpected(RpcError::http(status16, core::truncate_chars(body_, kQuoteChars)));
    }
    if (envelope->error) {
      auto& e = *envelope->error;
      return Unexpected(RpcError::rpc(method_, std::move(e.message), std::move(e.data), e.code));
    }
    if (!success_status(status)) return Unexpected(RpcError::http(status16, core::truncate_chars(body_, kQuoteChars)));
    if constexpr (std::is_same_v<R, Value>) return std::move(read.value);
    else return std::move(envelope->result);
  }

 private:
  RpcError too_large_to_hold() const {
    return rpc_too_large_error(method_, body_.size());
  }

  RpcError map_send_error(CURLcode rc) const {
    if (rc == CURLE_OPERATION_TIMEDOUT) return RpcError::timeout(client_.url_text(), client_.endpoint().timeout);
    // The innermost cause: the system's own text when a system call failed.
    long os_errno = 0;
    curl().easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
    std::string cause;
    if (os_errno != 0) {
      if (const char* text = strerrordesc_np(static_cast<int>(os_errno))) cause = text;
    }
    if (cause.empty()) cause = error_buffer_[0] ? std::string(error_buffer_) : std::string(curl().easy_strerror(rc));
    return RpcError::unreachable(client_.url_text(), std::move(cause));
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Exchange*>(self_ptr);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (line == "\r\n" || line == "\n") {
      // End of a header block: an announced body over the cap is refused before it is read.
      long status = 0;
      curl().easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &status);
      curl_off_t announced = -1;
      curl().easy_getinfo(self->easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      if (status >= 200 && announced >= 0 &&
          static_cast<std::uint64_t>(announced) > self->client_.endpoint().max_body_bytes) {
        self->over_cap_ = true;
        return 0;
      }
    }
    return n;
  }

  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* self = static_cast<Exchange*>(self_ptr);
    return self->client_.endpoint().cancel->load() ? 1 : 0;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Exchange*>(self_ptr);
    const std::size_t n = size * count;
    if (static_cast<std::uint64_t>(self->body_.size()) + n > self->client_.endpoint().max_body_bytes) {
      self->over_cap_ = true;
      return 0;
    }
    // A failure may not cross libcurl: it ends the transfer and is told as the call's error.
    try {
      self->body_.append(data, n);
    } catch (const std::bad_alloc&) {
      self->out_of_memory_ = true;
      return 0;
    }
    return n;
  }

  RpcClient& client_;
  std::string method_;
  std::uint64_t id_;
  std::string request_;
  std::unique_ptr<KeptHandle> handle_;
  CURL* easy_ = nullptr;
  bool ready_ = false;
  char error_buffer_[CURL_ERROR_SIZE];
  std::string body_;
  bool reuse_;
  bool pooled_;
  bool logged_ = false;
  bool over_cap_ = false;
  bool out_of_memory_ = false;
};

// Reads and verifications only: running one twice answers the same and changes nothing.
constexpr std::string_view kRepeatable[] = {
    "balance",
    "bitname_data",
    "bitnames",
    "decrypt_msg",
    "encrypt_msg",
    "format_deposit_address",
    "get_best_mainchain_block_hash",
    "get_best_sidechain_block_hash",
    "get_bmm_inclusions",
    "get_stxos",
    "get_transaction_info",
    "get_wallet_addresses",
    "get_wallet_master_xvk",
    "get_wallet_utxos",
    "getblockcount",
    "list_peers",
    "list_utxos",
    "pending_withdrawal_bundle",
    "sidechain_wealth",
    // The wallet's keys sign deterministically: a second run gives the same signature.
    "sign_arbitrary_msg",
    "verify_signature",
};

}  // namespace

bool rpc_method_repeatable(std::string_view method) {
  return std::find(std::begin(kRepeatable), std::end(kRepeatable), method) != std::end(kRepeatable);
}

RpcClient::RpcClient(RpcEndpoint endpoint) : endpoint_(std::move(endpoint)), url_text_(endpoint_.url.redacted()) {
  preload_curl();
}

RpcClient::~RpcClient() {
  end_curl_load();
  for (void* handle : idle_) delete static_cast<KeptHandle*>(handle);
}

void* RpcClient::borrow_idle() {
  std::lock_guard lock(idle_mutex_);
  if (idle_.empty()) return nullptr;
  void* handle = idle_.back();
  idle_.pop_back();
  return handle;
}

void RpcClient::give_back(void* handle) {
  {
    std::lock_guard lock(idle_mutex_);
    if (idle_.size() < endpoint_.idle_connections) {
      idle_.push_back(handle);
      return;
    }
  }
  delete static_cast<KeptHandle*>(handle);
}

std::size_t RpcClient::idle_count() const {
  std::lock_guard lock(idle_mutex_);
  return idle_.size();
}

std::optional<RpcError> unsendable_credentials(const RpcAuth& auth) {
  const auto* bearer = std::get_if<RpcAuth::Bearer>(&auth.value);
  if (bearer == nullptr) return std::nullopt;  // a user name and password go Base64-encoded
  const bool control = std::any_of(bearer->token.begin(), bearer->token.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
  if (!control) return std::nullopt;
  return RpcError::invalid_endpoint("the node token cannot hold a line break or another control character");
}

RpcResult<RpcClientRef> build_rpc_client(RpcEndpoint endpoint) {
  if (auto refused = unsendable_credentials(endpoint.auth)) return Unexpected(std::move(*refused));
  return std::make_shared<RpcClient>(std::move(endpoint));
}

std::string rpc_request_text(std::uint64_t id, std::string_view method, const Value& params) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += std::to_string(id);
  out += ",\"method\":";
  core::json_append_string(out, method);
  out += ",\"params\":";
  auto p = core::json_write(params);
  // Parameters are built by the node methods from valid texts; an invalid one goes as null
  // rather than as broken JSON.
  out += p ? *p : std::string("null");
  out += "}";
  return out;
}

RpcResult<Value> call_value(RpcClient& client, std::string_view method, const Value& params) {
  Exchange exchange(client, method, params, Exchange::Connection::MayReuse);
  if (auto failed = exchange.prepare()) return Unexpected(std::move(*failed));
  const CURLcode rc = curl().easy_perform(exchange.handle());
  return exchange.finish(rc);
}

RpcResult<core::JsonNode> call_node(RpcClient& client, std::string_view method, const Value& params) {
  Exchange exchange(client, method, params, Exchange::Connection::MayReuse);
  if (auto failed = exchange.prepare()) return Unexpected(std::move(*failed));
  const CURLcode rc = curl().easy_perform(exchange.handle());
  return exchange.finish_as<core::JsonNode>(rc);
}

namespace {

// The request id of a reply in a batch, when it is one of ours.
std::optional<std::uint64_t> reply_id(const core::JsonNode& reply) {
  const core::JsonNode* id = reply.find("id");
  if (!id || id->type() != core::JsonNode::Type::Unsigned) return std::nullopt;
  return id->u();
}

}  // namespace

std::vector<RpcResult<Value>> call_values_batch(RpcClient& client, std::span<const RpcCallSpec> calls,
                                                std::size_t fallback_in_flight) {
  std::vector<RpcResult<Value>> results;
  results.reserve(calls.size());
  auto one_at_a_time = [&] {
    results.clear();
    if (fallback_in_flight > 1 && calls.size() > 1) return call_values_in_flight(client, calls, fallback_in_flight);
    for (const auto& c : calls) {
      // A node that let one call run out its time-out is not asked the rest: each would wait as
      // long again, and the caller learns nothing more.
      if (!results.empty() && !results.back() && results.back().error().kind == RpcError::Kind::Timeout) {
        results.push_back(results.back());
        continue;
      }
      results.push_back(call_value(client, c.method, c.params));
    }
    return std::move(results);
  };
  if (calls.size() < 2 || client.batches_refused()) return one_at_a_time();

  std::vector<std::uint64_t> ids;
  std::string request = "[";
  bool repeatable = true;
  for (const auto& c : calls) {
    ids.push_back(client.take_id());
    log_call(c.method, ids.back());
    if (ids.size() > 1) request += ',';
    request += rpc_request_text(ids.back(), c.method, c.params);
    repeatable = repeatable && rpc_method_repeatable(c.method);
  }
  request += ']';

  Exchange exchange(client, calls.front().method, std::move(request), repeatable);
  auto shared_failure = [&](const RpcError& e) {
    results.assign(calls.size(), Unexpected(e));
    return std::move(results);
  };
  if (auto failed = exchange.prepare()) return shared_failure(*failed);
  const CURLcode rc = curl().easy_perform(exchange.handle());
  // Some nodes and proxies close the connection on a batch. Calls safe to repeat then go one at
  // a time, and this node is sent no batch again.
  if (repeatable && exchange.closed_before_answer(rc)) {
    core::log_debug(kLogTarget, "the node closed the connection on a batched call; calling one at a time");
    client.refuse_batches();
    return one_at_a_time();
  }
  if (auto failed = exchange.transport_failure(rc)) return shared_failure(*failed);

  std::optional<core::JsonNode> parsed;
  const auto too_large = [&] { return shared_failure(rpc_too_large_error(calls.front().method, exchange.body().size())); };
  try {
    auto read = core::json_parse(exchange.body(), reply_reading(client.endpoint().max_body_bytes));
    if (read) parsed = std::move(*read);
    // One by one, each reply would be as large again.
    else if (read.error().is_out_of_memory()) return too_large();
  } catch (const std::bad_alloc&) {
    return too_large();
  }
  if (!parsed || !parsed->is_array()) {
    // One JSON-RPC error for the whole request: a node that takes no batches (whatever its
    // code and text). It is not asked again; every call goes alone from now on. Anything else
    // (a proxy's page, a broken body) is left for the calls one by one to report.
    if (parsed && parsed->is_object()) {
      if (auto envelope = read_envelope(*parsed); envelope && envelope->error) {
        core::log_debug(kLogTarget, "the node takes no batched calls; calling one at a time",
                        {{"message", envelope->error->message}});
        client.refuse_batches();
      }
    }
    return one_at_a_time();
  }
  if (!success_status(exchange.http_status()))
    return shared_failure(RpcError::http(exchange.status16(), core::truncate_chars(exchange.body(), kQuoteChars)));

  std::vector<std::optional<RpcResult<Value>>> answered(calls.size());
  for (std::size_t r = 0; r < parsed->items().size(); ++r) {
    core::JsonNode reply = parsed->take_item(r);
    const auto id = reply_id(reply);
    const auto at = id ? std::find(ids.begin(), ids.end(), *id) : ids.end();
    if (at == ids.end()) continue;
    const auto k = static_cast<std::size_t>(at - ids.begin());
    if (answered[k]) continue;  // a second answer to one call: the first counts
    const std::string& method = calls[k].method;
    auto envelope = read_envelope(reply);
    if (!envelope) {
      answered[k] = Unexpected(RpcError::protocol(fmt::format("`{}` returned a non JSON-RPC body: {}", method,
                                                              core::truncate_chars(exchange.body(), kQuoteChars))));
    } else if (envelope->error) {
      auto& e = *envelope->error;
      answered[k] = Unexpected(RpcError::rpc(method, std::move(e.message), std::move(e.data), e.code));
    } else {
      try {
        answered[k] = core::json_value_from(envelope->result);
      } catch (const std::bad_alloc&) {
        answered[k] = Unexpected(rpc_too_large_error(method));
      }
    }
  }
  for (std::size_t k = 0; k < calls.size(); ++k) {
    // A call the reply left out is made again on its own.
    results.push_back(answered[k] ? std::move(*answered[k]) : call_value(client, calls[k].method, calls[k].params));
  }
  return results;
}

namespace {

// The calls through one multi handle on this thread, at most `window` at a time, each started
// (and so given its request id) in the order of `calls`; every outcome in its own slot.
std::vector<RpcResult<Value>> run_in_multi(RpcClient& client, std::span<const RpcCallSpec> calls, std::size_t window,
                                           Exchange::Connection connection) {
  std::vector<RpcResult<Value>> results(calls.size(), Unexpected(RpcError::protocol("not run")));
  CURLM* multi = curl_loaded() ? curl().multi_init() : nullptr;
  if (!multi) {
    for (std::size_t i = 0; i < calls.size(); ++i) results[i] = call_value(client, calls[i].method, calls[i].params);
    return results;
  }
  window = std::max<std::size_t>(window, 1);
  // Room for a kept connection per call in flight beside the ones of calls under way, so none is
  // closed to make room while the join still needs it.
  curl().multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(std::min<std::size_t>(2 * window, 128)));
  // Calls under way, by slot; a finished one leaves room for the next.
  std::vector<std::pair<std::size_t, std::unique_ptr<Exchange>>> running;
  std::size_t next = 0;
  const auto start_more = [&] {
    while (running.size() < window && next < calls.size()) {
      const std::size_t i = next++;
      auto exchange = std::make_unique<Exchange>(client, calls[i].method, calls[i].params, connection);
      if (auto failed = exchange->prepare()) {
        results[i] = Unexpected(std::move(*failed));
        continue;
      }
      if (curl().multi_add_handle(multi, exchange->handle()) != CURLM_OK) {
        results[i] = exchange->finish(CURLE_FAILED_INIT);
        continue;
      }
      running.emplace_back(i, std::move(exchange));
    }
  };
  const auto collect_finished = [&] {
    int queued = 0;
    while (CURLMsg* msg = curl().multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      const auto at = std::find_if(running.begin(), running.end(),
                                   [&](const auto& r) { return r.second->handle() == msg->easy_handle; });
      if (at == running.end()) continue;
      const CURLcode rc = msg->data.result;
      results[at->first] = at->second->finish(rc);
      curl().multi_remove_handle(multi, at->second->handle());
      running.erase(at);
    }
  };
  start_more();
  while (!running.empty()) {
    int still = 0;
    if (curl().multi_perform(multi, &still) != CURLM_OK) break;
    collect_finished();
    start_more();
    if (still > 0 || !running.empty()) curl().multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  for (auto& [i, exchange] : running) {
    curl().multi_remove_handle(multi, exchange->handle());
    results[i] = exchange->finish(CURLE_RECV_ERROR);
  }
  running.clear();
  curl().multi_cleanup(multi);
  // What never started because the multi handle failed goes alone.
  for (; next < calls.size(); ++next) results[next] = call_value(client, calls[next].method, calls[next].params);
  return results;
}

}  // namespace

std::vector<RpcResult<Value>> call_values_together(RpcClient& client, std::span<const RpcCallSpec> calls) {
  // Handles of one multi share its connections, so they are not lent from the client's keep.
  return run_in_multi(client, calls, calls.size(), Exchange::Connection::OwnOnly);
}

std::vector<RpcResult<Value>> call_values_in_flight(RpcClient& client, std::span<const RpcCallSpec> calls,
                                                    std::size_t in_flight) {
  return run_in_multi(client, calls, in_flight, Exchange::Connection::InMulti);
}

}  // namespace vumo::rpc
