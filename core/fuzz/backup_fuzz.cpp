// libFuzzer target for the backup a user may be handed, and the passphrase lock's wrapped vault
// key in the same container: the whole read with a fixed passphrase (the fuzz build derives keys
// with the cheapest settings the checks allow), and the header and bundle readers on their own.
// The first byte picks the reader. No input may crash them; a header or bundle that reads writes
// back into text that reads the same; and a bundle that opens seals again into one that opens
// to the same.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "vumo/core/backup.hpp"
#include "vumo/core/json_record.hpp"

using namespace vumo;
using namespace vumo::core;
using vumo::fuzz::check;

namespace {

constexpr std::string_view kPassphrase = "correct horse battery staple";

Bundle sample_bundle(int n) {
  Bundle b;
  b.exported_at_ms = 1700000000000ull + static_cast<std::uint64_t>(n);
  if (n == 0) return b;
  b.own_names = {"alice", "caf\xc3\xa9"};
  Contact c;
  c.name = "bob";
  c.seq_id = "42";
  c.signing_key = "bn-svk1qqqq";
  c.note = "met at the \"market\"";
  c.added_at_ms = 5;
  b.contacts.contacts["bob"] = c;
  b.contacts.blocked.insert("mallory");
  b.contacts.allowed["carol"] = AllowMode::Always;
  b.contacts.followed.insert("news");
  Message m;
  m.id = "m1";
  m.text = "hello\nthere";
  m.at_ms = 7;
  Message unverified = m;
  unverified.id = "m2";
  unverified.from_me = true;
  unverified.trust = Trust::unverified("it isn't signed");
  unverified.note = "from another device";
  unverified.file = "photo.jpg";
  unverified.sealed = true;
  b.history.conversations["bob"].messages = {m, unverified};
  b.history.conversations["bob"].unread = 1;
  return b;
}

std::string with_selector(char selector, std::string_view bytes) { return std::string(1, selector) + std::string(bytes); }

std::vector<fuzz::Seed> make_seeds() {
  std::vector<fuzz::Seed> seeds;
  for (int n = 0; n < 2; ++n) {
    const Bundle b = sample_bundle(n);
    const auto sealed = write_backup(b, kPassphrase);
    check(sealed.has_value());
    const std::string container(sealed->begin(), sealed->end());
    seeds.push_back({"backup-" + std::to_string(n), with_selector(0, container)});
    seeds.push_back({"bundle-" + std::to_string(n), with_selector(2, *bundle_text(b))});
    // The header as written, from inside the container.
    const std::uint32_t l = (std::uint32_t{static_cast<std::uint8_t>(container[8])} << 24) |
                            (std::uint32_t{static_cast<std::uint8_t>(container[9])} << 16) |
                            (std::uint32_t{static_cast<std::uint8_t>(container[10])} << 8) |
                            std::uint32_t{static_cast<std::uint8_t>(container[11])};
    seeds.push_back({"header-" + std::to_string(n), with_selector(1, container.substr(12, l))});
  }
  AeadKey vault_key{};
  vault_key.fill(9);
  const auto wrapped = wrap_vault_key(vault_key, kPassphrase);
  check(wrapped.has_value());
  seeds.push_back({"wrapped-vault-key", with_selector(0, std::string(wrapped->begin(), wrapped->end()))});
  return seeds;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::write_seeds_when_asked(make_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView bytes(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      (void)unwrap_vault_key(bytes, kPassphrase);
      const auto bundle = read_backup(bytes, kPassphrase);
      if (!bundle) break;
      const auto again = write_backup(*bundle, kPassphrase);
      check(again.has_value());
      const auto reread = read_backup(*again, kPassphrase);
      check(reread && *reread == *bundle);
      break;
    }
    case 1: {
      const auto header = parse_backup_header(bytes);
      if (!header) break;
      const auto text = json_text(*header);
      check(text.has_value());
      const auto reread = parse_backup_header(as_bytes(*text));
      check(reread && *reread == *header);
      break;
    }
    default: {
      const auto bundle = parse_backup_bundle(bytes);
      if (!bundle) break;
      const auto text = bundle_text(*bundle);
      check(text.has_value());
      const auto reread = parse_backup_bundle(as_bytes(*text));
      check(reread && *reread == *bundle);
      break;
    }
  }
  return 0;
}
