#include "vumo/core/blake3.hpp"
#include "vumo/core/file_hash.hpp"

#include <blake3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "vumo/core/helper_threads.hpp"
#include "vumo/core/hex.hpp"

extern "C" {
void vumo_blake3_subtree(const std::uint8_t* input, std::size_t len, std::uint64_t chunk_counter,
                         std::uint8_t out[2 * BLAKE3_OUT_LEN]);
int vumo_blake3_join_subtree(blake3_hasher* self, const std::uint8_t cvs[2 * BLAKE3_OUT_LEN], std::size_t len);
}

namespace vumo::core {

struct Blake3Hasher::State {
  blake3_hasher hasher;
};

Blake3Hasher::Blake3Hasher() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }
Blake3Hasher::~Blake3Hasher() = default;

void Blake3Hasher::update(ByteView bytes) { blake3_hasher_update(&state_->hasher, bytes.data(), bytes.size()); }

Hash32 Blake3Hasher::finalize() const {
  Hash32 out{};
  blake3_hasher_finalize(&state_->hasher, out.data(), out.size());
  return out;
}

Hash32 blake3_hash(ByteView bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  Hash32 out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

std::string blake3_hex(ByteView bytes) { return hex_encode_32(blake3_hash(bytes)); }

struct ParallelBlake3::State {
  struct Job {
    const std::uint8_t* data = nullptr;
    std::uint64_t chunk_counter = 0;
    std::array<std::uint8_t, 2 * BLAKE3_OUT_LEN> cvs{};
    bool done = false;
  };

  explicit State(std::size_t piece_size) : piece(piece_size) { blake3_hasher_init(&hasher); }

  // Workers take the jobs in order; the caller joins them in order.
  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      work_ready.wait(lock, [&] { return stopping || next_job < first_job + jobs.size(); });
      if (next_job >= first_job + jobs.size()) return;  // stopping with nothing left to take
      Job& job = jobs[next_job - first_job];  // a deque keeps its elements in place as it grows
      ++next_job;
      lock.unlock();
      vumo_blake3_subtree(job.data, piece, job.chunk_counter, job.cvs.data());
      lock.lock();
      job.done = true;
      job_done.notify_all();
    }
  }

  // Joins every job up to `ticket` (a count of jobs since the start) into the hasher.
  void join_through(std::uint64_t ticket) {
    std::unique_lock lock(mutex);
    while (first_job < ticket) {
      job_done.wait(lock, [&] { return jobs.front().done; });
      const auto cvs = jobs.front().cvs;
      jobs.pop_front();
      ++first_job;
      vumo_blake3_join_subtree(&hasher, cvs.data(), piece);
    }
  }

  const std::size_t piece;
  blake3_hasher hasher;
  std::uint64_t position = 0;
  std::uint64_t submitted = 0;
  std::mutex mutex;
  std::condition_variable work_ready, job_done;
  std::deque<Job> jobs;
  std::uint64_t first_job = 0, next_job = 0;
  bool stopping = false;
  std::vector<std::jthread> workers;
};

ParallelBlake3::ParallelBlake3(unsigned workers, std::size_t piece)
    : state_(std::make_unique<State>(std::max<std::size_t>(std::bit_ceil(piece), 2 * BLAKE3_CHUNK_LEN))) {
  for (unsigned i = 0; i < workers; ++i) state_->workers.emplace_back([s = state_.get()] { s->work(); });
}

ParallelBlake3::~ParallelBlake3() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->work_ready.notify_all();
  state_->workers.clear();  // joins; the jobs left are hashed first and dropped
}

std::uint64_t ParallelBlake3::update(ByteView bytes) {
  State& s = *state_;
  while (!bytes.empty()) {
    const std::size_t into_piece = static_cast<std::size_t>(s.position % s.piece);
    if (!s.workers.empty() && into_piece == 0 && bytes.size() >= s.piece) {
      {
        std::lock_guard lock(s.mutex);
        s.jobs.push_back(State::Job{bytes.data(), s.position / BLAKE3_CHUNK_LEN});
      }
      s.work_ready.notify_one();
      ++s.submitted;
      s.position += s.piece;
      bytes = bytes.subspan(s.piece);
      continue;
    }
    // Bytes hashed here come after every piece given before them.
    s.join_through(s.submitted);
    const std::size_t n = std::min(bytes.size(), s.piece - into_piece);
    blake3_hasher_update(&s.hasher, bytes.data(), n);
    s.position += n;
    bytes = bytes.subspan(n);
  }
  return s.submitted;
}

void ParallelBlake3::wait(std::uint64_t ticket) { state_->join_through(std::min(ticket, state_->submitted)); }

