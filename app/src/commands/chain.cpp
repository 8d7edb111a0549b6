// The sidechain itself: a transaction looked up by id, a block asked for by blind merged mining,
// and one snapshot of both chains with the user's name jobs. Every source of the snapshot may
// fail on its own; the reply is always whole.

#include <algorithm>

#include <fmt/format.h>

#include "commands/registry.hpp"
#include "vumo/app/dispatch/error_conversions.hpp"
#include "vumo/core/text.hpp"
#include "vumo/rpc/enforcer.hpp"
#include "vumo/rpc/methods.hpp"

namespace vumo::app::commands {

namespace {

// Answers three commands about the chain through the node client. The transaction lookup and the
// block request turn a failed call into a command error, while the snapshot goes on and shows a
// null, a false, an empty list or an error text in that place. For the snapshot, the node and the
// mainchain enforcer are asked first, then the name jobs are copied out under the state lock,
// brought into one common shape, checked against the node and sorted newest first.
constexpr std::string_view kBmmAsked = "Asked for a block. It lands when a mainchain block carries the bid.";
constexpr std::string_view kNeverSeen = "This node has never seen that transaction.";

// An absent value becomes an explicit null, so the key is present in the reply either way.
core::Doc optional_doc(const std::optional<std::string>& v) { return v ? core::Doc(*v) : core::Doc(nullptr); }
core::Doc optional_doc(const std::optional<std::uint32_t>& v) { return v ? core::Doc(*v) : core::Doc(nullptr); }
core::Doc optional_doc(const std::optional<bool>& v) { return v ? core::Doc(*v) : core::Doc(nullptr); }

CommandOutcome chain_transaction(const CommandContext& ctx, Text txid) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state->node_client());
  auto info = rpc::get_transaction_info(*client, txid);
  if (!info) return Unexpected(command_error_new(CommandErrorKind::Node, info.error().display()));
  // The call succeeded but the node holds no such transaction, which is a different error kind
  // from a call that failed.
  if (!*info) return Unexpected(command_error_new(CommandErrorKind::NotFound, kNeverSeen));
  const rpc::TxInfo& tx = **info;
  // Keys in ascending byte order.
  core::Doc out = core::Doc::object();
  out["confirmations"] = optional_doc(tx.confirmations);
  // Judged by txin being present, the same test transaction_confirmed uses, and not by the
  // confirmations count, which may be null.
  out["confirmed"] = tx.txin.has_value();
  out["fee_sats"] = tx.fee_sats;
  out["txid"] = txid;
  return out;
}

CommandOutcome chain_request_bmm(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state->node_client());
  if (auto asked = rpc::mine(*client); !asked)
    return Unexpected(command_error_new(CommandErrorKind::BmmFailed, asked.error().display()));
  return core::Doc(std::string(kBmmAsked));
}

// The common shape of registrations, key rotations and profile publishes. The kind is a view and
// owns nothing, so it must point at text that outlives the job, as the literals used here do.
struct JobSummary {
  std::string_view kind;
  std::string name;
  std::optional<std::string> txid;
  std::optional<bool> confirmed;
  std::string detail;
  std::uint64_t started_at_ms = 0;
};

struct RegistrationRow {
  std::optional<std::string> txid;
  std::string detail;
};
// Only the two running stages pass a txid on; a done or failed registration has none, so its
// confirmed value ends up null without a call to the node. A new stage type needs its own overload
// here, or the visit does not compile.
RegistrationRow registration_row(const Stage& stage) {
  struct Visit {
    RegistrationRow operator()(const StageReserving& s) const { return {s.txid, "reserving the name"}; }
    RegistrationRow operator()(const StageRegistering& s) const { return {s.txid, "registering, with your keys"}; }
    RegistrationRow operator()(const StageDone& s) const { return {std::nullopt, "registered as " + s.seq_id}; }
    RegistrationRow operator()(const StageFailed& s) const { return {std::nullopt, "failed: " + s.reason}; }
  };
  return std::visit(Visit{}, stage);
}

std::string update_detail(const UpdateStage& stage, std::string_view pending, std::string_view done) {
  switch (stage.kind) {
    case UpdateStage::Kind::Pending: return std::string(pending);
    case UpdateStage::Kind::Done: return std::string(done);
    case UpdateStage::Kind::Failed: return "failed: " + stage.reason;
  }
  // Reached only by a kind outside the three cases, which then reads as pending.
  return std::string(pending);
}

core::Doc job_doc(const JobSummary& job) {
  core::Doc out = core::Doc::object();
  out["kind"] = std::string(job.kind);
  out["name"] = job.name;
  out["txid"] = optional_doc(job.txid);
  out["confirmed"] = optional_doc(job.confirmed);
  out["detail"] = job.detail;
  out["started_at_ms"] = job.started_at_ms;
  return out;
}

// The three values are independent: with the enforcer down, the mainchain shows a null height and
// an error text, yet still the block hash the node gave.
core::Doc chain_tip_doc(std::optional<std::uint32_t> height, std::optional<std::string> hash,
                        std::optional<std::string> error) {
  core::Doc out = core::Doc::object();
  out["height"] = optional_doc(height);
  out["hash"] = optional_doc(hash);
  out["error"] = optional_doc(error);
  return out;
}

