/*
 * Converts posts to and from JSON and builds the JSON for showing a post with its trust verdict.
 */
#include "vumo/core/channel_post.hpp"

namespace vumo::core {

const JsonRecord<Post>& json_record(JsonTag<Post>) {
  static const auto r = JsonRecord<Post>("struct Post")
                            .field("id", &Post::id)
                            .field("channel", &Post::channel)
                            .field("author", &Post::author)
                            .field("text", &Post::text)
                            .field("at_ms", &Post::at_ms)
                            .field("signature", &Post::signature);
  return r;
}

JsonResult<std::vector<Post>> posts_from_value(const Value& value) { return json_from_value<std::vector<Post>>(value); }

Doc post_view_doc(const PostView& view) {
  Doc d = json_doc(view.post);
  // The verdict is added to this output alone; the Post record has no such field. `reason` is
  // present only when the post is unverified.
  d["trust"] = view.trust.is_verified() ? "verified" : "unverified";
  if (!view.trust.is_verified()) d["reason"] = view.trust.reason;
  return d;
}

}  // namespace vumo::core
