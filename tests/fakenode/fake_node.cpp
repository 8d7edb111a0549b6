/*
 * Answers HTTP requests as a JSON-RPC node whose behaviour tests can script. Requests enter at
 * handle, which tries the enforcer path and the stored assets first, then parses the body, logs
 * the calls, checks credentials and has answer make one reply for each call. Methods that start
 * with fake_ go to control, which changes the state later calls see; the others are matched
 * against the scripts and, unless a script settles the answer, run on the wallet of their URL
 * path. The log index and generation in the answer let mark_answered stamp the right entries
 * afterwards.
 */
#include "fake_node.hpp"

#include <algorithm>
#include <chrono>

#include "vumo/core/aead.hpp"
#include "vumo/core/bytes.hpp"

namespace vumo::fake {
namespace {


// Holds either "result" or "error", never both. A reply that cannot be written as JSON becomes
// "{}".
std::string reply_text(const Value& id, const Result<Value, MethodError>& outcome) {
  Value reply = {{"jsonrpc", "2.0"}, {"id", id}};
  if (outcome) {
    reply["result"] = *outcome;
  } else {
    Value error = {{"code", outcome.error().code}, {"message", outcome.error().message}};
    if (outcome.error().data) error["data"] = *outcome.error().data;
    reply["error"] = std::move(error);
  }
  auto text = core::json_write(reply);
  return text ? *text : std::string("{}");
}

// A missing, negative or non-integer member gives the fallback. The cap is applied while the value
// still has 64 bits, so a huge number becomes 600000 instead of wrapping when narrowed.
unsigned uint_member(const Value& v, const char* key, unsigned fallback = 0) {
  if (v.is_object() && v.contains(key) && v[key].is_number_unsigned())
    return static_cast<unsigned>(std::min<std::uint64_t>(v[key].get<std::uint64_t>(), 600'000));
  return fallback;
}

// Unix milliseconds with a fraction, so that requests close together still order.
double now_ms() {
  using namespace std::chrono;
  return duration_cast<duration<double, std::milli>>(system_clock::now().time_since_epoch()).count();
}

// Matched as the end of the path, so the enforcer can sit below any URL prefix.
constexpr std::string_view kEnforcerPath = "/cusf.mainchain.v1.ValidatorService/GetChainTip";

}  // namespace

// Fills the method table that run_method looks in. fake_reset leaves this table alone, so the
// methods need registering just once.
FakeNode::FakeNode() {
  register_node_methods(*this);
  register_resolver_methods(*this);
  register_channel_post_methods(*this);
}

void FakeNode::add_method(std::string name, Method method) { methods_[std::move(name)] = std::move(method); }

bool FakeNode::authorized(const std::string& header) const {
  return expected_authorization_.empty() || header == expected_authorization_;
}

// The oldest script that fits wins; "*" fits any method, and a script without a path fits any
// path. With times 2 it serves two calls and is erased on the second; without times it stays until
// the scripts are cleared. The action is copied first because erasing destroys the script that
// holds it.
std::optional<Value> FakeNode::take_script(const std::string& path, const std::string& method) {
  for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
    if (it->method != "*" && it->method != method) continue;
    if (it->path && *it->path != path) continue;
    Value action = it->action;
    if (it->times && --*it->times == 0) scripts_.erase(it);
    return action;
  }
  return std::nullopt;
}

// Each URL path has a wallet of its own, made the first time a method runs there.
Wallet& FakeNode::wallet_at(const std::string& path) {
  auto& wallet = wallets_[path];
  if (!wallet.initialised) {
    wallet.path = path;
    init_wallet(wallet);
  }
  return wallet;
}

// answered_ms stays null until mark_answered fills it in, so a test can tell a call still waiting
// from one already answered.
Value FakeNode::log_entry(const HttpIn& in, Value method, Value id, Value params) const {
  Value headers = Value::object();
  for (const auto& [name, value] : in.headers) headers[name] = value;
  return {{"path", in.path},
          {"method", std::move(method)},
          {"id", std::move(id)},
          {"params", std::move(params)},
          {"authorization", in.authorization.empty() ? Value(nullptr) : Value(in.authorization)},
          {"body", in.body},
          {"http_method", in.http_method},
          {"headers", std::move(headers)},
          {"arrived_ms", now_ms()},
          {"answered_ms", nullptr},
          {"connection", in.connection},
          {"connection_request", in.connection_request}};
}

// The generation guards against a fake_reset between logging and answering: an old index 0 would
// otherwise stamp the first entry of the new log.
void FakeNode::mark_answered(std::size_t index, std::uint64_t generation) {
  if (generation == log_generation_ && index < log_.size()) log_[index]["answered_ms"] = now_ms();
}

void FakeNode::scripted_http(const Value& h, HttpOut& out) const {
  out.status = uint_member(h, "status", 200);
  out.content_type = h.contains("content_type") && h["content_type"].is_string()
                         ? h["content_type"].get<std::string>()
                         : std::string("text/plain");
  if (h.contains("body") && h["body"].is_string()) out.body = h["body"].get<std::string>();
  // Bodies that JSON cannot carry (bytes that are not UTF-8) come as hexadecimal.
  if (h.contains("body_hex") && h["body_hex"].is_string()) {
    const auto& hex = h["body_hex"].get_ref<const std::string&>();
    // Drops a text body given alongside, so body_hex wins.
    out.body.clear();
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      out.body += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  out.chunked = h.contains("chunked") && h["chunked"] == true;
  // Taken as given, not computed from the body, so the two may disagree.
  if (h.contains("content_length") && h["content_length"].is_number_unsigned())
    out.content_length = h["content_length"].get<std::uint64_t>();
  out.body_delay_ms = uint_member(h, "body_delay_ms");
  if (h.contains("headers") && h["headers"].is_object())
    for (auto it = h["headers"].begin(); it != h["headers"].end(); ++it)
      if (it.value().is_string()) out.headers.emplace_back(it.key(), it.value().get<std::string>());
}

// Logged and scripted under the name GetChainTip. It returns before handle looks at credentials or
// the keep_log_ switch, so neither applies here.
HttpOut FakeNode::enforcer(const HttpIn& in) {
  HttpOut out;
  out.log_generation = log_generation_;
  out.log_index = log_.size();
  // The index was taken just before this push, so it names this entry.
  log_.push_back(log_entry(in, "GetChainTip", nullptr, nullptr));
  if (auto action = take_script(in.path, "GetChainTip")) {
    const Value& a = *action;
    out.delay_ms = uint_member(a, "delay_ms");
    if (a.contains("close") && a["close"] == true) {
      out.close = true;
      return out;
    }
    if (a.contains("http") && a["http"].is_object()) {
      scripted_http(a["http"], out);
      return out;
    }
  }
  auto text = core::json_write(Value{{"blockHeaderInfo", {{"height", enforcer_height_}}}});
  out.body = text ? *text : std::string("{}");
  return out;
}

// The chain, resolver and asset helpers are asked first, and each passes on a name it does not
// know by returning an empty optional.
Result<Value, MethodError> FakeNode::control(const std::string& method, const Value& params) {
  if (auto handled = chain_control(*this, method, params)) return std::move(*handled);
  if (auto handled = resolver_control(*this, method, params)) return std::move(*handled);
  if (auto handled = asset_control(*this, method, params)) return std::move(*handled);
  if (method == "fake_requests") return Value(log_);
  if (method == "fake_reset") {
    log_.clear();
    // Answers still under way hold the old generation, so mark_answered will leave the new log
    // alone.
    ++log_generation_;
    scripts_.clear();
    expected_authorization_.clear();
    enforcer_height_ = 0;
    wallets_.clear();
    block_count = 0;
    chain = Chain{};
    documents = Documents{};
    assets.clear();
    asset_requests.clear();
    channel_posts.clear();
    batches_ = true;
    batches_closed_ = false;
    close_kept_after = 0;
    keep_log_ = true;
    return Value(true);
  }
  if (method == "fake_auth") {
    // {"basic": "user:pass"} or {"bearer": "token"}; anything else asks for no credentials.
    expected_authorization_.clear();
    if (params.is_object() && params.contains("basic") && params["basic"].is_string())
      expected_authorization_ =
          "Basic " + core::base64_encode(core::as_bytes(params["basic"].get_ref<const std::string&>()));
    else if (params.is_object() && params.contains("bearer") && params["bearer"].is_string())
      expected_authorization_ = "Bearer " + params["bearer"].get<std::string>();
    return Value(true);
  }
  if (method == "fake_script") {
    if (!params.is_object() || !params.contains("method") || !params["method"].is_string())
      return Unexpected(invalid_params("fake_script needs {\"method\": …}"));
    Script s;
    s.method = params["method"].get<std::string>();
    if (params.contains("path") && params["path"].is_string()) s.path = params["path"].get<std::string>();
    if (params.contains("times") && params["times"].is_number_unsigned()) s.times = params["times"].get<std::uint64_t>();
    // The whole parameter object is the action: delay_ms, close, http, error and the rest sit
    // beside method and path.
    s.action = params;
    scripts_.push_back(std::move(s));
    return Value(true);
  }
  if (method == "fake_unscript") {
    // The count tells a test how many scripts were never used up; one without times is always
    // among them.
    const auto left = scripts_.size();
    scripts_.clear();
    return Value(static_cast<std::uint64_t>(left));
  }
  if (method == "fake_enforcer") {
    if (!params.is_object() || !params.contains("height"))
      return Unexpected(invalid_params("fake_enforcer needs {\"height\": …}"));
    // Any JSON value is accepted and put into the reply as it stands, so a test can serve a height
    // of the wrong type.
    enforcer_height_ = params["height"];
    return Value(true);
  }
  if (method == "fake_batches") {
    if (!params.is_object() || !params.contains("take") || !params["take"].is_boolean())
      return Unexpected(invalid_params("fake_batches needs {\"take\": true|false}"));
    batches_ = params["take"].get<bool>();
    // Closing applies only while batches are refused; with take true it is ignored.
    batches_closed_ = !batches_ && params.contains("close") && params["close"] == true;
    return Value(true);
  }
  if (method == "fake_log") {
    if (!params.is_object() || !params.contains("keep") || !params["keep"].is_boolean())
      return Unexpected(invalid_params("fake_log needs {\"keep\": true|false}"));
    keep_log_ = params["keep"].get<bool>();
    return Value(true);
  }
  if (method == "fake_keep_alive") {
    if (!params.is_object() || !params.contains("close_after") || !params["close_after"].is_number_unsigned())
      return Unexpected(invalid_params("fake_keep_alive needs {\"close_after\": N}"));
    close_kept_after = params["close_after"].get<std::uint64_t>();
    return Value(true);
  }
  if (method == "fake_set_block_count") {
    if (!params.is_array() || params.size() != 1 || !params[0].is_number_unsigned())
      return Unexpected(invalid_params("fake_set_block_count needs [count]"));
    block_count = params[0].get<std::uint64_t>();
    return Value(true);
  }
  return Unexpected(MethodError{-32601, "Method not found", {}});
}

// The method is looked up before the wallet, so an unknown name does not create a wallet for the
// path.
Result<Value, MethodError> FakeNode::run_method(const std::string& path, const std::string& method,
                                                const Value& params) {
  auto it = methods_.find(method);
  if (it == methods_.end()) return Unexpected(MethodError{-32601, "Method not found", {}});
  return it->second(*this, wallet_at(path), params);
}

namespace {

// An id is not required; a request without one is answered with id null.
bool is_request(const Value& v) { return v.is_object() && v.contains("method") && v["method"].is_string(); }

}  // namespace

// Makes the answer but does not wait or close anything itself: delays and closes are only set in
// the result.
HttpOut FakeNode::handle(const HttpIn& in) {
  if (in.http_method == "POST" && in.path.ends_with(kEnforcerPath)) return enforcer(in);
  if (auto asset = asset_answer(*this, in)) return std::move(*asset);
  HttpOut out;
  out.log_generation = log_generation_;
  auto parsed = core::json_parse_value(in.body);
  const bool batch = parsed && parsed->is_array();
  // An empty batch is not closed on; it falls through to the error below, where it gets -32600
  // even when batches are refused.
  if (batch && !parsed->empty() && !batches_ && batches_closed_) {
    out.close = true;
    return out;
  }
  if (batch && (parsed->empty() || !batches_)) {
    // Nothing is run or logged: the whole request is refused with one error.
    out.body = reply_text(nullptr, Unexpected(parsed->empty() ? MethodError{-32600, "Invalid request", {}}
                                                              : MethodError{-32005, kNoBatches, {}}));
    return out;
  }
  // A single body that parses but names no method gets this same error. It is logged without a
  // method, whatever keep_log_ says, and before credentials are looked at.
  if (!batch && (!parsed || !is_request(*parsed))) {
    out.log_index = log_.size();
    log_.push_back(log_entry(in, nullptr, nullptr, nullptr));
    out.body = reply_text(nullptr, Unexpected(MethodError{-32700, "Parse error", {}}));
    return out;
  }
  // A single call becomes a list of one, so logging, credentials and answering take the same path
  // for both forms.
  std::vector<Value> requests;
  if (batch) requests = parsed->get<std::vector<Value>>();
  else requests.push_back(std::move(*parsed));

  // Every call is logged (control methods never), then the credentials are judged once for all.
  std::size_t logged = 0;
  for (const auto& request : requests) {
    if (is_request(request) && request["method"].get_ref<const std::string&>().starts_with("fake_")) continue;
    // The first logged call fixes the index and the rest follow it directly. With 5 entries in the
    // log, a batch of one fake_ call and two others gives index 5 and count 2.
    if (logged++ == 0) out.log_index = log_.size();
    if (!keep_log_) continue;
    if (!is_request(request)) {
      log_.push_back(log_entry(in, nullptr, nullptr, nullptr));
      continue;
    }
    log_.push_back(log_entry(in, request["method"], request.contains("id") ? request["id"] : Value(nullptr),
                             request.contains("params") ? request["params"] : Value(nullptr)));
  }
  out.log_count = logged;
  // Nothing was stored, so the index would name an entry that some later call adds.
  if (!keep_log_) out.log_index.reset();
  // A request made only of control calls needs no credentials. In a mixed batch a wrong header
  // refuses everything, and its control calls are not run either.
  if (logged > 0 && !authorized(in.authorization)) {
    out.status = 401;
    out.content_type = "text/plain";
    out.body = "unauthorized";
    return out;
  }

  std::vector<std::string> replies;
  for (const auto& request : requests) {
    // Calls run in order, so a fake_ call early in a batch already affects the ones after it.
    auto reply = answer(in, request, out);
    // A scripted close or HTTP answer takes the place of the whole reply.
    if (!reply) return out;
    replies.push_back(std::move(*reply));
  }
  if (!batch) {
    out.body = std::move(replies.front());
    return out;
  }
  out.body = "[";
  for (std::size_t i = 0; i < replies.size(); ++i) out.body += (i > 0 ? "," : "") + replies[i];
  out.body += "]";
  return out;
}

// Returns the reply text for one call, or nothing when out already holds the whole answer. Control
// calls are dealt with before the scripts, so a "*" script is never spent on them.
std::optional<std::string> FakeNode::answer(const HttpIn& in, const Value& request, HttpOut& out) {
  if (!is_request(request)) return reply_text(nullptr, Unexpected(MethodError{-32600, "Invalid request", {}}));
  const std::string method = request["method"].get<std::string>();
  const Value id = request.contains("id") ? request["id"] : Value(nullptr);
  const Value params = request.contains("params") ? request["params"] : Value(nullptr);
  if (method.starts_with("fake_")) return reply_text(id, control(method, params));

  // The first of close, drop_reply, http, error and result that is present decides. An action with
  // only a delay or a status falls through, and the method still runs.
  if (auto action = take_script(in.path, method)) {
    const Value& a = *action;
    // In a batch the longest delay and the last status set hold for the whole reply.
    out.delay_ms = std::max(out.delay_ms, uint_member(a, "delay_ms"));
    if (a.contains("status")) out.status = uint_member(a, "status", 200);
    if (a.contains("close") && a["close"] == true) {
      out.close = true;
      return std::nullopt;
    }
    // The node does the work and the client never hears of it.
    if (a.contains("drop_reply") && a["drop_reply"] == true) {
      (void)run_method(in.path, method, params);
      out.close = true;
      return std::nullopt;
    }
    if (a.contains("http") && a["http"].is_object()) {
      scripted_http(a["http"], out);
      return std::nullopt;
    }
    if (a.contains("error") && a["error"].is_object()) {
      // Members that are missing or of the wrong type leave the defaults of MethodError.
      const Value& e = a["error"];
      MethodError err;
      if (e.contains("code") && e["code"].is_number_integer()) err.code = e["code"].get<std::int64_t>();
      if (e.contains("message") && e["message"].is_string()) err.message = e["message"].get<std::string>();
      if (e.contains("data")) err.data = e["data"];
      return reply_text(id, Unexpected(std::move(err)));
    }
    // Presence is what counts: a scripted null is sent as the result, and the method is not run.
    if (a.contains("result")) return reply_text(id, a["result"]);
  }
  return reply_text(id, run_method(in.path, method, params));
}

}  // namespace vumo::fake