// A failed call and an answer without a hash both come out as nullopt.
std::optional<std::string> answered_hash(const rpc::RpcResult<std::optional<std::string>>& r) {
  return r ? *r : std::nullopt;
}

CommandOutcome chain_inspect(const CommandContext& ctx) {
  VUMO_TRY_ASSIGN(AppState * state, context_state(ctx));
  VUMO_TRY_ASSIGN(rpc::RpcClientRef client, state->node_client());

  const rpc::ChainSlots slots = rpc::chain_inspection_join(*client);
  // Built on the slots just filled, so it has to follow the join.
  auto inclusions = rpc::chain_bmm_inclusions(*client, slots);

  const std::string mainchain_url = state->node_settings().mainchain_url;
  std::optional<std::uint32_t> main_height;
  std::optional<std::string> main_error;
  // With a blank address nobody is asked, and height and error both stay null: not configured is
  // not reported as a failure.
  if (!core::trim(mainchain_url).empty()) {
    if (auto height = rpc::ask_chain_tip_height(mainchain_url))
      main_height = *height;
    else
      main_error = fmt::format("no enforcer answered at {}", mainchain_url);
  }

  std::vector<Registration> registrations;
  std::vector<KeyRotation> rotations;
  std::vector<ProfilePublish> profiles;
  {
    // The lists are copied inside this scope so that the lock is gone before the node is asked
    // about each job below.
    auto inner = state->state_write();
    registrations = inner->names_store.registrations;
    rotations = inner->names_store.rotations;
    profiles = inner->names_store.profiles;
  }
  std::vector<JobSummary> jobs;
  // These loops move the strings out of the local copies, so the three vectors are not to be read
  // afterwards.
  for (auto& r : registrations) {
    RegistrationRow row = registration_row(r.stage);
    jobs.push_back({"registration", std::move(r.name), std::move(row.txid), std::nullopt, std::move(row.detail),
                    r.started_at_ms});
  }
  // Rotations and profiles keep their txid in every stage, unlike registrations, so a finished one
  // can still show whether its transaction is confirmed.
  for (auto& r : rotations)
    jobs.push_back({"key rotation", std::move(r.name), std::move(r.txid), std::nullopt,
                    update_detail(r.stage, "new keys, waiting for a block", "new keys are live"), r.started_at_ms});
  for (auto& p : profiles)
    jobs.push_back({"profile", std::move(p.name), std::move(p.txid), std::nullopt,
                    update_detail(p.stage, "commitment sent, waiting for a block", "published and committed"),
                    p.started_at_ms});
  // Fills the field left empty above, with one node call for each job that has a txid.
  for (auto& job : jobs) job.confirmed = transaction_confirmed(*client, job.txid);
  // Stable, so jobs with equal start times keep the order they were added in: a registration at
  // 100, a rotation at 300 and a profile at 100 come out as rotation, registration, profile.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const JobSummary& a, const JobSummary& b) { return a.started_at_ms > b.started_at_ms; });

  core::Doc out = core::Doc::object();
  out["mainchain"] = chain_tip_doc(main_height, answered_hash(slots.best_mainchain_block_hash), main_error);
  // The error text follows the block count alone; if only the hash call fails, the hash is null
  // and no error is shown.
  out["sidechain"] = chain_tip_doc(
      slots.block_count ? std::optional<std::uint32_t>(*slots.block_count) : std::nullopt,
      answered_hash(slots.best_sidechain_block_hash),
      slots.block_count ? std::nullopt : std::optional<std::string>(slots.block_count.error().display()));
  out["wealth_sats"] = slots.sidechain_wealth ? core::Doc(*slots.sidechain_wealth) : core::Doc(nullptr);
  // False both when there is no bundle and when the call for it failed.
  out["withdrawal_bundle"] = slots.withdrawal_bundle && slots.withdrawal_bundle->has_value();
  core::Doc bmm = core::Doc::array();
  // A failed query leaves the array empty, just as no inclusions would.
  if (inclusions)
    for (auto& h : *inclusions) bmm.push_back(std::move(h));
  out["bmm_inclusions"] = std::move(bmm);
  core::Doc list = core::Doc::array();
  for (const auto& job : jobs) list.push_back(job_doc(job));
  out["jobs"] = std::move(list);
  return out;
}

}  // namespace

// Three answers: true when the transaction has a txin, false when the node knows it without one,
// and nullopt when there is no txid, the call failed or the node does not know it. Callers must
// not read nullopt as unconfirmed.
std::optional<bool> transaction_confirmed(rpc::RpcClient& client, const std::optional<std::string>& txid) {
  if (!txid) return std::nullopt;
  auto info = rpc::get_transaction_info(client, *txid);
  if (!info || !*info) return std::nullopt;
  return (*info)->txin.has_value();
}

// The key lists follow the parameter order of the bodies, so a new parameter needs its type and
// its key added at the same position.
void add_chain_commands(CommandTable& t) {
  t.add<>("chain_inspect", {}, chain_inspect);
  t.add<>("chain_request_bmm", {}, chain_request_bmm);
  t.add<Text>("chain_transaction", {"txid"}, chain_transaction);
}

}  // namespace vumo::app::commands
