// The transport against the fake node, a real loopback JSON-RPC server in its own process.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "fake_node_fixture.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/bytes.hpp"
#include "vumo/rpc/conversions.hpp"
#include "vumo/rpc/transport.hpp"

namespace vumo::rpc {
namespace {

struct ProgramRun {
  int exit_code = -1;
  std::string out;  // what it wrote to its standard output
};

// Runs a program to its end and reads its standard output.
ProgramRun run_program(const std::vector<std::string>& args) {
  ProgramRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned == 0) {
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) run.out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  }
  close(fds[0]);
  return run;
}


using namespace std::chrono_literals;

class Transport : public test_fixture::FakeNodeTest {
 protected:
  using FakeNodeTest::client_at;
  // A client of the fake at `text`, with the endpoint adjusted by `tweak`.
  template <class Tweak>
  static RpcClientRef client_at(std::string_view text, Tweak tweak) {
    auto ep = rpc_endpoint(text);
    EXPECT_TRUE(ep.has_value());
    tweak(*ep);
    auto c = build_rpc_client(std::move(*ep));
    EXPECT_TRUE(c.has_value());
    return *c;
  }
};

std::string subst_url(std::string text, const std::string& url) {
  const std::string mark = "{url}";
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, mark.size(), url);
  return text;
}

struct FailureCase {
  const char* name;
  Value rule;             // the fake's answer to getblockcount
  const char* kind;       // command-error kind word
  std::string display;    // "{url}" stands for the normalised endpoint URL
};

