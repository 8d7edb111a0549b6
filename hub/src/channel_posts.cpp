/*
 * Accepts signed posts to channels and answers reads of them, keeping each post as one JSON file
 * in a folder per channel. dispatch_channel_methods judges the parameters and hands back work for
 * a pool. A post then passes local checks, the channel's own rules and the node's signature check
 * before channel_store_post writes it, so the storing step itself trusts its caller for everything
 * but the id's form. Writers of one folder take turns under a lock stripe, while readers take no
 * lock and check no signatures again.
 */
#include "vumo/hub/channel_posts.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "vumo/core/blake3.hpp"
#include "vumo/core/channel_rules.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/hub.hpp"
#include "vumo/core/key_text.hpp"
#include "vumo/hub/names.hpp"
#include "vumo/hub/request.hpp"
#include "vumo/hub/store.hpp"
#include "vumo/rpc/methods.hpp"
#include "vumo/services/files.hpp"
#include "vumo/services/log.hpp"

namespace vumo::hub {

namespace fs = std::filesystem;
using core::Value;

namespace {

constexpr std::string_view kPostMethod = "vumo_channel_post";
constexpr std::string_view kPostsMethod = "vumo_channel_posts";
constexpr std::size_t kPostIdLength = 32;
// Everything a request body can carry, each byte written as up to six (a control character's
// escape): a post answered as stored always reads back.
constexpr std::uintmax_t kMaxPostFileBytes = 6 * kMaxRequestBodyBytes;

// The id becomes a file name, so letting only hex digits through keeps separators and dots out of
// the path. Both letter cases pass.
bool is_post_id(std::string_view id) {
  return id.size() == kPostIdLength && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A missing, irregular, oversized or malformed file gives none, so one bad file never stops a
// listing or a trim.
std::optional<Post> read_stored_post(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto text = read_file_at_most(path, kMaxPostFileBytes);
  if (!text) return std::nullopt;
  auto post = read_post_file(*text);
  if (!post) return std::nullopt;
  return std::move(*post);
}

// Every entry of the folder, in listing order; none when it cannot be listed.
std::vector<fs::path> folder_entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // A listing that fails midway still gives the entries read so far.
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

// Makes room for one more post: with 500 or more readable posts, the oldest go until 499 stay.
void trim_for_one_more(const fs::path& folder) {
  struct Held {
    std::uint64_t at_ms;
    fs::path path;
  };
  // Files that do not read as posts are neither counted nor removed here.
  std::vector<Held> held;
  for (auto& path : folder_entries(folder))
    if (auto post = read_stored_post(path)) held.push_back({post->at_ms, std::move(path)});
  if (held.size() < kMaxPostsPerChannel) return;
  // Age is the time the post itself states, not its arrival, so a new post with an old time can be
  // the next to go. Equal times keep their listing order.
  std::stable_sort(held.begin(), held.end(), [](const Held& a, const Held& b) { return a.at_ms < b.at_ms; });
  // With 503 held and a limit of 500, 503 - 499 = 4 go, and the new post brings the count back to
  // 500.
  const std::size_t drop = held.size() - (kMaxPostsPerChannel - 1);
  for (std::size_t i = 0; i < drop; ++i) {
    std::error_code ignored;  // a file that will not go still counts as gone
    fs::remove(held[i].path, ignored);
  }
}

Value fail(const Value& id, std::string text) { return rpc_error_response(id, -1, text); }

}  // namespace

// Hashing gives a name of fixed length and plain characters, whatever text the channel's name
// holds.
fs::path channel_folder(const fs::path& channels, std::string_view channel) {
  return channels / core::hex_encode_32(core::blake3_hash(channel));
}

// The id is judged before it enters a path, and the text is built before the lock is taken, so a
// post that cannot be written leaves the folder untouched.
Result<Ok, PostStoreFailure> channel_store_post(LockStripes& stripes, const fs::path& channels, const Post& post) {
  if (!is_post_id(post.id)) return Unexpected(PostStoreFailure{true, {}});
  auto text = post_file_text(post);
  if (!text) return Unexpected(PostStoreFailure{false, text.error().display()});
  const fs::path folder = channel_folder(channels, post.channel);
  // Held through the trim and the write: otherwise two posts could both count 499 held and
  // together pass the limit.
  std::lock_guard lock(stripes.for_key(folder.filename().string()));
  if (auto made = app::make_own_folder(folder); !made) return Unexpected(PostStoreFailure{false, made.error().message()});
  std::error_code ec;
  const fs::path path = folder / (post.id + ".json");
  // A repeated post succeeds without a write, and must return before the trim, or sending it again
  // would push out the oldest post.
  if (fs::exists(path, ec)) return Ok{};
  trim_for_one_more(folder);
  auto written = write_whole_file(path, *text);
  if (!written) return Unexpected(PostStoreFailure{false, std::move(written).error()});
  return Ok{};
}

std::vector<Post> channel_store_posts(const fs::path& channels, std::string_view channel, std::uint64_t limit) {
  std::vector<Post> posts;
  for (const auto& path : folder_entries(channel_folder(channels, channel))) {
    // Passes over the ".tmp" file of a write that may be under way, since no lock is held here.
    if (path.extension() != ".json") continue;
    if (auto post = read_stored_post(path)) posts.push_back(std::move(*post));
  }
  // Newest first, with ties settled by id so that repeated reads give the same order. Sorting
  // comes before the cut, so the cut drops the oldest.
  std::sort(posts.begin(), posts.end(), [](const Post& a, const Post& b) {
    if (a.at_ms != b.at_ms) return a.at_ms > b.at_ms;
    return a.id < b.id;
  });
  // A limit of 0 gives an empty list, and one of 9000 gives at most kMaxPostsPerChannel.
  const std::uint64_t keep = std::min<std::uint64_t>(limit, kMaxPostsPerChannel);
  if (posts.size() > keep) posts.resize(static_cast<std::size_t>(keep));
  return posts;
}

// Checks run from cheap to costly: size and id need no node, then the channel is resolved, then
// the author's record and signature are asked for. The first failure is the answer, and nothing is
// stored before all have passed.
Value channel_post_method(HubStore& store, const Value& id, const Post& post) {
  if (post.text.size() > core::kPostLimitBytes)
    return fail(id, fmt::format("that post is too long ({} bytes)", post.text.size()));
  // The store takes an id it already holds as the same post, which holds only if the id follows
  // from the contents.
  if (core::channel_post_id(post.channel, post.author, post.at_ms, post.text) != post.id)
    return fail(id, "that post's id doesn't match its contents");

  // A name longer than any BitName is known to be unregistered without asking the node.
  if (!could_be_bitname(post.channel)) return fail(id, core::HubError::not_registered(post.channel).display());
  // The channel's document comes from its own server every time, never from the held map.
  auto owner = app::resolve_profile_doc(*store.node, post.channel, hub_lookup_settings(store));
  if (!owner) return fail(id, core::profile_error_display(owner.error()));
  std::optional<core::Channel> declared;
  // A document that did not verify declares nothing, so the post is refused as if the name were no
  // channel.
  if (owner->status.is_verified() && owner->document) declared = core::profile_channel(post.channel, *owner->document);
  if (!declared) return fail(id, fmt::format("`{}` is not a channel: its BitName publishes no channel description", post.channel));
  if (!core::channel_may_post(*declared, post.author))
    return fail(id, fmt::format("`{}` may not post to {}", post.author, post.channel));

  if (!could_be_bitname(post.author)) return fail(id, core::HubError::not_registered(post.author).display());
  auto record = rpc::bitname_data(*store.node, core::blake3_hash(post.author));
  if (!record) return fail(id, record.error().display());
  if (!*record) return fail(id, fmt::format("no BitName called `{}` is registered", post.author));
  const auto& key = (*record)->data.signing_pubkey;
  if (!key) return fail(id, fmt::format("`{}` publishes no signing key", post.author));

  auto signature = core::normalize_signature_hex(post.signature);
  if (!signature) return fail(id, signature.error().display());
  // Rebuilt from the post's own fields, so the signature covers exactly what is stored.
  const std::string statement = core::channel_post_statement(post.channel, post.author, post.at_ms, post.text);
  auto verified = rpc::verify_signature(*store.node, *signature, *key, rpc::SignatureKind::Arbitrary, statement);
  if (!verified) return fail(id, verified.error().display());
  // The key is the one in the record now, so a post signed before a key change is refused if it
  // arrives after it.
  if (!*verified) return fail(id, fmt::format("that post isn't signed with the key `{}` publishes now", post.author));

  auto stored = channel_store_post(store.stripes, store.channels_dir, post);
  if (!stored) {
    if (stored.error().not_a_post_id) return fail(id, "that is not a post id");
    return fail(id, fmt::format("cannot store it: {}", stored.error().text));
  }
  app::log_info(app::kHubTarget, "held a post", {{"channel", post.channel}, {"author", post.author}});
  return rpc_result_response(id, nullptr);
}

// None means the method is neither of these two. The returned work holds its own share of the
// store and copies of its parameters, because it may run after this call has returned.
std::optional<Dispatch> dispatch_channel_methods(const std::shared_ptr<HubStore>& store, const RpcRequest& request) {
  const Value& params = request.params;
  const Value& id = request.id;
  if (request.method == kPostMethod) {
    const Value* given = rpc_param(params, 0, "post");
    std::optional<Post> post = given ? read_post_param(*given) : std::nullopt;
    if (!post) {
      return Dispatch{RunOn::Here, [e = rpc_error_response(id, -32602, "expected [post]")] { return e; }};
    }
    // The channel's profile is resolved: slow name servers must not hold up the mail.
    return Dispatch{RunOn::Resolutions,
                    [store, id, post = std::move(*post)] { return channel_post_method(*store, id, post); }};
  }
  if (request.method == kPostsMethod) {
    const Value* channel = rpc_param(params, 0, "channel");
    if (!channel || !channel->is_string())
      return Dispatch{RunOn::Here, [e = rpc_error_response(id, -32602, "expected [channel, limit]")] { return e; }};
    const Value* given = rpc_param(params, 1, "limit");
    // A missing limit, or one that is text or negative, falls back to the default instead of being
    // refused.
    const std::uint64_t limit = given && given->is_number_unsigned() ? given->get<std::uint64_t>() : kDefaultPostLimit;
    return Dispatch{RunOn::Workers, [store, id, channel = channel->get<std::string>(), limit] {
                      Value posts = Value::array();
                      // A channel without a folder gives an empty array, not an error.
                      for (const Post& post : channel_store_posts(store->channels_dir, channel, limit))
                        posts.push_back(post_value(post));
                      return rpc_result_response(id, std::move(posts));
                    }};
  }
  return std::nullopt;
}

}  // namespace vumo::hub
