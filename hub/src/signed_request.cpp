/*
 * Decides whether a request was signed by the current signing key of the name it claims. The
 * freshness, signature format and name are checked first, without the node, and only a request
 * that passes is taken to the node for the name's record and the verification. Keys seen earlier
 * are kept in a memo shared under a mutex, so that both questions can usually go out in one batch.
 * A remembered key is only a guess: the batched verification counts only when the record names the
 * same key.
 */
#include "vumo/hub/signed_request.hpp"

#include <chrono>

#include <fmt/format.h>

#include "vumo/core/hub.hpp"
#include "vumo/core/key_text.hpp"
#include "vumo/rpc/methods.hpp"

namespace vumo::hub {

Result<SignedRequest, std::string> read_signed_request(std::string_view name, std::string_view signature,
                                                       std::uint64_t at_ms, std::uint64_t now_ms) {
  if (!is_fresh(at_ms, now_ms))
    return Unexpected(std::string("that request is too old (or your clock is wrong); sign a fresh one"));
  auto normalized = core::normalize_signature_hex(signature);
  if (!normalized) return Unexpected(normalized.error().display());
  auto hash = core::bitname_hash(name);
  if (!hash) return Unexpected(hash.error().display());
  return SignedRequest{std::string(name), std::move(*normalized), *hash};
}

// Two bytes make each index: bytes 1 and 2 give 258, taken modulo kSlots. Both indexes may be the
// same slot.
std::pair<std::size_t, std::size_t> SigningKeyMemo::slots_of(const core::Hash32& name_hash) {
  // The hash is BLAKE3's: any of its bytes are as good as any others.
  return {(static_cast<std::size_t>(name_hash[0]) << 8 | name_hash[1]) % kSlots,
          (static_cast<std::size_t>(name_hash[2]) << 8 | name_hash[3]) % kSlots};
}

// The caller must hold mutex_, also for as long as it uses the returned pointer into slots_. An
// empty key marks a slot that holds nothing.
SigningKeyMemo::Slot* SigningKeyMemo::held(const core::Hash32& name_hash) {
  const auto [a, b] = slots_of(name_hash);
  for (std::size_t i : {a, b})
    if (!slots_[i].key.empty() && slots_[i].name_hash == name_hash) return &slots_[i];
  return nullptr;
}

std::optional<std::string> SigningKeyMemo::recall(const core::Hash32& name_hash) {
  std::lock_guard lock(mutex_);
  Slot* slot = held(name_hash);
  if (!slot) return std::nullopt;
  slot->used = ++uses_;
  return slot->key;
}

void SigningKeyMemo::remember(const core::Hash32& name_hash, const std::string& key) {
  std::lock_guard lock(mutex_);
  Slot* slot = held(name_hash);
  if (!slot) {
    const auto [a, b] = slots_of(name_hash);
    // Of the two candidates the one used longer ago is overwritten; a tie takes the first.
    slot = slots_[a].used <= slots_[b].used ? &slots_[a] : &slots_[b];
  }
  slot->name_hash = name_hash;
  slot->key = key;
  slot->used = ++uses_;
}

NodeCheck check_with_node(rpc::RpcClient& node, SigningKeyMemo& memo, const SignedRequest& request,
                          std::string_view statement, std::span<const core::Hash32> other_names) {
  const std::string_view name = request.name;
  std::vector<rpc::RpcCallSpec> calls;
  // The answers are read by position: with two other names, 0 is the signer's record, 1 and 2 are
  // theirs, and 3 is the verification, if a key was guessed.
  calls.push_back(rpc::bitname_data_call(request.name_hash));
  for (const auto& other : other_names) calls.push_back(rpc::bitname_data_call(other));
  const auto guess = node.batches_refused() ? std::nullopt : memo.recall(request.name_hash);
  if (guess)
    calls.push_back(rpc::verify_signature_call(request.signature, *guess, rpc::SignatureKind::Arbitrary, statement));
  auto answers = rpc::call_values_batch(node, calls);

  NodeCheck out{Ok{}, {}};
  for (std::size_t i = 0; i < other_names.size(); ++i)
    out.others.push_back(rpc::bitname_data_answer(std::move(answers[1 + i]), other_names[i]));
  // This moves `out` away, so its result must be returned at once. The other names' answers are
  // already in it and survive a failed signature check.
  auto fail = [&](std::string text) {
    out.signed_request = Unexpected(std::move(text));
    return std::move(out);
  };

  const auto record = rpc::bitname_data_answer(std::move(answers[0]), request.name_hash);
  if (!record) return fail(fmt::format("cannot check the signature: {}", record.error().display()));
  if (!*record) return fail(core::HubError::not_registered(name).display());
  const auto& key = (*record)->data.signing_pubkey;
  if (!key) return fail(core::HubError::no_signing_key(name).display());
  // Remembered before the verification, so a key replaced on chain corrects the memo even when
  // this signature fails.
  memo.remember(request.name_hash, *key);

  // Without a guess, or with an outdated one, the signature is verified by a second call against
  // the record's key.
  auto verified = guess && *guess == *key
                      ? rpc::verify_signature_answer(std::move(answers.back()))
                      : rpc::verify_signature(node, request.signature, *key, rpc::SignatureKind::Arbitrary, statement);
  if (!verified) return fail(fmt::format("cannot check the signature: {}", verified.error().display()));
  if (!*verified) return fail(fmt::format("the signature isn't from `{}`'s current signing key", name));
  return out;
}

Result<Ok, std::string> check_signed_request(rpc::RpcClient& node, SigningKeyMemo& memo, std::string_view name,
                                             std::string_view statement, std::string_view signature,
                                             std::uint64_t at_ms, std::uint64_t now_ms) {
  VUMO_TRY_ASSIGN(const SignedRequest request, read_signed_request(name, signature, at_ms, now_ms));
  return check_with_node(node, memo, request, statement).signed_request;
}

std::uint64_t hub_now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace vumo::hub