Hash32 ParallelBlake3::finalize() {
  state_->join_through(state_->submitted);
  Hash32 out{};
  blake3_hasher_finalize(&state_->hasher, out.data(), out.size());
  return out;
}

namespace {

using SubtreeCvs = std::array<std::uint8_t, 2 * BLAKE3_OUT_LEN>;

void update_hasher(const std::uint8_t* bytes, std::size_t size, void* hasher) {
  blake3_hasher_update(static_cast<blake3_hasher*>(hasher), bytes, size);
}

struct Subtree {
  std::uint64_t chunk_counter = 0;
  SubtreeCvs cvs{};
};

void hash_subtree(const std::uint8_t* bytes, std::size_t size, void* subtree) {
  auto& s = *static_cast<Subtree*>(subtree);
  vumo_blake3_subtree(bytes, size, s.chunk_counter, s.cvs.data());
}

// A thread's piece, on a page boundary of its own. The system copies a read into it fastest
// there: into an address that the heap happened to give (16 bytes past a boundary, or sharing a
// page's offset with the cached page it copies from), a read of a cached file took up to four
// times as long on AMD processors.
struct FreePage {
  void operator()(std::uint8_t* p) const { ::operator delete[](p, std::align_val_t{4096}); }
};
using PieceBuffer = std::unique_ptr<std::uint8_t[], FreePage>;
PieceBuffer piece_buffer(std::size_t size) {
  return PieceBuffer(static_cast<std::uint8_t*>(::operator new[](size, std::align_val_t{4096})));
}

// The shared work of blake3_hash_inputs: inputs are opened in order, and the pieces of every
// open input are taken in order before the next input is opened.
class InputsHasher {
 public:
  InputsHasher(PieceInputs& inputs, std::size_t piece) : inputs_(inputs), piece_(piece), states_(inputs.count()) {}

  // Takes work until there is none left.
  void run() {
    const PieceBuffer buffer = piece_buffer(piece_);
    while (step(std::span(buffer.get(), piece_))) {
    }
  }
  // One piece or one opening; false once nothing is left to take or to wait for.
  bool step(std::span<std::uint8_t> buffer) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!active_.empty()) {
        const std::size_t i = active_.front();
        State& s = states_[i];
        const std::uint64_t p = s.next_piece++;
        if (s.next_piece == s.whole) active_.pop_front();
        lock.unlock();
        hash_piece(i, p, buffer);
        return true;
      }
      if (next_open_ < states_.size() && next_open_ <= stop_after_) {
        const std::size_t i = next_open_++;
        ++opening_;
        lock.unlock();
        open(i, buffer);
        lock.lock();
        --opening_;
        opened_.notify_all();
        return true;
      }
      // An input being opened may still bring pieces to share.
      if (opening_ == 0) return false;
      opened_.wait(lock);
    }
  }
  std::uint64_t pieces_waiting() {
    std::lock_guard lock(mutex_);
    std::uint64_t n = 0;
    for (const std::size_t i : active_) n += states_[i].whole - states_[i].next_piece;
    return n;
  }

 private:
  struct State {
    std::uint64_t size = 0, whole = 0;
    std::uint64_t next_piece = 0;  // under the hasher's mutex
    std::mutex mutex;              // guards what follows
    std::unique_ptr<blake3_hasher> hasher;  // while the input is being hashed in pieces
    std::uint64_t joined = 0, settled = 0;
    std::map<std::uint64_t, SubtreeCvs> waiting;  // hashed, not yet joined
    bool failed = false;
  };

  void open(std::size_t i, std::span<std::uint8_t> buffer) {
    const std::optional<std::uint64_t> size = inputs_.open(i);
    if (!size) return;
    State& s = states_[i];
    s.size = *size;
    s.whole = *size / piece_;
    if (s.whole < 2) {
      // Too small to share: hashed here whole, wide SIMD over its chunks all the same.
      blake3_hasher hasher;
      blake3_hasher_init(&hasher);
      bool ok = true;
      for (std::uint64_t at = 0; ok && at < s.size;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(small_read_, s.size - at));
        ok = read_and_use(i, at, n, buffer, update_hasher, &hasher);
        at += n;
      }
      done(i, ok ? &hasher : nullptr, buffer);
      return;
    }
    s.hasher = std::make_unique<blake3_hasher>();
    blake3_hasher_init(s.hasher.get());
    std::lock_guard lock(mutex_);
    active_.push_back(i);
  }

  void hash_piece(std::size_t i, std::uint64_t p, std::span<std::uint8_t> buffer) {
    State& s = states_[i];
    bool skip = false;
    {
      std::lock_guard lock(s.mutex);
      skip = s.failed;
    }
    Subtree subtree{p * piece_ / BLAKE3_CHUNK_LEN};
    const bool ok = skip || read_and_use(i, p * piece_, piece_, buffer, hash_subtree, &subtree);
    bool last = false, failed = false;
    {
      std::lock_guard lock(s.mutex);
      if (!ok) s.failed = true;
      if (!s.failed) {
        s.waiting.emplace(p, subtree.cvs);
        // Joined in order as soon as the pieces before are in.
        for (auto it = s.waiting.begin(); it != s.waiting.end() && it->first == s.joined; it = s.waiting.erase(it)) {
          vumo_blake3_join_subtree(s.hasher.get(), it->second.data(), piece_);
          ++s.joined;
        }
      }
      last = ++s.settled == s.whole;
      failed = s.failed;
    }
    if (!last) return;
    bool tail_ok = !failed;
    if (const auto tail = static_cast<std::size_t>(s.size - s.whole * piece_); tail_ok && tail != 0) {
      tail_ok = read_and_use(i, s.whole * piece_, tail, buffer, update_hasher, s.hasher.get());
    }
    done(i, tail_ok ? s.hasher.get() : nullptr, buffer);
    s.hasher.reset();
  }

  // Reads `size` bytes of input i at `offset` into the thread's buffer and runs `use` over them;
  // false when the input gave up.
  bool read_and_use(std::size_t i, std::uint64_t offset, std::size_t size, std::span<std::uint8_t> buffer,
                    void (*use)(const std::uint8_t*, std::size_t, void*), void* context) {
    if (size > buffer.size() || !inputs_.read(i, offset, buffer.first(size))) return false;
    use(buffer.data(), size, context);
    return true;
  }

  // `hasher` holds the whole input, or is null after a failed read.
  void done(std::size_t i, const blake3_hasher* hasher, std::span<std::uint8_t> buffer) {
    std::optional<Hash32> hash;
    if (hasher) {
      hash.emplace();
      blake3_hasher_finalize(hasher, hash->data(), hash->size());
    }
    if (!inputs_.finish(i, hash, buffer)) {
      std::lock_guard lock(mutex_);
      stop_after_ = std::min(stop_after_, i);
    }
  }

  PieceInputs& inputs_;
  const std::size_t piece_;
  // A small input is read in steps that stay in the core's own cache between the copy and the hash.
  const std::size_t small_read_ = std::min<std::size_t>(piece_, std::size_t{128} << 10);
  std::vector<State> states_;
  std::mutex mutex_;
  std::condition_variable opened_;
  std::deque<std::size_t> active_;  // open inputs with pieces not yet taken
  std::size_t next_open_ = 0;
  std::size_t stop_after_ = std::numeric_limits<std::size_t>::max();
  unsigned opening_ = 0;
};

}  // namespace

