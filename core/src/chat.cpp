/*
 * Opens sealed chat messages and works out how far their sender can be trusted.
 * open_sealed_message drives the rest: it parses the armoured block, decrypts it with the ratchet
 * session, verifies the signature on the plaintext, and compares the sending device with the
 * sender's profile. A failure to parse, decrypt or run the verification comes back as an error,
 * whereas a bad signature or an unlisted device changes the verdict or adds a note. The caller's
 * session is left as it was; the advanced one comes back with the result.
 */
#include "vumo/core/chat.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "vumo/core/aead.hpp"
#include "vumo/core/profile.hpp"
#include "vumo/core/text.hpp"

namespace vumo::core {

Result<SealedParts, NotepadError> open_sealed_block(std::string_view armored) {
  VUMO_TRY_ASSIGN(ArmorBlock block, armor_parse(armored));
  const auto* sealed = std::get_if<SealedBlock>(&block);
  if (!sealed) return Unexpected(NotepadError::other("That is not a sealed message."));
  const auto key = [](std::string_view text) -> Result<Key32, NotepadError> {
    auto k = parse_x25519_public_hex(text);
    if (!k) return Unexpected(NotepadError::other(k.error().display()));
    return *k;
  };
  SealedParts parts;
  VUMO_TRY_ASSIGN(parts.header.ratchet, key(sealed->ratchet));
  parts.header.pn = sealed->pn;
  parts.header.n = sealed->n;
  // The two optional header keys stay empty when the block omits them, but one that is present and
  // malformed fails the whole block.
  if (sealed->ephemeral) {
    VUMO_TRY_ASSIGN(parts.header.ephemeral, key(*sealed->ephemeral));
  }
  if (sealed->prekey) {
    VUMO_TRY_ASSIGN(parts.header.prekey, key(*sealed->prekey));
  }
  auto body = base64_decode(trim(sealed->ciphertext));
  if (!body) return Unexpected(NotepadError::other("The sealed block is damaged."));
  parts.ciphertext = std::move(*body);
  return parts;
}

Opened sealed_signer_verdict(std::string_view from, const SignatureCheck& check) {
  Opened o;
  o.text = check.message;
  o.name = std::string(from);
  // With an invalid signature, the signer named in the message proves nothing, so `from` stays as
  // the name.
  if (!check.signature_valid) {
    o.trust = Trust::unverified("the signature doesn't match the message");
    return o;
  }
  const SignerVerdict& s = check.signer;
  switch (s.kind) {
    case SignerVerdict::Kind::Verified:
      o.name = s.name;
      // A good signature is not enough: one by `b` on a message that arrived as `a` is shown under
      // `b` and unverified.
      o.trust = s.name == from ? Trust::verified()
                               : Trust::unverified(fmt::format("it is signed by {}, but arrived as {}", s.name, from));
      break;
    case SignerVerdict::Kind::KeyMismatch:
      o.name = s.name;
      o.trust = Trust::unverified(fmt::format("it isn't signed with the key {} publishes now", s.name));
      break;
    case SignerVerdict::Kind::UnknownName:
      o.name = s.name;
      o.trust = Trust::unverified(fmt::format("no BitName called `{}` is registered", s.name));
      break;
    case SignerVerdict::Kind::Unclaimed:
      o.trust = Trust::unverified("it doesn't say who signed it");
      break;
  }
  return o;
}

Result<ChatProfile, ProfileError> resolve_chat_profile(std::string_view name, ProfileResolver& resolver) {
  VUMO_TRY_ASSIGN(ResolvedProfile resolved, resolver.resolve_profile_doc(name));
  ChatProfile profile;
  // Without a verified document the profile is empty yet not an error, so check_sending_device
  // then reports that no endpoint is published.
  if (const Value* doc = resolved.verified_document()) {
    profile.endpoints = profile_chat_endpoints(*doc);
    profile.hubs = profile_chat_hubs(*doc);
    profile.prekey = profile_chat_prekey(*doc);
  }
  return profile;
}

std::optional<std::string> check_sending_device(std::string_view name, std::string_view source,
                                                ProfileResolver& resolver) {
  // A hub is no device of the sender's: a note on every piece of mail would teach the reader to
  // pass over the one that matters.
  if (source.starts_with(kHubSourcePrefix)) return std::nullopt;
  const std::string_view endpoint_id = source;
  auto profile = resolve_chat_profile(name, resolver);
  // A failed lookup gives no note, so nullopt means there is nothing to report, not that the
  // device was confirmed.
  if (!profile) return std::nullopt;
  if (profile->endpoints.empty()) return fmt::format("{} doesn't publish a chat endpoint", name);
  if (std::find(profile->endpoints.begin(), profile->endpoints.end(), endpoint_id) == profile->endpoints.end())
    return fmt::format("sent from a device {} doesn't list in their profile", name);
  return std::nullopt;
}

Result<SealedOpening, NotepadError> open_sealed_message(std::string_view from, std::string_view own_name,
                                                        std::string_view armored, std::string_view endpoint_id,
                                                        const Session& session, TextVerifier& verifier,
                                                        ProfileResolver& resolver) {
  VUMO_TRY_ASSIGN(SealedParts parts, open_sealed_block(armored));
  const std::string label = conversation_label(from, own_name);
  // The session passed in is const: if a later step fails, the advanced copy is dropped and the
  // caller still holds the state from before this message.
  auto decrypted = ratchet_decrypt_copy(session, parts.header, parts.ciphertext, as_bytes(label));
  if (!decrypted) return Unexpected(NotepadError::other(decrypted.error().display()));
  const std::string plaintext = to_string(decrypted->plaintext);
  secure_zero(decrypted->plaintext);
  if (!utf8_valid(plaintext)) return Unexpected(NotepadError::other("The message inside is damaged."));
  VUMO_TRY_ASSIGN(SignatureCheck check, verifier.verify_text(plaintext));
  SealedOpening out{sealed_signer_verdict(from, check), std::move(decrypted->session)};
  out.opened.recipient = std::string(own_name);
  out.opened.sealed = true;
  // Looks up the name the verdict settled on, which may be the signer's instead of `from`, so this
  // must follow sealed_signer_verdict.
  out.opened.note = check_sending_device(out.opened.name, endpoint_id, resolver);
  return out;
}

}  // namespace vumo::core
