#pragma once
// The channel post store: one folder per channel (the BLAKE3 hex of its name as received), one
// file per post, at most 500 posts per channel, the oldest by their own times dropped first.
// Nothing is kept in memory. Stores into one channel run one at a time under the channel's lock
// stripe, so the count is exact; listings take no lock (a stored file is always whole).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/core/json.hpp"
#include "vumo/core/result.hpp"
#include "vumo/hub/post_record.hpp"
#include "vumo/hub/rpc.hpp"
#include "vumo/hub/store.hpp"
#include "vumo/hub/stripes.hpp"

namespace vumo::hub {

inline constexpr std::size_t kMaxPostsPerChannel = 500;
inline constexpr std::uint64_t kDefaultPostLimit = 100;

std::filesystem::path channel_folder(const std::filesystem::path& channels, std::string_view channel);

struct PostStoreFailure {
  bool not_a_post_id = false;
  std::string text;  // the file system's text otherwise
};

// A post already held is a success that changes nothing.
Result<Ok, PostStoreFailure> channel_store_post(LockStripes& stripes, const std::filesystem::path& channels,
                                                const Post& post);
// Newest first (equal times by id), at most min(limit, 500). A channel never posted to has none.
std::vector<Post> channel_store_posts(const std::filesystem::path& channels, std::string_view channel,
                                      std::uint64_t limit);

// The checks of a post handed to the hub, then its store; the response envelope.
core::Value channel_post_method(HubStore& store, const core::Value& id, const Post& post);

// vumo_channel_post and vumo_channel_posts; none for any other method.
std::optional<Dispatch> dispatch_channel_methods(const std::shared_ptr<HubStore>& store, const RpcRequest& request);

}  // namespace vumo::hub
