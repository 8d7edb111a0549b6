// The activity view's feed; the body is the feed builder, which also brings the name log up to date.

#include "commands/registry.hpp"
#include "vumo/app/names/activity_feed.hpp"

namespace vumo::app::commands {

namespace {

CommandOutcome activity_feed(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY_ASSIGN(ActivityFeed feed, build_activity_feed(*state));
  return activity_feed_doc(feed);
}

}  // namespace

void add_activity_commands(CommandTable& t) { t.add<>("activity_feed", {}, activity_feed); }

}  // namespace vumo::app::commands
