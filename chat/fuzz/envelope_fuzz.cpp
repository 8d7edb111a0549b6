// libFuzzer target for the direct-message listener's side of one stream: the input is what the
// dialler sent (length prefix, body, anything after), served from memory through the same
// request handling as a real connection. No input may crash it, the answer is one of the
// protocol's replies, an envelope is queued exactly when the answer is "ok", a queued envelope
// writes back into text that reads the same, and a declared length over the bound is refused
// before any of the body is read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "framing.hpp"
#include "vumo/chat/envelope.hpp"

namespace {

using namespace vumo;

void check(bool ok) {
  if (!ok) std::abort();
}

// The stream as the peer-to-peer layer gives it: the dialler's bytes, then the end.
class MemoryStream final : public chat::RequestStream {
 public:
  MemoryStream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  Result<std::vector<std::uint8_t>, std::string> read_exact(std::size_t n) override {
    if (size_ - at_ < n) {
      at_ = size_;
      return Unexpected(std::string("the stream ended early"));
    }
    std::vector<std::uint8_t> out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
  }
  Result<std::vector<std::uint8_t>, std::string> read_to_end(std::size_t limit) override {
    const std::size_t left = size_ - at_;
    at_ += std::min(left, limit + 1);
    if (left > limit) return Unexpected(std::string("the stream is longer than the limit"));
    return std::vector<std::uint8_t>(data_ + size_ - left, data_ + size_);
  }
  void reply(std::string_view text) override {
    check(!reply_);  // one answer per stream
    reply_ = std::string(text);
  }
  std::size_t consumed() const { return at_; }
  const std::optional<std::string>& answer() const { return reply_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  std::optional<std::string> reply_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto channel = app::make_envelope_channel();
  MemoryStream stream(data, size);
  const auto after = chat::serve_request(stream, std::string(64, 'a'), channel.sender, std::chrono::milliseconds(0));
  const auto& answer = stream.answer();
  const bool queued = channel.receiver->size() == 1;
  check(channel.receiver->size() <= 1);
  check(queued == (answer == std::string(chat::kReplyOk)));
  check(queued == (after == chat::AfterRequest::NextStream));
  if (answer)
    check(*answer == chat::kReplyOk || *answer == chat::kReplyMalformed || *answer == chat::kReplyTooLarge);

  if (size >= 4) {
    const std::uint32_t declared = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                                   (std::uint32_t{data[2]} << 8) | std::uint32_t{data[3]};
    check((declared > chat::kMaxEnvelopeBytes) == (answer == std::string(chat::kReplyTooLarge)));
    if (declared > chat::kMaxEnvelopeBytes) check(stream.consumed() == 4);
    // A body longer than declared is never answered.
    if (declared <= chat::kMaxEnvelopeBytes && size - 4 > declared) check(!answer);
    if (answer == std::string(chat::kReplyMalformed)) {
      const std::string_view body(reinterpret_cast<const char*>(data) + 4, size - 4);
      check(!chat::read_envelope(body));
    }
  } else {
    check(!answer);
  }

  if (queued) {
    const auto item = channel.receiver->next({});
    check(item && item->sender_endpoint == std::string(64, 'a'));
    const auto text = chat::write_envelope(item->envelope);
    check(text.has_value());
    const auto again = chat::read_envelope(*text);
    check(again && *again == item->envelope);
  }
  return 0;
}
