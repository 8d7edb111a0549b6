// The channel commands: declaring an own name's channel in its profile, opening any name's
// channel, posting to it and reading its posts. A channel lives only in its owner's profile and
// at hubs, so nothing about it is stored here but the profile job of a declaration. No state
// lock is held across a node, resolver or hub call.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "commands/registry.hpp"
#include "vumo/app/chat/chat_delivery.hpp"
#include "vumo/app/dispatch/error_conversions.hpp"
#include "vumo/app/names/list_orders.hpp"
#include "vumo/app/profiles/profiles.hpp"
#include "vumo/app/routines.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/channel_post.hpp"
#include "vumo/core/channel_rules.hpp"
#include "vumo/core/hub.hpp"
#include "vumo/core/key_text.hpp"
#include "vumo/core/text.hpp"
#include "vumo/rpc/conversions.hpp"
#include "vumo/rpc/hub_client.hpp"
#include "vumo/rpc/methods.hpp"
#include "vumo/rpc/node_access.hpp"
#include "vumo/services/clock.hpp"
#include "vumo/services/files.hpp"
#include "vumo/services/log.hpp"

namespace vumo::app::commands {

namespace {

constexpr std::string_view kChannelCommandsLogTarget = "vumo_lib::commands::channels";
constexpr std::string_view kNoResolver =
    "Set a hosted resolver under Settings → Public profiles first, so people can find the channel.";
constexpr std::string_view kNoHub =
    "There is no hub to publish it to. Add one under Settings → Chat hubs, or list one on the channel.";
constexpr std::string_view kNoGroupKey = "you don't have the key for this group";
// Each hub is asked for at most this many posts.
constexpr std::uint64_t kPostsPerHub = 100;

// The channel's own hubs (its owner's word, so under the local-network rule) before the user's.
std::vector<std::string> channel_hubs(AppState& state, const core::Channel& channel, HubPins& pins) {
  // The caller's pins are filled in while the channel's hubs are admitted, and the same object has
  // to be passed to hub_client_for for the hubs returned here; channel_post and
  // fetch_channel_posts both do so. The result can be empty, which a caller has to handle.
  return merge_hub_lists(admit_foreign_hubs(channel.hubs, state.profile_settings().allow_private, pins),
                         state.chat_settings().hubs);
}

CommandError invalid_input(std::string message) { return command_error_new(CommandErrorKind::InvalidInput, message); }

// Given to keep_profile_job as its callback, so a job that cannot be saved ends up in the log and
// does not fail channel_declare.
void log_job_warn(std::string_view err) { log_warn(kChannelCommandsLogTarget, "cannot save profile job", {{"err", std::string(err)}}); }

// Reads the channel anew through a resolver built from the present profile settings. Opening,
// posting and reading all start here, so each works on the member list, hubs and keys as the owner
// publishes them at that moment.
Result<core::Channel, CommandError> look_up_channel(const rpc::RpcClientRef& client, AppState& state,
                                                    std::string_view name) {
  RpcProfileResolver resolver(client, state.profile_settings());
  auto channel = core::fetch_channel(resolver, name);
  if (!channel) return Unexpected(command_error_from_channel(std::move(channel).error()));
  return std::move(*channel);
}

// A fresh group key sealed to every member through the node: the member's copy is what the
// node's encrypt_msg makes of the key's base64 text for the member's encryption key.
Result<std::map<std::string, std::string, std::less<>>, CommandError> seal_group_key(
    rpc::RpcClient& client, const std::vector<std::string>& members) {
  core::Bytes key = core::random_bytes(32);
  std::string key_text = core::base64_encode(key);
  // Only the base64 text is sealed below, so the raw bytes are wiped as soon as they are encoded.
  core::secure_zero(key);
  std::map<std::string, std::string, std::less<>> keys;
  std::optional<CommandError> failure;
  // A failure leaves the loop with break, not return, so that the wipe of key_text below is
  // reached on every path. One member who cannot be served fails the whole call: a partial map is
  // never returned.
  for (const auto& member : members) {
    auto record = rpc::bitname_data(client, core::blake3_hash(member));
    if (!record) {
      failure = command_error_from_rpc(std::move(record).error());
      break;
    }
    // Two levels of result: the outer one says whether the node answered, the inner one whether
    // the name is registered. Only the second is reported as invalid input.
    if (!*record) {
      failure = invalid_input(fmt::format("no BitName called `{}` is registered", member));
      break;
    }
    const auto& encryption_key = (*record)->data.encryption_pubkey;
    if (!encryption_key) {
      failure = invalid_input(fmt::format("`{}` publishes no encryption key, so the group key can't be sealed to them", member));
      break;
    }
    auto sealed = rpc::encrypt_msg(client, *encryption_key, key_text);
    if (!sealed) {
      failure = command_error_from_rpc(std::move(sealed).error());
      break;
    }
    keys[member] = std::move(*sealed);  // a member listed twice keeps its last copy
  }
  core::secure_zero(key_text);
  if (failure) return Unexpected(std::move(*failure));
  return keys;
}

// Builds the whole channel before anything is published: fetch the present profile, fill in name
// and hubs, seal a new key for a group, then write the channel into the fetched document and
// publish that. A failure at any step before publishing leaves the published profile as it was.
CommandOutcome channel_declare(const CommandContext& ctx, Text name, core::Channel channel) {
  VUMO_TRY_ASSIGN(AppState * state_ptr, context_state(ctx));
  AppState& state = *state_ptr;
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state.node_client());
  const ProfileSettings profiles = state.profile_settings();
  // The document as fetched, so that no expanded link and no unreadable profile is published over
  // what the name has.
  auto base = own_profile_base(*client, name, profile_lookup_settings(profiles));
  if (!base) return Unexpected(command_error_from_profile(std::move(base).error()));

