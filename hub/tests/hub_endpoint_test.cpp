// The hub's JSON-RPC endpoint and read-only routes, over real HTTP on loopback.

#include <gtest/gtest.h>

#include "hub_fixture.hpp"
#include "vumo/hub/rpc.hpp"

namespace vumo::hub::test {
namespace {

// The exact result of vumo_hub_info for a hub started by the fixture. The 14 is ServedHub's
// default retention_days, and the mailbox role is listed because its mailbox argument defaults to
// true, so changing either default changes this text.
constexpr std::string_view kInfo =
    R"({"max_envelope_bytes":262144,"max_envelopes_per_name":256,"name":null,"relay_url":null,"retention_days":14,)"
    R"("roles":["resolver","directory","channels","mailbox"],"version":"0.1.2"})";

// The order of the members matters: the hub takes the node's address and the folder's path when it
// is built, so both come first. Destruction runs backwards, so the hub has stopped before its
// folder and its node go away.
class HubEndpoint : public ::testing::Test {
 protected:
  vumo::test::FakeNodeProcess node{BITNAMES_FAKE_PATH};
  vumo::test::TempDir dir;
  ServedHub hub{dir.path(), node.url()};
};

TEST_F(HubEndpoint, AnswersEnvelopesAndRefusesBodiesThatAreNoRequest) {
  ASSERT_TRUE(hub.ok());
  struct Case {
    std::string body;
    int status;
    std::string expected;  // the whole body, or its start when `prefix`
    bool prefix = false;
    std::string content_type = "application/json";
  };
  // 129 arrays inside the request object make 130 levels of nesting. The brackets are balanced, so
  // depth is the one thing left to refuse.
  const std::string nested = std::string(129, '[') + std::string(129, ']');
  // The status tells how far a body got: 415 for the wrong content type, 400 for text that fails
  // to parse as JSON, 422 for JSON of the wrong shape, and 200 once it is a call, even when the
  // answer is an error object. Ids come back as parsed: 1.0 keeps its decimal, and in
  // {"b":1,"a":2,"a":3} the last a wins and the keys are sorted, giving {"a":3,"b":1}.
  const std::vector<Case> cases = {
      {R"({"method":"vumo_hub_info"})", 200, R"({"id":null,"jsonrpc":"2.0","result":)" + std::string(kInfo) + "}"},
      {R"({"id":"x","method":"vumo_hub_info","jsonrpc":"1.0"})", 200, R"({"id":"x","jsonrpc":"2.0","result":)", true},
      {R"({"id":1.0,"method":"vumo_hub_info"})", 200, R"({"id":1.0,"jsonrpc":"2.0","result":)", true},
      {R"({"id":{"b":1,"a":2,"a":3},"method":"vumo_hub_info"})", 200, R"({"id":{"a":3,"b":1},"jsonrpc":"2.0",)", true},
      {R"({"id":1,"method":"VUMO_HUB_INFO"})", 200,
       R"({"error":{"code":-32601,"message":"Method not found: VUMO_HUB_INFO"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"vumo_hub_info "})", 200,
       R"({"error":{"code":-32601,"message":"Method not found: vumo_hub_info "},"id":1,"jsonrpc":"2.0"})"},
      {R"([1,"vumo_hub_info"])", 200, R"({"id":1,"jsonrpc":"2.0","result":)", true},
      {R"([1])", 422, "Failed to deserialize the JSON body into the target type: invalid length 1", true},
      {R"([])", 422, "Failed to deserialize the JSON body into the target type: invalid length 0", true},
      {R"([{"jsonrpc":"2.0","id":1,"method":"vumo_hub_info"}])", 422,
       "Failed to deserialize the JSON body into the target type: ", true},
      {R"([1,"vumo_hub_info",null,4])", 400, "Failed to parse the request body as JSON: trailing characters", true},
      {R"({"method":"vumo_publish","params":["alice","{\"a\":1}","00"]})", 200,
       R"({"error":{"code":-32602,"message":"expected [name, document, signature]"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"method":"vumo_hub_info"})", 415, "Expected request with `Content-Type: application/json`", false,
       "text/plain"},
      {R"({"method":"vumo_hub_info"})", 200, R"({"id":null,)", true, "application/json; charset=utf-8"},
      {R"({"method":"vumo_hub_info"})", 200, R"({"id":null,)", true, "application/ld+json"},
      {R"({"method":)", 400, "Failed to parse the request body as JSON: ", true},
      {R"({"method":"vumo_hub_info"} x)", 400, "Failed to parse the request body as JSON: trailing characters", true},
      {R"({"method":"vumo_hub_info","params":)" + nested + "}", 400,
       "Failed to parse the request body as JSON: recursion limit exceeded", true},
      {R"({"method":"vumo_hub_info","method":"vumo_hub_info"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `method`", true},
      {R"({"method":5})", 422, "Failed to deserialize the JSON body into the target type: method: invalid type", true},
      {R"({"id":1})", 422, "Failed to deserialize the JSON body into the target type: missing field `method`", true},
      {R"("vumo_hub_info")", 422, "Failed to deserialize the JSON body into the target type: invalid type", true},
  };
  for (const auto& c : cases) {
    // The deeply nested body is nearly 300 bytes long, so a failure shows just the start of each
    // body.
    SCOPED_TRACE(c.body.substr(0, 80));
    const auto r = hub.post(c.body, c.content_type);
    EXPECT_EQ(r.status, c.status);
    // A prefix is enough where the tail is the info result, which the first case compares whole,
    // or the detail of a parser message.
    if (c.prefix)
      EXPECT_TRUE(r.body.starts_with(c.expected)) << r.body;
    else
      EXPECT_EQ(r.body, c.expected);
    // An unknown method is still a JSON answer with status 200; refusals of the body itself are
    // plain text.
    EXPECT_EQ(header_of(r, "Content-Type"), c.status == 200 ? "application/json" : "text/plain; charset=utf-8");
  }
  EXPECT_EQ(hub.get("/health").body, "ok");
}