TEST_F(Transport, ClassifiesEveryFailureInTableOrder) {
  const std::string long_body(301, 'x');
  std::string multibyte_300;
  for (int i = 0; i < 300; ++i) multibyte_300 += "\xC3\xA9";  // é
  const FailureCase cases[] = {
      {"method not found", {{"error", {{"code", -32601}, {"message", "Method not found"}}}}, "unsupported",
       "`getblockcount` failed: Method not found (code -32601)"},
      {"other rpc error", {{"error", {{"code", -1}, {"message", "boom"}, {"data", {{"x", 1}}}}}}, "rpc",
       "`getblockcount` failed: boom (code -1)"},
      {"rpc error beside a result", {{"error", {{"code", 7}, {"message", "m"}}}, {"result", 1}}, "rpc",
       "`getblockcount` failed: m (code 7)"},
      {"rpc error with HTTP 500", {{"status", 500}, {"error", {{"code", -32000}, {"message", "inner"}}}}, "rpc",
       "`getblockcount` failed: inner (code -32000)"},
      {"401", {{"http", {{"status", 401}, {"body", "go away"}}}}, "unauthorized",
       "the node (or its proxy) rejected the credentials (HTTP 401)"},
      {"403 with a result", {{"http", {{"status", 403}, {"body", R"({"result":1})"}}}}, "unauthorized",
       "the node (or its proxy) rejected the credentials (HTTP 403)"},
      {"407 is not 401", {{"http", {{"status", 407}, {"body", "proxy auth"}}}}, "protocol",
       "the node answered HTTP 407: proxy auth"},
      {"200 oops", {{"http", {{"status", 200}, {"body", "oops"}}}}, "protocol",
       "`getblockcount` returned a non JSON-RPC body: oops"},
      {"200 empty", {{"http", {{"status", 200}, {"body", ""}}}}, "protocol",
       "`getblockcount` returned a non JSON-RPC body: "},
      {"204 empty", {{"http", {{"status", 204}, {"body", ""}}}}, "protocol",
       "`getblockcount` returned a non JSON-RPC body: "},
      {"error as a text", {{"http", {{"status", 200}, {"body", R"({"error":"bad"})"}}}}, "protocol",
       R"(`getblockcount` returned a non JSON-RPC body: {"error":"bad"})"},
      {"error without code", {{"http", {{"status", 200}, {"body", R"({"error":{"message":"m"}})"}}}}, "protocol",
       R"(`getblockcount` returned a non JSON-RPC body: {"error":{"message":"m"}})"},
      {"fractional code", {{"http", {{"status", 200}, {"body", R"({"error":{"code":1.5,"message":"m"}})"}}}},
       "protocol", R"(`getblockcount` returned a non JSON-RPC body: {"error":{"code":1.5,"message":"m"}})"},
      {"result twice", {{"http", {{"status", 200}, {"body", R"({"result":1,"result":2})"}}}}, "protocol",
       R"(`getblockcount` returned a non JSON-RPC body: {"result":1,"result":2})"},
      {"trailing bytes", {{"http", {{"status", 200}, {"body", R"({"result":1} x)"}}}}, "protocol",
       R"(`getblockcount` returned a non JSON-RPC body: {"result":1} x)"},
      {"502 with a body", {{"http", {{"status", 502}, {"body", "bad gateway"}}}}, "protocol",
       "the node answered HTTP 502: bad gateway"},
      {"500 with a result", {{"http", {{"status", 500}, {"body", R"({"result":5})"}}}}, "protocol",
       R"(the node answered HTTP 500: {"result":5})"},
      {"redirect not followed", {{"http", {{"status", 301}, {"body", "moved"}, {"headers", {{"Location", "/elsewhere"}}}}}},
       "protocol", "the node answered HTTP 301: moved"},
      {"301 characters quoted as 300", {{"http", {{"status", 502}, {"body", long_body}}}}, "protocol",
       "the node answered HTTP 502: " + long_body.substr(0, 300) + "\xE2\x80\xA6"},
      {"300 two-byte characters quoted whole", {{"http", {{"status", 502}, {"body", multibyte_300}}}}, "protocol",
       "the node answered HTTP 502: " + multibyte_300},
      {"not UTF-8", {{"http", {{"status", 200}, {"body_hex", "7b22726573756c74223a2280ff227d"}}}}, "protocol",
       "{url} sent a non-UTF-8 body"},
      {"401 not UTF-8", {{"http", {{"status", 401}, {"body_hex", "ff"}}}}, "protocol", "{url} sent a non-UTF-8 body"},
      {"null result", {{"result", nullptr}}, "protocol",
       "`getblockcount` returned null: invalid type: null, expected u64"},
      {"empty reply object", {{"http", {{"status", 200}, {"body", "{}"}}}}, "protocol",
       "`getblockcount` returned null: invalid type: null, expected u64"},
      {"wrong shape", {{"result", "5"}}, "protocol",
       "`getblockcount` returned an unexpected shape: invalid type: string \"5\", expected u64"},
      {"negative count", {{"result", -1}}, "protocol",
       "`getblockcount` returned an unexpected shape: invalid value: integer `-1`, expected u64"},
      {"connection closed", {{"close", true}}, "unreachable",
       "cannot reach the BitNames node at {url} (Empty reply from server)"},
  };
  // Each case on a connection of its own: libcurl sends a repeatable call again when a kept
  // connection closes unanswered, which would hide the closing case.
  auto c = client_at(url(), [](RpcEndpoint& ep) { ep.idle_connections = 0; });
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Value rule = tc.rule;
    rule["method"] = "getblockcount";
    rule["times"] = 1;
    script(rule);
    auto r = call(*c, "getblockcount", Value::array(), value_as_u64);
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_EQ(r.error().display(), subst_url(tc.display, c->url_text()));
    EXPECT_EQ(rpc_error_kind(r.error()), tc.kind);
  }
}

TEST_F(Transport, KeepsTheErrorDataAndAcceptsAnyReplyId) {
  auto c = client_at(url());
  script({{"method", "getblockcount"}, {"times", 1},
          {"error", {{"code", -5}, {"message", "Missing BitName 00"}, {"data", {{"detail", "x"}}}}}});
  auto failed = call_value(*c, "getblockcount", Value::array());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, RpcError::Kind::Rpc);
  EXPECT_EQ(failed.error().code, -5);
  EXPECT_EQ(failed.error().data, (Value{{"detail", "x"}}));

  // No version member and another id: still accepted.
  script({{"method", "getblockcount"}, {"times", 1}, {"http", {{"status", 200}, {"body", R"({"id":999,"result":7})"}}}});
  auto ok = call(*c, "getblockcount", Value::array(), value_as_u64);
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(*ok, 7u);

  // The fake's own method answers from its state.
  control("fake_set_block_count", Value::array({42}));
  EXPECT_EQ(call(*c, "getblockcount", Value::array(), value_as_u64).value(), 42u);
  // A result type that admits null succeeds on a null result.
  script({{"method", "get_best_mainchain_block_hash"}, {"times", 1}, {"result", nullptr}});
  auto hash = call(*c, "get_best_mainchain_block_hash", Value::array(), value_as_opt_string);
  ASSERT_TRUE(hash.has_value()) << hash.error().display();
  EXPECT_FALSE(hash->has_value());
  script({{"method", "get_best_mainchain_block_hash"}, {"times", 1}, {"result", "abc"}});
  EXPECT_EQ(call<std::optional<std::string>>(*c, "get_best_mainchain_block_hash", Value::array()).value(), "abc");
}

