// The node's own methods, answered from the fake's state.
#include "fake_node.hpp"

namespace vumo::fake {

void register_node_methods(FakeNode& node) {
  node.add_method("getblockcount", [](FakeNode& n, Wallet&, const Value&) -> Result<Value, MethodError> {
    return Value(n.block_count);
  });
}

}  // namespace vumo::fake