TEST_F(HubEndpoint, InfoOfAHubWithoutMailAndResolverInfo) {
  vumo::test::TempDir other;
  // This hub shares the fixture's node but has its own folder, so the two hubs' files can be told
  // apart.
  ServedHub no_mail(other.path(), node.url(), {}, /*mailbox=*/false);
  const auto info = no_mail.call("vumo_hub_info", nullptr);
  EXPECT_EQ(info["result"]["roles"], (core::Value{"resolver", "directory", "channels"}));
  // No mail request was made to either hub, so the folder's presence depends on the mailbox
  // setting at start alone.
  EXPECT_FALSE(std::filesystem::exists(other.path() / "mailbox"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "mailbox"));
  // The fixture sets no commit address and lets the system choose the listening port, so the
  // address in this answer is a configured default and not the socket's own.
  EXPECT_EQ(hub.post(R"({"method":"vumo_resolver_info"})").body,
            R"({"id":null,"jsonrpc":"2.0","result":{"bitname_commit_addr_v4":"127.0.0.1:7777",)"
            R"("max_document_bytes":65536,"version":"0.1.2"}})");
}

TEST_F(HubEndpoint, BodiesUpToTheLimitAreRead) {
  const std::string call = R"({"method":"vumo_hub_info"})";
  // JSON allows white space after the value, so padding with spaces reaches the exact size and
  // leaves the call valid: 26 bytes of call and 2,097,126 spaces make 2,097,152.
  std::string body = call + std::string(kMaxRequestBodyBytes - call.size(), ' ');
  ASSERT_EQ(body.size(), 2'097'152u);
  auto r = hub.post(body);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with(R"({"id":null,"jsonrpc":"2.0","result":)"));
  // One more space changes nothing but the length, so the 413 can come from the size alone.
  body += ' ';
  r = hub.post(body);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(hub.get("/health").status, 200);

  // A head over 16 KiB is refused before anything else.
  const std::string padding = "X-Pad: " + std::string(16 * 1024, 'p') + "\r\n";
  // The padding line is 7 + 16,384 + 2 = 16,393 bytes, past the limit before the request line is
  // counted. The path is a good one, so 431 is due to the size.
  r = hub.request(http_request("GET", "/health", {}, {}, padding));
  EXPECT_EQ(r.status, 431);
  // Even this early refusal carries the cross-origin headers; without them a page in a browser
  // could not read the status.
  EXPECT_EQ(header_of(r, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(header_of(r, "Vary"), "origin, access-control-request-method, access-control-request-headers");
  // 15,369 bytes of padding leave about 1,000 for the request line and the Host header, so this
  // head stays below 16,384.
  const std::string fits = "X-Pad: " + std::string(15 * 1024, 'p') + "\r\n";
  EXPECT_EQ(hub.request(http_request("GET", "/health", {}, {}, fits)).body, "ok");
}

TEST_F(HubEndpoint, RoutesMethodsAndCrossOriginHeaders) {
  const std::string vary = "origin, access-control-request-method, access-control-request-headers";
  auto r = hub.get("/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(header_of(r, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header_of(r, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(header_of(r, "Access-Control-Expose-Headers"), "*");
  EXPECT_EQ(header_of(r, "Vary"), vary);

  // A HEAD answer states the length a GET would have, two bytes for "ok", but sends no body. The
  // flag lets the client know, so that it need not wait for those bytes.
  r = hub.request(http_request("HEAD", "/health", {}, {}), 10s, /*head=*/true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header_of(r, "Content-Length"), "2");

  struct Case {
    std::string method, path;
    int status;
    // No value means the header must be absent, not empty, since header_of gives nullopt for a
    // missing header.
    std::optional<std::string> allow;
  };
  // A known path with the wrong method gets 405 and the methods it does take; a path with an empty
  // or an extra last segment matches no route and gets 404. These refusals have empty bodies,
  // unlike the 404 for an unknown commitment further down, which comes with a JSON error.
  for (const Case& c : std::vector<Case>{{"POST", "/health", 405, "GET,HEAD"},
                                         {"GET", "/", 405, "POST"},
                                         {"DELETE", "/v1/commitments/ab", 405, "GET,HEAD"},
                                         {"GET", "/nothing", 404, std::nullopt},
                                         {"GET", "/v1/names/", 404, std::nullopt},
                                         {"GET", "/v1/commitments/", 404, std::nullopt},
                                         {"GET", "/v1/commitments/ab/cd", 404, std::nullopt}}) {
    SCOPED_TRACE(c.method + " " + c.path);
    r = hub.request(http_request(c.method, c.path, {}, c.method == "POST" ? "application/json" : ""));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(header_of(r, "Allow"), c.allow);
    EXPECT_EQ(header_of(r, "Access-Control-Allow-Origin"), "*");
  }

  // A preflight is answered for a path that has no route too, so it does not depend on routing.
  for (const std::string path : {"/", "/anything/at/all"}) {
    r = hub.request(http_request("OPTIONS", path, {}, {}, "Origin: http://x\r\nAccess-Control-Request-Method: POST\r\n"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(header_of(r, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(header_of(r, "Access-Control-Allow-Headers"), "*");
    // Browsers accept POST across origins without its being listed, so the calls work with this
    // header left out.
    EXPECT_EQ(header_of(r, "Access-Control-Allow-Methods"), std::nullopt);
    EXPECT_EQ(header_of(r, "Vary"), vary);
  }

  // %FF decodes to the single byte 0xFF, which cannot occur in UTF-8, so the path is refused
  // before any lookup. An odd number of digits, as in abc below, is just a commitment that is not
  // found.
  r = hub.get("/v1/commitments/%FF");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Invalid URL: Invalid UTF-8 in `hex`");
  r = hub.get("/v1/commitments/abc");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"no document with that commitment is hosted here"})");
  EXPECT_EQ(header_of(r, "Content-Type"), "application/json");
}

TEST_F(HubEndpoint, BitnameCommitParameters) {
  struct Case {
    core::Value params;
    int code;
    std::string message;
  };
  const std::string shared =
      "this is a shared resolver: call bitname_commit with the name's on-chain commitment as `bytes`";
  // Missing, empty and null parameters all count as no `bytes` and get the hint; a value of
  // another kind gets its own message. The text "zz" is no hex but passes as a string, so it ends
  // as an unknown commitment with code -1 instead of -32602.
  for (const auto& c : std::vector<Case>{{nullptr, -32602, shared},
                                         {core::Value::array(), -32602, shared},
                                         {core::Value::object(), -32602, shared},
                                         {core::Value::array({nullptr}), -32602, shared},
                                         {core::Value::array({5}), -32602, "`bytes` must be a hex string"},
                                         {core::Value{{"bytes", {{"a", 1}}}}, -32602, "`bytes` must be a hex string"},
                                         {core::Value::array({"zz"}), -1, "no document with that commitment is hosted here"}}) {
    SCOPED_TRACE(c.params.dump());
    const auto v = hub.call("bitname_commit", c.params);
    EXPECT_EQ(v["error"]["code"], c.code);
    EXPECT_EQ(v["error"]["message"], c.message);
    // 7 is the id that ServedHub::call puts in each request.
    EXPECT_EQ(v["id"], 7);
  }
}

}  // namespace
}  // namespace vumo::hub::test