TEST_F(Transport, SendsTheRequestBytesWithIdsFromOneCounter) {
  auto c = client_at(url("/wallet/a"));
  script({{"method", "getblockcount"}, {"times", 1}, {"error", {{"code", -1}, {"message", "first fails"}}}});
  EXPECT_FALSE(call_value(*c, "getblockcount", Value::array()).has_value());
  EXPECT_TRUE(call_value(*c, "getblockcount", Value::array()).has_value());
  EXPECT_FALSE(call_value(*c, "verify_signature", Value::array({"s", "m", "k"})).has_value());

  const Value log = requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["body"], R"({"jsonrpc":"2.0","id":1,"method":"getblockcount","params":[]})");
  EXPECT_EQ(log[1]["id"], 2);  // the failed first call used up id 1
  EXPECT_EQ(log[2]["body"], R"({"jsonrpc":"2.0","id":3,"method":"verify_signature","params":["s","m","k"]})");
  for (const auto& entry : log) {
    EXPECT_EQ(entry["path"], "/wallet/a");
    EXPECT_TRUE(entry["authorization"].is_null());
  }
  EXPECT_EQ(rpc_request_text(9, "m", Value{{"b", 1}, {"a", 2}}), R"({"jsonrpc":"2.0","id":9,"method":"m","params":{"a":2,"b":1}})");
}

TEST_F(Transport, ScriptsAreScopedToTheirWalletPath) {
  script({{"method", "getblockcount"}, {"path", "/wallet/b"}, {"result", 5}});
  auto a = client_at(url("/wallet/a"));
  auto b = client_at(url("/wallet/b"));
  EXPECT_EQ(call(*a, "getblockcount", Value::array(), value_as_u64).value(), 0u);
  EXPECT_EQ(call(*b, "getblockcount", Value::array(), value_as_u64).value(), 5u);
}

struct AuthCase {
  const char* name;
  Value expect;         // fake_auth parameters
  RpcAuth auth;
  bool accepted;
  Value sent_header;    // what the fake saw
};

TEST_F(Transport, SendsBasicAndBearerCredentials) {
  const auto basic = [](std::string_view plain) {
    return Value("Basic " + core::base64_encode(core::as_bytes(plain)));
  };
  const AuthCase cases[] = {
      {"basic", {{"basic", "user:pw"}}, RpcAuth::basic("user", "pw"), true, basic("user:pw")},
      {"basic without password", {{"basic", "user:"}}, RpcAuth::basic("user", std::nullopt), true, basic("user:")},
      {"basic wrong password", {{"basic", "user:pw"}}, RpcAuth::basic("user", "nope"), false, basic("user:nope")},
      {"bearer", {{"bearer", "tok"}}, RpcAuth::bearer("tok"), true, "Bearer tok"},
      {"bearer wrong", {{"bearer", "tok"}}, RpcAuth::bearer("other"), false, "Bearer other"},
      {"none asked none sent", Value::object(), RpcAuth::none(), true, nullptr},
      {"none sent", {{"bearer", "tok"}}, RpcAuth::none(), false, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    control("fake_reset", Value::array());
    control("fake_auth", tc.expect);
    auto c = client_at(url(), [&](RpcEndpoint& ep) { ep.auth = tc.auth; });
    auto r = call_value(*c, "getblockcount", Value::array());
    if (tc.accepted) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), "the node (or its proxy) rejected the credentials (HTTP 401)");
    }
    EXPECT_EQ(requests().at(0)["authorization"], tc.sent_header);
  }
}