  // The command's name argument wins over whatever name the passed channel carries.
  channel.name = name;
  // A channel declared without hubs gets the user's own non-blank ones written into it, so that
  // readers who look up the profile learn where its posts are.
  if (channel.hubs.empty())
    for (const auto& hub : state.chat_settings().hubs)
      if (!core::trim(hub).empty()) channel.hubs.push_back(hub);

  // Each declaration of a group makes a new key, even when the members are unchanged, and so moves
  // to a new epoch: a channel passed in with epoch 4 is published with epoch 5 and freshly sealed
  // copies.
  if (channel.kind == core::Kind::Group) {
    // Unsigned arithmetic would wrap the largest value to 0 at the increment below, so it is
    // refused before any node call is spent on sealing.
    if (channel.epoch == std::numeric_limits<std::uint64_t>::max())
      return Unexpected(invalid_input("that epoch can't go any higher"));
    // The owner must be among the members before sealing, since only listed members get a copy of
    // the key.
    if (std::find(channel.members.begin(), channel.members.end(), name) == channel.members.end())
      channel.members.push_back(name);
    // Replaces any keys the caller passed in; copies of an earlier key must not be published
    // beside the new epoch.
    VUMO_TRY_ASSIGN(channel.keys, seal_group_key(*client, channel.members));
    ++channel.epoch;
  }

  const core::Value document = core::channels_serialize(*base, channel);
  if (!profiles.resolver_url || core::trim(*profiles.resolver_url).empty())
    return Unexpected(command_error_new(CommandErrorKind::Config, kNoResolver));
  auto job = publish_profile_doc(*client, name, now_ms(), document, Hosting::resolver(*profiles.resolver_url));
  if (!job) return Unexpected(command_error_from_profile(std::move(job).error()));
  keep_profile_job(state, *job, log_job_warn);
  return core::json_doc(*job);
}

CommandOutcome channel_open(const CommandContext& ctx, Text name) {
  VUMO_TRY_ASSIGN(AppState * state_ptr, context_state(ctx));
  AppState& state = *state_ptr;
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state.node_client());
  VUMO_TRY_ASSIGN(core::Channel channel, look_up_channel(client, state, name));
  // Tests each own name against the channel's posting rule, so the page can offer just the names
  // that may write here. The list is empty when none may.
  std::vector<std::string> can_post;
  for (auto& own : state.own_names())
    if (core::channel_may_post(channel, own)) can_post.push_back(std::move(own));
  const auto followed = state.followed_channels();
  // Compared with the name in the fetched channel, not with the text the caller typed.
  const bool is_followed = std::find(followed.begin(), followed.end(), channel.name) != followed.end();
  core::Doc view = core::json_doc(channel);
  view["can_post"] = core::json_doc(can_post);
  view["followed"] = is_followed;
  return view;
}

