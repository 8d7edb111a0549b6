#pragma once
// A test suite that talks to one fake node process, reset before each test.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "fake_node_process.hpp"
#include "vumo/rpc/transport.hpp"

namespace vumo::rpc::test_fixture {

class FakeNodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new test::FakeNodeProcess(BITNAMES_FAKE_PATH); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override { control("fake_reset", Value::array()); }

  static std::string url(std::string_view path = "/") { return fake_->url(path); }

  static RpcClientRef client_at(std::string_view text) {
    auto ep = rpc_endpoint(text);
    EXPECT_TRUE(ep.has_value());
    auto c = build_rpc_client(std::move(*ep));
    EXPECT_TRUE(c.has_value());
    return *c;
  }

  static Value control(const std::string& method, const Value& params) {
    // A client of its own, since every suite starts a node of its own.
    auto c = client_at(fake_->url("/"));
    auto r = call_value(*c, method, params);
    EXPECT_TRUE(r.has_value()) << method << ": " << r.error().display();
    return r ? *r : Value();
  }
  static void script(Value rule) { control("fake_script", rule); }
  static Value requests() { return control("fake_requests", Value::array()); }
  static std::size_t log_size() { return requests().size(); }
  // The node calls made since `from` log entries: [method, params] each.
  static std::vector<Value> calls_since(std::size_t from) {
    const Value log = requests();
    std::vector<Value> out;
    for (std::size_t i = from; i < log.size(); ++i) out.push_back(Value::array({log[i]["method"], log[i]["params"]}));
    return out;
  }
  // One expected entry of calls_since.
  static Value logged_call(const std::string& method, Value params = Value::array()) {
    return Value::array({method, std::move(params)});
  }

  static inline test::FakeNodeProcess* fake_ = nullptr;
};

}  // namespace vumo::rpc::test_fixture
