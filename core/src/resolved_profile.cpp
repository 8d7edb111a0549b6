/*
 * Picks the document a new version may start from: an empty object when there is none, the
 * verified one, or an error, so that unread content is not silently replaced.
 */
#include "vumo/core/node_access.hpp"

namespace vumo::core {

Result<Value, ProfileError> profile_to_republish(const ResolvedProfile& resolved) {
  switch (resolved.check.kind) {
    case ProfileCheck::Kind::None: return Value::object();
    case ProfileCheck::Kind::Verified:
      // A verified result without an object falls through to the error.
      if (resolved.fetched && resolved.fetched->is_object()) return *resolved.fetched;
      break;
    case ProfileCheck::Kind::Unverified:
      if (!resolved.check.attempts.empty()) return Unexpected(ProfileError::other(resolved.check.attempts.back().outcome));
      break;
  }
  return Unexpected(ProfileError::other("the current profile could not be read"));
}

}  // namespace vumo::core