TEST(TransportCredentials, ATokenNoHeaderCanCarryIsRefusedWhenTheClientIsMade) {
  struct Case {
    std::string token;
    bool refused;
  };
  const Case cases[] = {
      {"tok\r\nX-Injected: yes", true}, {"abc\n", true}, {"a\rb", true}, {std::string("a\0b", 3), true},
      {"\x01", true},  {"t\x7f", true},  {"abc def", false}, {"\xc3\xa9t\xc3\xa9", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto ep = rpc_endpoint("http://127.0.0.1:1/").value();
    ep.auth = RpcAuth::bearer(c.token);
    auto client = build_rpc_client(ep);
    EXPECT_EQ(!client.has_value(), c.refused);
    if (!client) {
      EXPECT_EQ(client.error().display(),
                "invalid node endpoint: the node token cannot hold a line break or another control character");
    }
  }
  // A user name and password go Base64-encoded, whatever they hold.
  auto ep = rpc_endpoint("http://127.0.0.1:1/").value();
  ep.auth = RpcAuth::basic("us\ner", "p\r\nw");
  EXPECT_TRUE(build_rpc_client(ep).has_value());
}

TEST_F(Transport, UrlCredentialsAreNeitherSentNorShown) {
  const std::string with_creds = fmt::format("http://alice:s3cret@127.0.0.1:{}/", fake_->port());
  // No kept connection, so the closed call below fails instead of being sent again.
  auto c = client_at(with_creds, [](RpcEndpoint& ep) { ep.idle_connections = 0; });
  EXPECT_EQ(c->url_text(), url());
  EXPECT_TRUE(call_value(*c, "getblockcount", Value::array()).has_value());
  // Without authentication set, no credentials go out, not even those of the URL.
  EXPECT_TRUE(requests().at(0)["authorization"].is_null());
  // With authentication set, only its own header goes out.
  auto bearer = client_at(with_creds, [](RpcEndpoint& ep) { ep.auth = RpcAuth::bearer("tok"); });
  EXPECT_TRUE(call_value(*bearer, "getblockcount", Value::array()).has_value());
  EXPECT_EQ(requests().at(1)["authorization"], "Bearer tok");
  // A node that asks for the URL's credentials therefore refuses the call.
  control("fake_auth", {{"basic", "alice:s3cret"}});
  auto refused_creds = call_value(*c, "getblockcount", Value::array());
  ASSERT_FALSE(refused_creds.has_value());
  EXPECT_EQ(refused_creds.error().kind, RpcError::Kind::Unauthorized);
  control("fake_auth", Value::object());

  script({{"method", "getblockcount"}, {"times", 1}, {"close", true}});
  auto closed = call_value(*c, "getblockcount", Value::array());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().display().find("s3cret"), std::string::npos);
  EXPECT_EQ(closed.error().display().find("alice"), std::string::npos);

  const auto port = test::unused_loopback_port();
  auto refused = client_at(fmt::format("http://alice:s3cret@127.0.0.1:{}", port));
  auto r = call_value(*refused, "getblockcount", Value::array());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), fmt::format("cannot reach the BitNames node at http://127.0.0.1:{}/ (Connection refused)", port));
}

TEST_F(Transport, RefusedPortIsUnreachable) {
  const auto port = test::unused_loopback_port();
  auto c = client_at(fmt::format("http://127.0.0.1:{}", port));
  auto r = call_value(*c, "getblockcount", Value::array());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RpcError::Kind::Unreachable);
  EXPECT_EQ(r.error().display(), fmt::format("cannot reach the BitNames node at http://127.0.0.1:{}/ (Connection refused)", port));
  EXPECT_EQ(rpc_error_kind(r.error()), "unreachable");
}

