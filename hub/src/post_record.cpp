/*
 * Converts a `Post` to and from JSON, through core's typed readers and writer for parameters and
 * files, and field by field for the value form.
 */
#include "vumo/hub/post_record.hpp"

namespace vumo::hub {

std::optional<Post> read_post_param(const core::Value& value) {
  auto post = core::json_from_value<Post>(value);
  if (!post) return std::nullopt;
  return std::move(*post);
}

core::JsonResult<Post> read_post_file(std::string_view bytes) { return core::json_from_text<Post>(bytes); }

core::JsonResult<std::string> post_file_text(const Post& post) { return core::json_text(post); }

// The fields are listed by hand, so one added to `Post` appears here only when it is added to this
// list too.
core::Value post_value(const Post& post) {
  core::Value v = core::Value::object();
  v["id"] = post.id;
  v["channel"] = post.channel;
  v["author"] = post.author;
  v["text"] = post.text;
  v["at_ms"] = post.at_ms;
  v["signature"] = post.signature;
  return v;
}

}  // namespace vumo::hub
