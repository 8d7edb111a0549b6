#include "vumo/core/blake3.hpp"

#include <blake3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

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

std::optional<Hash32> blake3_read_in_pieces(std::uint64_t size, unsigned threads, std::size_t piece,
                                            const PieceRead& read) {
  piece = std::max<std::size_t>(std::bit_ceil(piece), 2 * BLAKE3_CHUNK_LEN);
  using Cvs = std::array<std::uint8_t, 2 * BLAKE3_OUT_LEN>;
  const std::uint64_t whole = size / piece;
  std::vector<Cvs> cvs(static_cast<std::size_t>(whole));
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  const auto run = [&] {
    std::vector<std::uint8_t> buffer(piece);
    for (;;) {
      const std::uint64_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= whole || failed.load(std::memory_order_relaxed)) return;
      if (!read(i * piece, buffer)) {
        failed = true;
        return;
      }
      vumo_blake3_subtree(buffer.data(), piece, i * piece / BLAKE3_CHUNK_LEN, cvs[static_cast<std::size_t>(i)].data());
    }
  };
  {
    const auto helpers = static_cast<unsigned>(std::min<std::uint64_t>(std::max(threads, 1u) - 1, whole));
    std::vector<std::jthread> workers;
    workers.reserve(helpers);
    for (unsigned t = 0; t < helpers; ++t) workers.emplace_back(run);
    run();
  }
  if (failed) return std::nullopt;

  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (const Cvs& c : cvs) vumo_blake3_join_subtree(&hasher, c.data(), piece);
  if (const auto tail = static_cast<std::size_t>(size - whole * piece); tail != 0) {
    std::vector<std::uint8_t> buffer(tail);
    if (!read(whole * piece, buffer)) return std::nullopt;
    blake3_hasher_update(&hasher, buffer.data(), buffer.size());
  }
  Hash32 out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

unsigned ParallelBlake3::workers_for_machine(unsigned most) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(cores, 1u, std::max(1u, most));
}

}  // namespace vumo::core