// ---- posting ----

CommandOutcome channel_post(const CommandContext& ctx, Text name, Text author, Text text) {
  VUMO_TRY_ASSIGN(AppState * state_ptr, context_state(ctx));
  AppState& state = *state_ptr;
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state.node_client());
  VUMO_TRY_ASSIGN(core::Channel channel, look_up_channel(client, state, name));
  rpc::RpcNodeAccess node(client);

  // Stays empty for a channel that is not a group; its presence decides below whether the body is
  // sealed.
  std::optional<core::Hash32> group_key;
  if (channel.kind == core::Kind::Group) {
    // The author needs a group key they can unwrap, so a failure here ends the command before the
    // text is looked at.
    auto key = core::unwrap_group_key(node, channel, author);
    if (!key) return Unexpected(command_error_from_channel(std::move(key).error()));
    group_key = *key;
  }
  // Read once, because the same time goes into the signed statement, the id and the post itself.
  // check_post rebuilds the first two from the post's at_ms, and a second reading of the clock
  // would make them differ.
  const std::uint64_t at_ms = now_ms();
  // Checks the plain text; for a group, the sealed body gets its own check further down.
  auto checked = core::check_post_text(text);
  if (!checked) return Unexpected(command_error_from_channel(std::move(checked).error()));
  if (!core::channel_may_post(channel, author))
    return Unexpected(command_error_from_channel(core::ChannelError::may_not_post(author, channel.name)));

  // From here on `stored` is the body as hubs hold it: plain text, or for a group the sealed form.
  // Statement and id are both made from it, so check_post can test a group post without having the
  // group key.
  std::string stored = std::move(*checked);
  if (group_key) {
    auto sealed = core::group_post_seal(*group_key, core::as_bytes(stored));
    // Wiped before the result is examined, so that a failed sealing also leaves no key behind.
    core::secure_zero(*group_key);
    if (!sealed) return Unexpected(command_error_from_channel(std::move(sealed).error()));
    // The hub counts the body it is handed; refusing here gives the same sentence before any
    // signature is asked for.
    if (auto fits = core::check_post_body(*sealed); !fits)
      return Unexpected(command_error_from_channel(std::move(fits).error()));
    stored = std::move(*sealed);
  }

  const std::string statement = core::channel_post_statement(channel.name, author, at_ms, stored);
  auto signature = core::sign_hub_request(node, author, statement);
  if (!signature) return Unexpected(command_error_from_channel(core::ChannelError::from_hub(std::move(signature).error())));
  std::string_view sig = *signature;
  // The post carries bare hex: a signature \"0xab12\" is sent as \"ab12\". `sig` is a view into
  // `signature`, which must therefore outlive it.
  if (sig.starts_with("0x")) sig.remove_prefix(2);
  core::Post post{core::channel_post_id(channel.name, author, at_ms, stored), channel.name, author, stored, at_ms,
                  std::string(sig)};

  HubPins pins;
  const auto hubs = channel_hubs(state, channel, pins);
  if (hubs.empty()) return Unexpected(command_error_new(CommandErrorKind::Config, kNoHub));
  const core::Value params = core::Value::array({core::json_value_from(core::json_node_from(core::json_doc(post)))});
  // Every hub is tried, without stopping at the first success, and one that accepts is enough.
  // With three hubs of which two fail, taken is 1 and the command succeeds; the failures matter
  // only when taken stays 0, and then the first one is quoted.
  std::size_t taken = 0;
  std::optional<std::string> first_failure;
  for (const auto& hub : hubs) {
    auto hub_client = hub_client_for(pins, hub);
    if (!hub_client) continue;
    auto sent = hub_client->call("vumo_channel_post", params, rpc::value_as_unit);
    if (sent) {
      ++taken;
    } else if (!first_failure) {
      first_failure = fmt::format("{}: {}", hub, sent.error().display());
    }
  }
  if (taken == 0)
    return Unexpected(command_error_new(CommandErrorKind::Unreachable,
                                        fmt::format("No hub took the post. {}", first_failure.value_or(""))));
  (void)remember_own_name(state, author);  // a failed write is logged there
  return core::post_view_doc({std::move(post), core::Trust::verified()});
}