// A host name pinned to checked addresses is connected to there and nowhere else: no lookup
// of the name is made that could point it elsewhere.
TEST_F(Transport, APinnedHostIsReachedOnlyAtItsAddresses) {
  std::string pinned_url = url("/");
  pinned_url.replace(pinned_url.find("127.0.0.1"), 9, "pinned.invalid");
  struct Case {
    const char* name;
    std::vector<std::string> pinned;
    bool reached;
  } cases[] = {
      {"pinned to where the node listens", {"127.0.0.1"}, true},
      {"pinned to two, the second listening", {"127.0.0.2", "127.0.0.1"}, true},
      {"not pinned: the name does not resolve", {}, false},
      {"pinned to where nothing listens", {"127.0.0.2"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = client_at(pinned_url, [&](RpcEndpoint& ep) { ep.pinned_addresses = c.pinned; });
    auto r = call_value(*client, "getblockcount", Value::array());
    EXPECT_EQ(r.has_value(), c.reached) << (r ? r->dump() : r.error().display());
    if (!r) {
      EXPECT_EQ(r.error().kind, RpcError::Kind::Unreachable);
    }
  }
}

TEST_F(Transport, StallPastTheTimeOutEndsAfterTheTimeOut) {
  script({{"method", "getblockcount"}, {"times", 1}, {"delay_ms", 4000}, {"result", 1}});
  auto c = client_at(url(), [](RpcEndpoint& ep) { ep.timeout = 2s; });
  const auto start = std::chrono::steady_clock::now();
  auto r = call_value(*c, "getblockcount", Value::array());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), fmt::format("the BitNames node at {} did not answer within 2s", url()));
  EXPECT_EQ(rpc_error_kind(r.error()), "unreachable");
  EXPECT_GE(elapsed, 1900ms);
  EXPECT_LT(elapsed, 3500ms);
}

// A reply of exactly `size` bytes whose result is a padding text.
std::string reply_of_size(std::size_t size) {
  const std::string frame = R"({"result":""})";
  return R"({"result":")" + std::string(size - frame.size(), 'x') + R"("})";
}

struct CapCase {
  std::size_t size;
  bool chunked;
  bool accepted;
};

TEST_F(Transport, ReplyCapHoldsForAnnouncedAndChunkedBodies) {
  constexpr std::size_t cap = 1000;
  const CapCase cases[] = {
      {cap - 1, false, true}, {cap, false, true}, {cap + 1, false, false},
      {cap - 1, true, true},  {cap, true, true},  {cap + 1, true, false},
  };
  auto c = client_at(url(), [](RpcEndpoint& ep) { ep.max_body_bytes = cap; });
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{} bytes{}", tc.size, tc.chunked ? " chunked" : ""));
    const std::string body = reply_of_size(tc.size);
    ASSERT_EQ(body.size(), tc.size);
    script({{"method", "getblockcount"}, {"times", 1},
            {"http", {{"status", 200}, {"body", body}, {"chunked", tc.chunked}}}});
    auto r = call(*c, "getblockcount", Value::array(), value_as_string);
    if (tc.accepted) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r->size(), tc.size - 13);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), fmt::format("{} sent more than 1000 bytes", url()));
    }
  }
}

