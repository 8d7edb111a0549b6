#pragma once
// Opening a sealed chat message: the ratchet decryption, the signature check of the signed
// text inside and a verdict on who really sent it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/core/armor.hpp"
#include "vumo/core/history.hpp"
#include "vumo/core/node_access.hpp"
#include "vumo/core/notepad_error.hpp"
#include "vumo/core/ratchet.hpp"

namespace vumo::core {

// Who the node says signed a text.
struct SignerVerdict {
  enum class Kind { Verified, KeyMismatch, UnknownName, Unclaimed };
  Kind kind = Kind::Unclaimed;
  std::string name;                        // Verified, KeyMismatch, UnknownName
  std::string seq_id;                      // Verified
  std::optional<std::string> onchain_key;  // KeyMismatch
  std::vector<std::string> matching_names; // Unclaimed
};

// The signature check of the earliest SIGNED block of a text.
struct SignatureCheck {
  std::string message;  // the canonical signed text
  bool signature_valid = false;
  SignerVerdict signer;
  std::string verifying_key;
};

// The workbench's verification of signed text through the node.
class TextVerifier {
 public:
  virtual ~TextVerifier() = default;
  virtual Result<SignatureCheck, NotepadError> verify_text(std::string_view armored) = 0;
};

struct Opened {
  std::string name;
  std::string text;
  std::optional<std::string> recipient;
  Trust trust;
  std::optional<std::string> note;
  bool sealed = false;
  bool operator==(const Opened&) const = default;
};

struct ChatProfile {
  std::vector<std::string> endpoints;
  std::vector<std::string> hubs;
  std::optional<std::string> prekey;
  bool operator==(const ChatProfile&) const = default;
};

struct SealedParts {
  RatchetHeader header;
  Bytes ciphertext;
};

Result<SealedParts, NotepadError> open_sealed_block(std::string_view armored);

// The opened message and the session advanced by it. The stored session is not touched: the
// caller stores `session` only when it accepts the message (verified, signed by the sender).
struct SealedOpening {
  Opened opened;
  Session session;
};

Result<SealedOpening, NotepadError> open_sealed_message(std::string_view from, std::string_view own_name,
                                                        std::string_view armored, std::string_view endpoint_id,
                                                        const Session& session, TextVerifier& verifier,
                                                        ProfileResolver& resolver);

Opened sealed_signer_verdict(std::string_view from, const SignatureCheck& check);
// Where an envelope came from: "hub:" and the hub for mail, else the sending peer's endpoint id.
inline constexpr std::string_view kHubSourcePrefix = "hub:";
// The note on a message that came directly from a peer whose profile does not list the device it
// came from; none for hub mail, whose source names no device.
std::optional<std::string> check_sending_device(std::string_view name, std::string_view source,
                                                ProfileResolver& resolver);
Result<ChatProfile, ProfileError> resolve_chat_profile(std::string_view name, ProfileResolver& resolver);

}  // namespace vumo::core
