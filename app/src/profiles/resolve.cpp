// The backend's side of profile resolution: lookup settings from the user's settings, the
// resolver the core's features call, and the base an own profile is republished from.

#include "vumo/app/profiles/profiles.hpp"
#include "vumo/core/text.hpp"

namespace vumo::app {

ProfileLookupSettings profile_lookup_settings(const ProfileSettings& settings) {
  ProfileLookupSettings out;
  if (settings.resolver_url && !core::trim(*settings.resolver_url).empty()) out.resolver_url = settings.resolver_url;
  out.allow_private = settings.allow_private;
  return out;
}

Result<core::ResolvedProfile, ProfileError> RpcProfileResolver::resolve_profile_doc(std::string_view name) {
  VUMO_TRY_ASSIGN(ProfileResolution r, app::resolve_profile_doc(*node_, name, profile_lookup_settings(settings_)));
  return core::ResolvedProfile{std::move(r.document), std::move(r.fetched), std::move(r.status)};
}

Result<core::Value, ProfileError> own_profile_base(rpc::RpcClient& node, std::string_view name,
                                                   const ProfileLookupSettings& settings) {
  VUMO_TRY_ASSIGN(ProfileResolution r, app::resolve_profile_doc(node, name, settings));
  return core::profile_to_republish(
      core::ResolvedProfile{std::move(r.document), std::move(r.fetched), std::move(r.status)});
}

}  // namespace vumo::app
