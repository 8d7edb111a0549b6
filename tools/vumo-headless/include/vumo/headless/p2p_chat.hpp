#pragma once
// The peer-to-peer endpoint of vumo-headless: bound only where VUMO_HEADLESS_P2P_BIND says
// ("127.0.0.1:0", "[::1]:0", or both joined by a comma), so tests never reach past loopback.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vumo/services/chat_transport.hpp"

namespace vumo::headless {

inline constexpr const char* kP2pBindVariable = "VUMO_HEADLESS_P2P_BIND";
inline constexpr const char* kDirectProtocol = "vumo/dm/1";
// The maintenance period in milliseconds (at least 100) instead of a minute; for tests.
inline constexpr const char* kMaintenanceMsVariable = "VUMO_HEADLESS_MAINTENANCE_MS";
// Tests fold the chat history journal into chat.vault after this many bytes of records.
inline constexpr const char* kJournalCompactVariable = "VUMO_HEADLESS_JOURNAL_COMPACT_BYTES";
// Tests keep hub mail that fails to open for a passing reason after this many milliseconds
// instead of a day.
inline constexpr const char* kMailKeptAsideVariable = "VUMO_HEADLESS_MAIL_KEPT_ASIDE_MS";

// The addresses named by the variable's value; none when it is unset or empty.
std::optional<std::vector<std::string>> p2p_bind_choice(const char* value);

// Binds the endpoint under the chat key with the one protocol "vumo/dm/1" on `addresses`.
std::shared_ptr<app::ChatTransport> p2p_chat_transport(std::vector<std::string> addresses);

}  // namespace vumo::headless
