#pragma once
// A channel's signed post as the hub reads and stores it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vumo/core/channel_post.hpp"
#include "vumo/core/json.hpp"

namespace vumo::hub {

using core::Post;

// A request parameter (a repeated key was already resolved to its last value); none when it is
// no post.
std::optional<Post> read_post_param(const core::Value& value);
// A stored file: a repeated key, extra list values or anything after the record refuse it.
core::JsonResult<Post> read_post_file(std::string_view bytes);
// The stored form: compact, members in declared order. Fails only for text that is not UTF-8.
core::JsonResult<std::string> post_file_text(const Post& post);
// As answered to clients: members in byte order of their keys.
core::Value post_value(const Post& post);

}  // namespace vumo::hub