TEST_F(Transport, AnnouncedLengthOverTheCapIsRefusedBeforeReading) {
  // The body comes three seconds after the head: reading it would run into the time-out.
  auto c = client_at(url(), [](RpcEndpoint& ep) {
    ep.max_body_bytes = 131'072;
    ep.timeout = 2s;
  });
  script({{"method", "getblockcount"}, {"times", 1},
          {"http", {{"status", 401}, {"body", reply_of_size(131'073)}, {"body_delay_ms", 3000}}}});
  const auto start = std::chrono::steady_clock::now();
  auto r = call_value(*c, "getblockcount", Value::array());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), fmt::format("{} sent more than 131072 bytes", url()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(Transport, ReplyTooLargeToHoldInMemoryIsTheCallsError) {
  // 450,000 small numbers: 900 kB of text whose values need over 10 MiB.
  std::string body = R"({"jsonrpc":"2.0","id":1,"result":[1)";
  while (body.size() < 900'000) body += ",1";
  body += "]}";
  script({{"method", "getblockcount"}, {"times", 2}, {"http", {{"status", 200}, {"body", body}}}});
  auto c = client_at(url());

  // In a process of its own whose address space may grow by 6 MiB: room for the body, not for
  // its values. (A forked child would inherit whatever free room earlier tests left in the heap.)
  const auto run = run_program({CALL_IN_SMALL_MEMORY_PATH, url(), "getblockcount", std::to_string(6u << 20)});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_TRUE(run.out.starts_with("`getblockcount` returned a reply too large to hold in memory (")) << run.out;

  // The same reply, with memory enough.
  auto r = call_value(*c, "getblockcount", Value::array());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->size(), (body.size() - 37) / 2 + 1);
}

TEST_F(Transport, AProgramEndingRightAfterItsClientWaitsForLibcurlsStart) {
  // The client starts opening libcurl on a thread of its own; a program that ended during that
  // start ran OpenSSL's exit clean-up under it, a crash about one run in seventy under load.
  for (int i = 0; i < 10; ++i) {
    const auto run = run_program({DROP_CLIENT_AND_END_PATH, url()});
    ASSERT_EQ(run.exit_code, 0) << "run " << i;
    EXPECT_EQ(run.out, "loaded") << "run " << i;
  }
}

TEST_F(Transport, TwentyCallsTogetherCarryDistinctIdsAndAllAnswer) {
  script({{"method", "getblockcount"}, {"delay_ms", 200}, {"result", 3}});
  auto c = client_at(url());
  std::vector<RpcCallSpec> calls(20, RpcCallSpec{"getblockcount", Value::array()});
  const auto start = std::chrono::steady_clock::now();
  auto results = call_values_together(*c, calls);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(results.size(), 20u);
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, 3);
  }
  std::set<std::uint64_t> ids;
  for (const auto& entry : requests()) ids.insert(entry["id"].get<std::uint64_t>());
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), 20u);
  // One after the other they would take four seconds.
  EXPECT_LT(elapsed, 2000ms);
}

// The HTTP bodies of the log entries since `from`, in order, without repeats.
std::vector<std::string> bodies_since(const Value& log, std::size_t from) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < log.size(); ++i) {
    const auto& body = log[i]["body"].get_ref<const std::string&>();
    if (out.empty() || out.back() != body) out.push_back(body);
  }
  return out;
}

TEST_F(Transport, ABatchIsOneRequestWhoseAnswersStayApartInTheirOrder) {
  control("fake_set_block_count", Value::array({7}));
  auto c = client_at(url());
  const std::vector<RpcCallSpec> calls = {
      {"getblockcount", Value::array()}, {"no_such_method", Value::array()}, {"getblockcount", Value::array()}};
  auto results = call_values_batch(*c, calls);
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[0].has_value()) << results[0].error().display();
  EXPECT_EQ(*results[0], 7);
  ASSERT_FALSE(results[1].has_value());
  EXPECT_EQ(results[1].error().display(), "`no_such_method` failed: Method not found (code -32601)");
  ASSERT_TRUE(results[2].has_value());
  EXPECT_EQ(*results[2], 7);
  const auto bodies = bodies_since(requests(), 0);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], R"([{"jsonrpc":"2.0","id":1,"method":"getblockcount","params":[]},)"
                       R"({"jsonrpc":"2.0","id":2,"method":"no_such_method","params":[]},)"
                       R"({"jsonrpc":"2.0","id":3,"method":"getblockcount","params":[]}])");
  EXPECT_FALSE(c->batches_refused());
}

// Replies matched by id, whatever their order; a call the reply leaves out, or answers with
// another id, is made again on its own.
TEST_F(Transport, BatchRepliesAreMatchedByIdAndAMissingOneIsAskedAlone) {
  control("fake_set_block_count", Value::array({5}));
  struct Case {
    const char* what;
    const char* body;  // the reply to the batch, for calls 1 and 2
    Value first, second;
    std::size_t requests;  // HTTP requests the two calls took
  };
  const Case cases[] = {
      {"reversed", R"([{"jsonrpc":"2.0","id":2,"result":"b"},{"jsonrpc":"2.0","id":1,"result":"a"}])", "a", "b", 1},
      {"one left out", R"([{"jsonrpc":"2.0","id":2,"result":"b"}])", 5, "b", 2},
      {"a strange id", R"([{"jsonrpc":"2.0","id":1,"result":"a"},{"jsonrpc":"2.0","id":"2","result":"b"}])", "a", 5, 2},
      {"an answer twice", R"([{"jsonrpc":"2.0","id":1,"result":"a"},{"jsonrpc":"2.0","id":1,"result":"z"},)"
                          R"({"jsonrpc":"2.0","id":2,"error":{"code":-5,"message":"no"}}])",
       "a", nullptr, 1},
  };
  for (const auto& tc : cases) {
    control("fake_reset", Value::array());
    control("fake_set_block_count", Value::array({5}));
    script({{"method", "getblockcount"}, {"times", 1}, {"http", {{"status", 200}, {"body", tc.body},
                                                               {"content_type", "application/json"}}}});
    auto c = client_at(url());
    const std::vector<RpcCallSpec> calls(2, RpcCallSpec{"getblockcount", Value::array()});
    auto results = call_values_batch(*c, calls);
    ASSERT_EQ(results.size(), 2u);
    ASSERT_TRUE(results[0].has_value()) << tc.what << ": " << results[0].error().display();
    EXPECT_EQ(*results[0], tc.first) << tc.what;
    if (tc.second.is_null()) {
      ASSERT_FALSE(results[1].has_value()) << tc.what;
      EXPECT_EQ(results[1].error().display(), "`getblockcount` failed: no (code -5)") << tc.what;
    } else {
      ASSERT_TRUE(results[1].has_value()) << tc.what << ": " << results[1].error().display();
      EXPECT_EQ(*results[1], tc.second) << tc.what;
    }
    EXPECT_EQ(bodies_since(requests(), 0).size(), tc.requests) << tc.what;
  }
}

