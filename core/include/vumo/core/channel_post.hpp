#pragma once
// One signed post of a channel as hubs keep it and hand it out, and a post with the reader's
// verdict as the page is shown it.

#include <cstdint>
#include <string>
#include <vector>

#include "vumo/core/history.hpp"
#include "vumo/core/json.hpp"
#include "vumo/core/json_record.hpp"

namespace vumo::core {

struct Post {
  std::string id;         // 32 lower-case hex digits of the statement's BLAKE3 hash
  std::string channel;
  std::string author;
  std::string text;       // for a group, the sealed body
  std::uint64_t at_ms = 0;
  std::string signature;  // the node's signature, without a leading "0x"
  bool operator==(const Post&) const = default;
};

// All six members required; an object or an array of the six in this order.
const JsonRecord<Post>& json_record(JsonTag<Post>);

// What a hub answers to a request for a channel's posts: an array of posts, the first bad one
// failing the whole answer.
JsonResult<std::vector<Post>> posts_from_value(const Value& value);

struct PostView {
  Post post;
  Trust trust;
  bool operator==(const PostView&) const = default;
};

// The post's six members, then "trust" and, when unverified, "reason". Written only.
Doc post_view_doc(const PostView& view);

}  // namespace vumo::core
