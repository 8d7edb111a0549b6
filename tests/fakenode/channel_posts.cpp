// The fake as any number of hubs' channel post stores, one per URL path: posts are kept as given,
// with no check at all, so tests can put posts there that a real hub would refuse.
#include "fake_node.hpp"

namespace vumo::fake {
namespace {

using R = Result<Value, MethodError>;


// The channel a post names, in either of its forms; null when it names none.
Value channel_of(const Value& post) {
  if (post.is_object() && post.contains("channel")) return post["channel"];
  if (post.is_array() && post.size() > 1) return post[1];
  return Value();
}

}  // namespace

void register_channel_post_methods(FakeNode& node) {
  node.add_method("vumo_channel_post", [](FakeNode& n, Wallet& at, const Value& params) -> R {
    if (!params.is_array() || params.size() != 1) return Unexpected(invalid_params("expected [post]"));
    n.channel_posts[at.path].push_back(params[0]);
    return Value();
  });
  node.add_method("vumo_channel_posts", [](FakeNode& n, Wallet& at, const Value& params) -> R {
    if (!params.is_array() || params.size() != 2 || !params[0].is_string() || !params[1].is_number_unsigned())
      return Unexpected(invalid_params("expected [channel, limit]"));
    const auto limit = params[1].get<std::uint64_t>();
    Value out = Value::array();
    for (const auto& post : n.channel_posts[at.path])
      if (out.size() < limit && channel_of(post) == params[0]) out.push_back(post);
    return out;
  });
}

}  // namespace vumo::fake