TEST_F(Transport, ANodeThatRefusesBatchesIsAskedOneCallAtATimeFromThenOn) {
  control("fake_set_block_count", Value::array({4}));
  control("fake_batches", {{"take", false}});
  auto c = client_at(url());
  const std::vector<RpcCallSpec> calls = {{"getblockcount", Value::array()}, {"no_such_method", Value::array()}};
  for (int round = 0; round < 2; ++round) {
    const auto from = log_size();
    auto results = call_values_batch(*c, calls);
    ASSERT_EQ(results.size(), 2u);
    ASSERT_TRUE(results[0].has_value()) << results[0].error().display();
    EXPECT_EQ(*results[0], 4);
    ASSERT_FALSE(results[1].has_value());
    EXPECT_EQ(results[1].error().display(), "`no_such_method` failed: Method not found (code -32601)");
    // The refused batch itself runs nothing and is not logged; every call went alone.
    const auto bodies = bodies_since(requests(), from);
    ASSERT_EQ(bodies.size(), 2u) << round;
    for (const auto& body : bodies) EXPECT_TRUE(body.starts_with("{")) << body;
    EXPECT_TRUE(c->batches_refused());
  }
}

// A failure of the exchange itself is every call's, and nothing is asked again.
TEST_F(Transport, AReplyOfMoreValuesThanItsSizeCapAllowsIsRefusedBeforeItIsBuilt) {
  // With 1 MiB replies allowed, a reply may hold 131,072 values: a body of 200,000 one-digit
  // numbers (400 kB) would otherwise cost twenty times its size.
  auto ones = [](std::size_t n) {
    Value a = Value::array();
    for (std::size_t i = 0; i < n; ++i) a.push_back(1);
    return a;
  };
  script({{"method", "getblockcount"}, {"result", ones(200'000)}});
  auto c = client_at(url(), [](RpcEndpoint& ep) { ep.max_body_bytes = 1u << 20; });
  const std::string refused = "`getblockcount` returned a reply too large to hold in memory (";
  auto r = call_value(*c, "getblockcount", Value::array());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with(refused)) << r.error().display();

  // A batch whose reply is over the count fails every call at once: asked one by one, each
  // answer would be as large again.
  const auto from = requests().size();
  const std::vector<RpcCallSpec> calls(2, RpcCallSpec{"getblockcount", Value::array()});
  auto results = call_values_batch(*c, calls);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& each : results) {
    ASSERT_FALSE(each.has_value());
    EXPECT_TRUE(each.error().display().starts_with(refused)) << each.error().display();
  }
  EXPECT_EQ(bodies_since(requests(), from).size(), 1u);

  // Under the count, the same client reads it.
  control("fake_unscript", Value::array());
  script({{"method", "getblockcount"}, {"result", ones(100'000)}});
  r = call_value(*c, "getblockcount", Value::array());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->size(), 100'000u);
}

TEST_F(Transport, ABatchThatFailsAsAWholeFailsEveryCall) {
  const std::vector<RpcCallSpec> calls(2, RpcCallSpec{"getblockcount", Value::array()});
  control("fake_auth", {{"bearer", "t0ken"}});
  auto c = client_at(url());
  auto results = call_values_batch(*c, calls);
  control("fake_auth", Value::object());
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), results[0].error().display());
    EXPECT_NE(r.error().display().find("401"), std::string::npos) << r.error().display();
  }
  EXPECT_EQ(bodies_since(requests(), 0).size(), 1u);

  // Calls that are not safe to repeat are not made again when the connection closes.
  const std::vector<RpcCallSpec> once(2, RpcCallSpec{"get_new_address", Value::array()});
  script({{"method", "get_new_address"}, {"close", true}});
  const auto from = log_size();
  results = call_values_batch(*c, once);
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with("cannot reach the BitNames node at ")) << r.error().display();
  }
  EXPECT_FALSE(c->batches_refused());
  EXPECT_EQ(log_size() - from, 2u);  // the two calls of the one batch
}

// A node (or a proxy before it) that closes the connection on a batch before answering: calls
// safe to repeat go one at a time, and that client sends no batch again.
TEST_F(Transport, ABatchWhoseConnectionClosesIsAskedOneCallAtATime) {
  control("fake_set_block_count", Value::array({6}));
  control("fake_batches", {{"take", false}, {"close", true}});
  auto c = client_at(url());
  const std::vector<RpcCallSpec> calls(2, RpcCallSpec{"getblockcount", Value::array()});
  for (int round = 0; round < 2; ++round) {
    const auto from = log_size();
    auto results = call_values_batch(*c, calls);
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) {
      ASSERT_TRUE(r.has_value()) << round << ": " << r.error().display();
      EXPECT_EQ(*r, 6);
    }
    const auto bodies = bodies_since(requests(), from);
    ASSERT_EQ(bodies.size(), 2u) << round;
    for (const auto& body : bodies) EXPECT_TRUE(body.starts_with("{")) << body;
    EXPECT_TRUE(c->batches_refused());
  }

  // Not for calls that may not run twice: they fail together, and batches stay allowed.
  auto other = client_at(url());
  const std::vector<RpcCallSpec> once(2, RpcCallSpec{"get_new_address", Value::array()});
  const auto from = log_size();
  for (const auto& r : call_values_batch(*other, once)) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with("cannot reach the BitNames node at ")) << r.error().display();
  }
  EXPECT_EQ(log_size(), from);
  EXPECT_FALSE(other->batches_refused());
}