// ---- reading ----

// Why a post does not check out, or that the node could not tell.
struct NodeCouldNotCheck {
  std::string err;
};
using PostCheck = std::variant<std::optional<std::string>, NodeCouldNotCheck>;

// Fills the first alternative of PostCheck, where a text is the reason a post failed and an empty
// optional means it passed. The index is spelled out so that the reason cannot be taken for the
// node's error.
PostCheck fails(std::string reason) { return PostCheck(std::in_place_index<0>, std::move(reason)); }

// The tests that need only the post and the channel come first, so a post that fails them costs no
// node call. Every test works on the body as the hub delivered it, so it must run before a group
// post is opened.
PostCheck check_post(rpc::RpcClient& client, const core::Channel& channel, const core::Post& post) {
  if (post.channel != channel.name) return fails(fmt::format("it was signed for {}, not {}", post.channel, channel.name));
  // Recomputed from the same four values channel_post uses; a change to channel, author, time or
  // body gives another id.
  if (post.id != core::channel_post_id(post.channel, post.author, post.at_ms, post.text))
    return fails("its id doesn't match its contents");
  if (!core::channel_may_post(channel, post.author)) return fails(fmt::format("{} may not post to {}", post.author, channel.name));
  auto record = rpc::bitname_data(client, core::blake3_hash(post.author));
  // A node that does not answer says nothing about the post, so this is kept apart from a failed
  // check. An answer that the name is not registered is a real failure.
  if (!record) return NodeCouldNotCheck{record.error().display()};
  if (!*record) return fails(fmt::format("no BitName called `{}` is registered", post.author));
  const auto& signing_key = (*record)->data.signing_pubkey;
  if (!signing_key) return fails(fmt::format("{} publishes no signing key", post.author));
  auto signature = core::normalize_signature_hex(post.signature);
  if (!signature) return fails("the signature is damaged");
  // Must be built exactly as in channel_post, or no signature would verify.
  const std::string statement = core::channel_post_statement(post.channel, post.author, post.at_ms, post.text);
  auto valid = rpc::verify_signature(client, *signature, *signing_key, rpc::SignatureKind::Arbitrary, statement);
  if (!valid) return NodeCouldNotCheck{valid.error().display()};
  // The key is the one the author publishes at this moment, so a post signed with a key since
  // replaced fails here.
  if (!*valid) return fails(fmt::format("it isn't signed with the key {} publishes now", post.author));
  return PostCheck(std::in_place_index<0>, std::nullopt);
}

// The group key the first own name able to unwrap it obtains, in the names store's order.
std::optional<core::Hash32> find_group_key(rpc::RpcClientRef client, const core::Channel& channel,
                                           const std::vector<std::string>& own_names) {
  rpc::RpcNodeAccess node(std::move(client));
  // An own name that cannot unwrap the key is passed over without an error; being no member is an
  // ordinary case. With no name left the result is empty, and the posts are then listed without
  // their text.
  for (const auto& own : own_names)
    if (auto key = core::unwrap_group_key(node, channel, own)) return *key;
  return std::nullopt;
}