void blake3_hash_inputs(PieceInputs& inputs, unsigned threads, std::size_t piece) {
  piece = std::max<std::size_t>(std::bit_ceil(piece), 2 * BLAKE3_CHUNK_LEN);
  InputsHasher hasher(inputs, piece);
  std::uint64_t helpers = std::max(threads, 1u) - 1;
  const PieceBuffer buffer = piece_buffer(piece);
  if (inputs.count() <= 1) {
    // One input: its size says how many threads it is worth.
    if (!hasher.step(std::span(buffer.get(), piece))) return;
    helpers = std::min(helpers, hasher.pieces_waiting());
  }
  // Dropped before the hasher they share, each waiting for its job, whatever ends this call.
  std::vector<HelperJob> helping;
  helping.reserve(static_cast<std::size_t>(helpers));
  for (std::uint64_t t = 0; t < helpers; ++t) helping.push_back(run_on_helper([&hasher]() noexcept { hasher.run(); }));
  while (hasher.step(std::span(buffer.get(), piece))) {
  }
}

std::optional<Hash32> blake3_read_in_pieces(std::uint64_t size, unsigned threads, std::size_t piece,
                                            const PieceRead& read) {
  class One final : public PieceInputs {
   public:
    One(std::uint64_t size, const PieceRead& read) : size_(size), read_(read) {}
    std::size_t count() const override { return 1; }
    std::optional<std::uint64_t> open(std::size_t) override { return size_; }
    bool read(std::size_t, std::uint64_t offset, std::span<std::uint8_t> out) override { return read_(offset, out); }
    bool finish(std::size_t, std::optional<Hash32> hash, std::span<std::uint8_t>) override {
      result = hash;
      return true;
    }
    std::optional<Hash32> result;

   private:
    std::uint64_t size_;
    const PieceRead& read_;
  } one(size, read);
  blake3_hash_inputs(one, threads, piece);
  return one.result;
}

unsigned ParallelBlake3::workers_for_machine(unsigned most) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(cores, 1u, std::max(1u, most));
}

}  // namespace vumo::core
