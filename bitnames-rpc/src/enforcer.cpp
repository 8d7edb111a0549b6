/*
 * Asks a mainchain enforcer for the height of its chain tip with a single blocking HTTP POST. The
 * base URL gets the method path appended and is checked as an endpoint, then libcurl sends an
 * empty JSON object and on_body collects the answer up to a size cap. The collected text is parsed
 * for blockHeaderInfo.height. Failures at each step come back as a plain sentence, not as an
 * RpcError.
 */
#include "vumo/rpc/enforcer.hpp"

#include <algorithm>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "vumo/core/json.hpp"
#include "vumo/rpc/curl_library.hpp"
#include "vumo/rpc/transport.hpp"

namespace vumo::rpc {
namespace {

// Shared between on_body and the caller: the flags keep the reason for a stop that libcurl itself
// reports only as a write error.
struct Body {
  std::string text;
  bool over_cap = false;
  bool out_of_memory = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* body_ptr) {
  auto* body = static_cast<Body*>(body_ptr);
  const std::size_t n = size * count;
  // Tested before appending, so the text never grows past the cap; an answer of exactly the cap
  // still fits.
  if (body->text.size() + n > kEnforcerMaxBodyBytes) {
    body->over_cap = true;
    // Returning fewer bytes than were offered makes libcurl abort the transfer.
    return 0;
  }
  try {
    body->text.append(data, n);
  } catch (const std::bad_alloc&) {
    body->out_of_memory = true;
    return 0;
  }
  return n;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl().easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};

}  // namespace

std::string chain_tip_url(std::string_view mainchain_url) {
  while (mainchain_url.ends_with('/')) mainchain_url.remove_suffix(1);
  std::string out(mainchain_url);
  out += kChainTipMethodPath;
  return out;
}

Result<std::uint32_t, std::string> chain_tip_height_from_body(std::string_view body) {
  auto parsed = core::json_parse_value(body);
  if (!parsed) return Unexpected(fmt::format("not JSON: {}", parsed.error().display()));
  const core::Value& root = *parsed;
  if (!root.is_object() || !root.contains("blockHeaderInfo")) return Unexpected(std::string("no blockHeaderInfo"));
  const core::Value& info = root["blockHeaderInfo"];
  if (!info.is_object() || !info.contains("height")) return Unexpected(std::string("no blockHeaderInfo height"));
  const core::Value& height = info["height"];
  if (height.is_number_unsigned()) return static_cast<std::uint32_t>(height.get<std::uint64_t>());
  if (height.is_number_integer() && height.get<std::int64_t>() >= 0)
    return static_cast<std::uint32_t>(height.get<std::int64_t>());
  // Reached by a negative number such as -1, a fraction such as 1.5, or a height sent as a string.
  return Unexpected(fmt::format("the height is not a non-negative integer: {}", height.dump()));
}

Result<std::uint32_t, std::string> ask_chain_tip_height(std::string_view mainchain_url,
                                                         std::chrono::milliseconds timeout) {
  auto url = parse_endpoint_url(chain_tip_url(mainchain_url));
  if (!url) return Unexpected(url.error().display());
  if (!curl_loaded()) return Unexpected(std::string("the HTTP client cannot be started"));
  std::unique_ptr<CURL, EasyDeleter> easy(curl().easy_init());
  if (!easy) return Unexpected(std::string("cannot start an HTTP exchange"));
  curl_slist* list = curl().slist_append(nullptr, "Content-Type: application/json");
  // A header name with nothing after the colon tells libcurl to leave that header out, so it does
  // not wait for a 100-continue reply.
  if (list) list = curl().slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, ListDeleter> headers(list);
  if (!headers) return Unexpected(std::string("cannot start an HTTP exchange"));

  // Credentials inside the URL would make libcurl send them; the enforcer gets none.
  const std::string target = url->redacted();
  static constexpr char kBody[] = "{}";
  // At least 1, because libcurl reads a timeout of 0 as no limit.
  const long total = static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, timeout.count()));
  Body body;
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl().easy_setopt(h, CURLOPT_URL, target.c_str());
  curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the text, so the array must outlive the exchange;
  // the size set next is its 2 characters without the ending zero.
  curl().easy_setopt(h, CURLOPT_POSTFIELDS, kBody);
  curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(2));
  curl().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, total);
  curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, total);
  curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(h, CURLOPT_PROXY, "");
  curl().easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl().easy_setopt(h, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl().easy_perform(h);
  // The flags come before rc, since a stop by on_body also sets rc and would otherwise show only
  // as a general write failure.
  if (body.over_cap) return Unexpected(fmt::format("the answer is longer than {} bytes", kEnforcerMaxBodyBytes));
  if (body.out_of_memory) return Unexpected(std::string("the answer cannot be held in memory"));
  // The buffer holds the more detailed text when libcurl wrote one; otherwise the code's general
  // text is used.
  if (rc != CURLE_OK) return Unexpected(error_buffer[0] ? std::string(error_buffer) : std::string(curl().easy_strerror(rc)));
  return chain_tip_height_from_body(body.text);
}

}  // namespace vumo::rpc