// Merges the answers of all hubs into one view per post id, checking each copy against the channel
// and the node. Hubs that cannot be reached are skipped, so with none answering the result is an
// empty list, not an error.
Result<std::vector<core::PostView>, CommandError> fetch_channel_posts(AppState& state, std::string_view name) {
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state.node_client());
  VUMO_TRY_ASSIGN(core::Channel channel, look_up_channel(client, state, name));
  HubPins pins;
  const auto hubs = channel_hubs(state, channel, pins);
  std::optional<core::Hash32> group_key;
  if (channel.kind == core::Kind::Group) group_key = find_group_key(client, channel, state.own_names());

  std::vector<core::PostView> views;
  // An id is settled once a copy of it passed the checks or could not be checked at all. A copy
  // that failed is shown only until a copy that passes takes its place, so a hub that hands out
  // an altered copy first cannot hide the true post.
  std::set<std::string, std::less<>> settled;
  // Maps an id to the position of its failed copy in `views`. The positions hold because the loop
  // only appends to or overwrites `views`; sorting has to wait until after it.
  std::map<std::string, std::size_t, std::less<>> failed_at;
  const core::Value params = core::Value::array({channel.name, kPostsPerHub});
  for (const auto& hub : hubs) {
    auto hub_client = hub_client_for(pins, hub);
    if (!hub_client) continue;
    auto posts = hub_client->call("vumo_channel_posts", params, core::posts_from_value);
    if (!posts) {
      log_debug(kChannelCommandsLogTarget, "cannot read that channel there", {{"err", posts.error().display()}, {"hub", hub}});
      continue;
    }
    // A hub may answer more than was asked for; each post costs node calls, so only the first
    // ones asked for are looked at.
    if (posts->size() > kPostsPerHub) posts->resize(kPostsPerHub);
    for (auto& post : *posts) {
      // Saves the node calls for further copies: once an id is settled by the first hub, the
      // second hub's copy is not checked again.
      if (settled.contains(post.id)) continue;
      const auto earlier_failure = failed_at.find(post.id);
      PostCheck check = check_post(*client, channel, post);
      if (const auto* node_failed = std::get_if<NodeCouldNotCheck>(&check)) {
        log_debug(kChannelCommandsLogTarget, "cannot check a post", {{"err", node_failed->err}});
        settled.insert(post.id);
        continue;
      }
      std::optional<std::string> reason = std::get<std::optional<std::string>>(std::move(check));
      // Taken before the group step below, which may set a reason of its own. A sound post whose
      // text cannot be opened is shown as unverified, yet its id is settled, as another hub's copy
      // would be no more readable.
      const bool passed = !reason;
      if (channel.kind == core::Kind::Group) {
        std::optional<std::string> plain;
        // An open that fails is treated like a missing key: the body is emptied so that no sealed
        // text reaches the page, and the reason from check_post, if any, is replaced.
        if (group_key) plain = core::group_post_open(*group_key, post.text);
        if (plain) {
          post.text = std::move(*plain);
        } else {
          post.text.clear();
          reason = std::string(kNoGroupKey);
        }
      }
      core::PostView view{std::move(post), reason ? core::Trust::unverified(std::move(*reason)) : core::Trust::verified()};
      if (passed) {
        settled.insert(view.post.id);
        // Suppose the first hub's altered copy of a post stands at views[2]. When the second hub's
        // copy passes, it overwrites views[2] and the failed entry is dropped, so the id still
        // appears once; a third hub's copy is then skipped as settled.
        if (earlier_failure != failed_at.end()) {
          views[earlier_failure->second] = std::move(view);
          failed_at.erase(earlier_failure);
        } else {
          views.push_back(std::move(view));
        }
      } else if (earlier_failure == failed_at.end()) {
        failed_at.emplace(view.post.id, views.size());
        views.push_back(std::move(view));
      }
    }
  }
  // Wiped after the last post is opened; there is no return between obtaining the key and this
  // line.
  if (group_key) core::secure_zero(*group_key);
  order_channel_posts(views, [](const core::PostView& v) { return v.post.at_ms; });
  return views;
}

CommandOutcome channel_posts(const CommandContext& ctx, Text name) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY_ASSIGN(auto views, fetch_channel_posts(*state, name));
  core::Doc list = core::Doc::array();
  for (const auto& view : views) list.push_back(core::post_view_doc(view));
  return list;
}

}  // namespace

void add_channel_commands(CommandTable& t) {
  // The names are listed in the order of the handler's parameters after the context, matching the
  // types in the template arguments; a changed signature needs all three kept in step.
  t.add<Text, core::Channel>("channel_declare", {"name", "channel"}, channel_declare);
  t.add<Text>("channel_open", {"name"}, channel_open);
  t.add<Text, Text, Text>("channel_post", {"name", "author", "text"}, channel_post);
  t.add<Text>("channel_posts", {"name"}, channel_posts);
}

}  // namespace vumo::app::commands
