/*
 * Keeps the sessions held with each peer in order of preference, along with digests of encrypted
 * messages already filed. A caller takes the list with peer_sessions, tries its entries, passes
 * the one that worked through settle_on and writes the result back with store_peer_sessions. The
 * list is a copy, so nothing changes in ChatKeys until it is stored.
 */
#include "vumo/core/peer_sessions.hpp"

#include <algorithm>

#include "vumo/core/armor.hpp"
#include "vumo/core/blake3.hpp"
#include "vumo/core/hex.hpp"
#include "vumo/core/text.hpp"

namespace vumo::core {

std::vector<Session> peer_sessions(const ChatKeys& keys, const std::string& peer) {
  std::vector<Session> order;
  const auto current = keys.sessions.find(peer);
  // Without a current session the list is empty, whatever is under kept.
  if (current == keys.sessions.end()) return order;
  order.push_back(current->second);
  if (const auto kept = keys.kept.find(peer); kept != keys.kept.end())
    order.insert(order.end(), kept->second.begin(), kept->second.end());
  return order;
}

// Moves the opened session to the front in place of the entry it came from. Without a from_index
// nothing is removed and the list grows by one.
std::vector<Session> settle_on(std::vector<Session> order, std::optional<std::size_t> from_index, Session opened,
                               std::optional<Key32> started_from_key) {
  if (started_from_key) {
    // The new start's key comes first, then those of the older sessions without duplicates, up to
    // kPeerStartsKept. started_from can then still recognize an earlier start after its session
    // has been dropped. This runs before the erase below, so the replaced session's keys are
    // included.
    opened.peer_starts.assign(1, *started_from_key);
    for (const auto& s : order)
      for (const auto& key : s.peer_starts)
        if (opened.peer_starts.size() < kPeerStartsKept &&
            std::find(opened.peer_starts.begin(), opened.peer_starts.end(), key) == opened.peer_starts.end())
          opened.peer_starts.push_back(key);
  }
  if (from_index && *from_index < order.size()) order.erase(order.begin() + static_cast<std::ptrdiff_t>(*from_index));
  order.insert(order.begin(), std::move(opened));
  return order;
}

void store_peer_sessions(ChatKeys& keys, const std::string& peer, std::vector<Session> order) {
  // Storing clears the peer's reset mark, even for an empty list, which otherwise leaves the
  // stored sessions as they were.
  std::erase(keys.reset, peer);
  if (order.empty()) return;
  if (order.size() > 1 + kKeptSessions) order.resize(1 + kKeptSessions);
  keys.sessions.insert_or_assign(peer, std::move(order.front()));
  if (order.size() == 1) {
    // Sessions kept from before must go, or they would reappear behind the new one.
    keys.kept.erase(peer);
  } else {
    keys.kept.insert_or_assign(peer, std::vector<Session>(std::make_move_iterator(order.begin() + 1),
                                                          std::make_move_iterator(order.end())));
  }
}

bool remove_peer_sessions(ChatKeys& keys, const std::string& peer) {
  // Adding the counts runs both erases; a short-circuiting || would skip the second whenever the
  // first removed something.
  const bool removed = (keys.sessions.erase(peer) + keys.kept.erase(peer)) > 0;
  if (removed && !peer_was_reset(keys, peer)) keys.reset.push_back(peer);
  return removed;
}

bool peer_was_reset(const ChatKeys& keys, const std::string& peer) {
  return std::find(keys.reset.begin(), keys.reset.end(), peer) != keys.reset.end();
}

bool started_from(const std::vector<Session>& order, const Key32& ephemeral) {
  return std::any_of(order.begin(), order.end(), [&](const Session& s) {
    return std::find(s.peer_starts.begin(), s.peer_starts.end(), ephemeral) != s.peer_starts.end();
  });
}

bool has_opened_any(const std::vector<Session>& order) {
  // Ours lose the start's keys at the peer's first answer; accepted ones never had them.
  return std::any_of(order.begin(), order.end(), [](const Session& s) { return !s.started_against.has_value(); });
}

std::string encrypted_digest(std::string_view armored) {
  std::string_view body = armored;
  auto parsed = armor_parse(armored);
  const auto* block = parsed ? std::get_if<EncryptedBlock>(&*parsed) : nullptr;
  // Hashing only the trimmed ciphertext gives one digest for the same message under different
  // armor layout. Text that does not parse as an encrypted block is hashed whole.
  if (block) body = trim(block->ciphertext);
  const Hash32 hash = blake3_hash(body);
  // The first 16 bytes of the hash, so the digest is 32 hex characters.
  return hex_encode(ByteView(hash.data(), 16));
}

bool encrypted_was_filed(const ChatKeys& keys, const std::string& peer, const std::string& digest) {
  const auto it = keys.encrypted_filed.find(peer);
  return it != keys.encrypted_filed.end() && std::find(it->second.begin(), it->second.end(), digest) != it->second.end();
}

void remember_encrypted_filed(ChatKeys& keys, const std::string& peer, std::string digest) {
  auto& list = keys.encrypted_filed[peer];
  if (std::find(list.begin(), list.end(), digest) != list.end()) return;
  list.push_back(std::move(digest));
  // New digests go to the back, so trimming from the front drops the oldest. A repeated digest
  // returns above and keeps its old place.
  if (list.size() > kEncryptedFiledKept) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kEncryptedFiledKept));
}

}  // namespace vumo::core
