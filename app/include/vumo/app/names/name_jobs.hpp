#pragma once
// The name jobs' runner: registrations, key rotations and profile commitments move forward as
// their transactions enter blocks. One step of a job asks the node and answers no change (try
// again next pass), a new stage, or a failure that leaves the job as it is.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vumo/app/names/names_store.hpp"
#include "vumo/app/state/state.hpp"
#include "vumo/core/result.hpp"
#include "vumo/core/wallet_rules.hpp"
#include "vumo/rpc/error.hpp"
#include "vumo/rpc/transport.hpp"

namespace vumo::app {

// The reasons a finished job carries.
inline constexpr std::string_view kReservationDropped = "The node dropped the reservation. Try again.";
inline constexpr std::string_view kRegistrationDropped = "The node dropped the registration. Try again.";
inline constexpr std::string_view kKeyUpdateDropped = "The node dropped the key update. Try again.";
inline constexpr std::string_view kKeysNotPublished = "The update was mined, but the name doesn't publish the new keys.";
inline constexpr std::string_view kProfileUpdateDropped = "The node dropped the update. Try again.";
inline constexpr std::string_view kProfileNotCommitted = "The update was mined, but the name doesn't commit to this profile.";
std::string someone_registered_first(std::string_view name);

// A node failure of a wallet operation: the seed cases get their own sentences.
core::NameError name_error_from_rpc(rpc::RpcError error);

// No value: the job stays as it is.
using RegistrationStep = Result<std::optional<Stage>, core::NameError>;
using UpdateStep = Result<std::optional<UpdateStage>, core::NameError>;

// Keys fetched for revealing a name. They are kept between attempts, so a reservation the node
// does not see yet costs no new keys on every pass.
struct RevealKeys {
  std::optional<std::string> signing_key;
  std::optional<std::string> encryption_key;
};

RegistrationStep advance_registration(rpc::RpcClient& client, const Registration& job, RevealKeys& keys);
// The reservation is in a block: the name is revealed with its keys.
RegistrationStep reveal_registration(rpc::RpcClient& client, const Registration& job, RevealKeys& keys);
UpdateStep advance_key_rotation(rpc::RpcClient& client, const KeyRotation& job);
UpdateStep advance_profile_publish(rpc::RpcClient& client, const ProfilePublish& job);

// Every job of the given job's name (byte for byte) leaves the list; the others keep their order.
void remove_registration_jobs(std::vector<Registration>& list, const Registration& job);
void remove_rotation_jobs(std::vector<KeyRotation>& list, const KeyRotation& job);
void remove_profile_jobs(std::vector<ProfilePublish>& list, const ProfilePublish& job);
// Only the name's finished jobs leave the list.
void dismiss_registration_job(std::vector<Registration>& list, std::string_view name);
void dismiss_rotation_job(std::vector<KeyRotation>& list, std::string_view name);
void dismiss_profile_job(std::vector<ProfilePublish>& list, std::string_view name);

bool registration_active(const Registration& job);
bool update_active(const UpdateStage& stage);

// Replaces the name's registration job and writes names.json; a failed write is logged and
// handed back, the job stays in memory.
Result<Ok, std::string> save_registration(AppState& state, const Registration& job);

// The runner with what it keeps between passes.
class NameJobRunner {
 public:
  // One pass over every unfinished job; true when a job changed stage.
  bool pass(AppState& state);

  // The keys held for reveals that have not gone through yet (name, reservation txid).
  std::size_t held_keys() const { return keys_.size(); }

 private:
  std::map<std::pair<std::string, std::string>, RevealKeys> keys_;
};

}  // namespace vumo::app
