#pragma once
// The check every mail request passes before the mailbox is touched: a fresh request, a
// well-formed signature, and the node's word that the name's current signing key made it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/core/bytes.hpp"
#include "vumo/core/result.hpp"
#include "vumo/rpc/name_records.hpp"
#include "vumo/rpc/transport.hpp"

namespace vumo::hub {

// A signed request or published record may be this far from the hub's clock, either way.
inline constexpr std::uint64_t kFreshnessMs = 600'000;

// Whether `at_ms` lies within kFreshnessMs of `now_ms`.
constexpr bool is_fresh(std::uint64_t at_ms, std::uint64_t now_ms) {
  return (at_ms > now_ms ? at_ms - now_ms : now_ms - at_ms) <= kFreshnessMs;
}

// The signing key each name was last seen with, so that the next request of the name can have
// its signature judged in the same exchange with the node as its record: a guess that the record
// in that same answer confirms or refutes, never a verdict of its own. A fixed table (each name
// has two slots chosen by its hash, and takes the one it holds or the one used less recently),
// so memory stays bounded however many names write.
class SigningKeyMemo {
 public:
  std::optional<std::string> recall(const core::Hash32& name_hash);
  void remember(const core::Hash32& name_hash, const std::string& key);

 private:
  static constexpr std::size_t kSlots = 8192;
  struct Slot {
    core::Hash32 name_hash{};
    std::string key;
    std::uint64_t used = 0;  // when last recalled or remembered, by a count of uses
  };
  static std::pair<std::size_t, std::size_t> slots_of(const core::Hash32& name_hash);
  Slot* held(const core::Hash32& name_hash);
  std::uint64_t uses_ = 0;
  std::mutex mutex_;
  std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
};

// A request that passed the local steps: fresh, its signature well formed, its name hashed.
struct SignedRequest {
  std::string name;
  std::string signature;  // normalised
  core::Hash32 name_hash{};
};

// The cheap local steps, before any node call: age, signature form, name hash.
Result<SignedRequest, std::string> read_signed_request(std::string_view name, std::string_view signature,
                                                       std::uint64_t at_ms, std::uint64_t now_ms);

struct NodeCheck {
  Result<Ok, std::string> signed_request;  // the failure's text is the whole answer
  std::vector<rpc::RpcResult<std::optional<rpc::BitNameData>>> others;  // as `other_names` asked
};

// The node's part: the name's record, which must name a signing key, and the node's verdict that
// the key made the signature over `statement`; the records of `other_names` come in the same
// exchange. When `memo` holds a key for the name (and the node takes batches), the verdict under
// that key is asked for in that exchange too, and counts only if the record names the same key;
// otherwise, or when the key has changed, a second exchange asks with the record's key.
NodeCheck check_with_node(rpc::RpcClient& node, SigningKeyMemo& memo, const SignedRequest& request,
                          std::string_view statement, std::span<const core::Hash32> other_names = {});

// Both: the local steps, then the node's part.
Result<Ok, std::string> check_signed_request(rpc::RpcClient& node, SigningKeyMemo& memo, std::string_view name,
                                             std::string_view statement, std::string_view signature,
                                             std::uint64_t at_ms, std::uint64_t now_ms);

// The hub's clock in Unix milliseconds.
std::uint64_t hub_now_ms();

}  // namespace vumo::hub
