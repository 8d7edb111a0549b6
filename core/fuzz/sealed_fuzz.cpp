// libFuzzer target for a sealed chat message, which any peer or hub can deliver: the block reader,
// and the opening with the receiving session the input carries before the block (a u32 BE length
// and the session as the chat keys store it; the seeds hold the session of their conversation,
// whose ratchet keys are drawn anew each time one is made). A first message of a session starts
// its own, as the receiving side does. The signature check and the profile lookup answer from
// memory. No input may crash them; an opened message is the recipient's and sealed, its session
// has moved on, and the session given is never touched.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "vumo/core/armor.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/chat.hpp"
#include "vumo/core/ratchet.hpp"

using namespace vumo;
using namespace vumo::core;
using vumo::fuzz::check;

namespace {

constexpr std::string_view kFrom = "alice";
constexpr std::string_view kTo = "bob";
const std::string kEndpoint(64, 'e');

Key32 fixed(std::uint8_t b) {
  Key32 k{};
  k.fill(b);
  return k;
}
const KeyPair& own_prekey() {
  static const KeyPair p = keypair_from_secret(fixed(0x11));
  return p;
}

class Verifier final : public TextVerifier {
 public:
  Result<SignatureCheck, NotepadError> verify_text(std::string_view armored) override {
    SignatureCheck c;
    c.message = std::string(armored);
    c.signature_valid = !armored.empty() && armored.front() != 'x';
    c.signer.kind = SignerVerdict::Kind::Verified;
    c.signer.name = std::string(kFrom);
    return c;
  }
};

class Resolver final : public ProfileResolver {
 public:
  Result<ResolvedProfile, ProfileError> resolve_profile_doc(std::string_view) override { return ResolvedProfile{}; }
};

std::string armored(const RatchetSealed& sent) {
  SealedBlock block;
  block.to = std::string(kTo);
  block.ratchet = hex32(sent.header.ratchet);
  block.pn = sent.header.pn;
  block.n = sent.header.n;
  if (sent.header.ephemeral) block.ephemeral = hex32(*sent.header.ephemeral);
  if (sent.header.prekey) block.prekey = hex32(*sent.header.prekey);
  block.ciphertext = base64_encode(sent.ciphertext);
  return armor_sealed_message(block);
}

// The sender's messages, made the same way in every run; the receiving session is the one that
// took the first of them.
struct Conversation {
  std::vector<std::string> messages;
  std::string receiving;  // the session's stored form
};
const Conversation& conversation() {
  static const Conversation c = [] {
    Conversation out;
    auto sender = session_start_with(own_prekey().public_key, fixed(0x22), fixed(0x33));
    check(sender.has_value());
    const std::string label = conversation_label(kFrom, kTo);
    auto send = [&](std::string_view t) {
      auto sent = ratchet_encrypt(*sender, as_bytes(t), as_bytes(label));
      check(sent.has_value());
      out.messages.push_back(armored(*sent));
      return std::move(*sent);
    };
    // The first message starts the session on the receiving side, which answers; what the sender
    // writes after the answer carries no prekey and reads with the session as it then stands.
    const auto first = send("first, which starts the session");
    send("second, still before any answer");
    auto accepted = session_accept(own_prekey(), first.header);
    check(accepted.has_value());
    check(ratchet_decrypt(*accepted, first.header, first.ciphertext, as_bytes(label)).has_value());
    const std::string back = conversation_label(kTo, kFrom);
    auto answer = ratchet_encrypt(*accepted, as_bytes(std::string_view("an answer")), as_bytes(back));
    check(answer.has_value());
    check(ratchet_decrypt(*sender, answer->header, answer->ciphertext, as_bytes(back)).has_value());
    auto stored = json_text(*accepted);
    check(stored.has_value());
    out.receiving = *stored;
    for (std::string_view t : {"after the answer", "", "caf\xc3\xa9 \xf0\x9f\x98\x80", "x: signed badly"}) send(t);
    return out;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::write_seeds_when_asked([] {
    std::vector<fuzz::Seed> seeds;
    int n = 0;
    const auto& c = conversation();
    for (const auto& m : c.messages) {
      const auto l = static_cast<std::uint32_t>(c.receiving.size());
      std::string framed = {static_cast<char>(l >> 24), static_cast<char>(l >> 16), static_cast<char>(l >> 8),
                            static_cast<char>(l)};
      seeds.push_back({"message-" + std::to_string(n++), framed + c.receiving + m});
    }
    return seeds;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::size_t l = (std::size_t{data[0]} << 24) | (std::size_t{data[1]} << 16) | (std::size_t{data[2]} << 8) | data[3];
  if (l > size - 4) return 0;
  const auto text = fuzz::text_of(data + 4 + l, size - 4 - l);
  const auto parts = open_sealed_block(text);
  if (!parts) return 0;
  auto stored = json_from_text<Session>(fuzz::text_of(data + 4, l));
  if (!stored) return 0;
  Session session = std::move(*stored);
  if (parts->header.prekey) {
    auto started = session_accept(own_prekey(), parts->header);
    if (!started) return 0;
    session = std::move(*started);
  }
  Verifier verifier;
  Resolver resolver;
  const Session before = session;
  const auto opened = open_sealed_message(kFrom, kTo, text, kEndpoint, session, verifier, resolver);
  check(session == before);
  if (!opened) return 0;
  check(opened->opened.sealed);
  check(opened->opened.recipient == std::string(kTo));
  check(opened->session != before);
  return 0;
}