// Asked one call at a time, a node that lets a call run out its time-out is not asked the rest
// of the batch: they fail with the same time-out instead of waiting as long again each.
TEST_F(Transport, CallsOneAtATimeStopAtTheFirstTimeOut) {
  control("fake_batches", {{"take", false}, {"close", true}});
  auto c = client_at(url(), [](RpcEndpoint& ep) { ep.timeout = 1s; });
  const std::vector<RpcCallSpec> calls(3, RpcCallSpec{"getblockcount", Value::array()});
  ASSERT_TRUE(call_values_batch(*c, calls).front().has_value());
  ASSERT_TRUE(c->batches_refused());

  script({{"method", "getblockcount"}, {"times", 1}, {"delay_ms", 3000}, {"result", 1}});
  const auto from = requests().size();
  const auto start = std::chrono::steady_clock::now();
  const auto results = call_values_batch(*c, calls);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), fmt::format("the BitNames node at {} did not answer within 1s", url()));
  }
  EXPECT_LT(elapsed, 1900ms);
  EXPECT_EQ(requests().size() - from, 1u);

  // A failure that is not a time-out leaves the other calls to be made.
  script({{"method", "getblockcount"}, {"times", 1}, {"http", {{"status", 500}, {"body", "down"}}}});
  const auto mixed = call_values_batch(*c, calls);
  EXPECT_FALSE(mixed[0].has_value());
  EXPECT_TRUE(mixed[1].has_value() && mixed[2].has_value());
}

TEST_F(Transport, CallsFromManyThreadsNeverShareAnId) {
  auto c = client_at(url());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        if (!call_value(*c, "getblockcount", Value::array())) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::uint64_t> ids;
  for (const auto& entry : requests()) ids.insert(entry["id"].get<std::uint64_t>());
  EXPECT_EQ(ids.size(), 40u);
}

}  // namespace
}  // namespace vumo::rpc
