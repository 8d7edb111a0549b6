// Whole-process timings of the workbench's file commands against the tools people use instead:
//   file_sign and file_verify of a 255 MiB file against `b3sum FILE` (memory-mapped, every core);
//   checksums_create over 1 GiB in 64 files and in 4,096 files against `b3sum` with its default
//   threads and `b3sum --no-mmap` over the same files, and checksums_verify of those lists
//   against `b3sum --check`;
//   file_encrypt / file_decrypt of a 255 MiB file against `age` with an X25519 recipient, writing
//   to the same disk (age does not flush; both are also set against age plus fdatasync, and
//   against a plain copy of the same bytes with its flush, and against the disk's own durable
//   write of 255 MiB from memory, the floor for any durable writer);
//   file_sign of a one-byte file, the command's cost whatever the file, beside b3sum's run.
// Each run starts vumo-headless for one call (with the fake node on loopback), as each b3sum
// and age run starts a process; all files sit in the page cache. Rounds are interleaved and the
// ratios come from medians of at least five repetitions. The peak resident memory of every
// process is printed beside the ratios.
// Goals: file_sign, file_verify >= 1.0x b3sum; checksums_create, checksums_verify >= 1.0x b3sum
// (64 files) and >= 3x (4,096 files); file_encrypt >= 1.0x age, file_decrypt >= 1.5x age; every
// vumo-headless peak <= 32 MiB.
// Run: build/bench/bench_workbench_commands
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fake_node_process.hpp"
#include "ratio_reporter.hpp"
#include "test_support.hpp"
#include "vumo/core/aead.hpp"
#include "vumo/core/files.hpp"
#include "vumo/core/json.hpp"
#include "vumo/rpc/methods.hpp"
#include "vumo/rpc/transport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vumo;

constexpr std::uint64_t kEncryptSize = 255ull << 20;

void write_random(const fs::path& p, std::uint64_t size) {
  std::error_code ec;
  if (fs::file_size(p, ec) == size) return;
  const core::Bytes block = core::random_bytes(1 << 20);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  for (std::uint64_t done = 0; done < size; done += block.size())
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// What one process used: its peak resident memory and its processor time (user and system).
struct ProcessUsage {
  long peak_kib = 0;
  double cpu_ms = 0;
};

// The largest peak resident memory of each benchmark's processes, in KiB, and the processor
// time of each of them: on a busy machine the time a process spent on the processors changes
// less than the time it took, so the two sides' work can be set side by side as well.
std::map<std::string, long>& peaks() {
  static std::map<std::string, long> p;
  return p;
}
std::map<std::string, std::vector<double>>& cpu_times() {
  static std::map<std::string, std::vector<double>> c;
  return c;
}
void note_usage(const std::string& name, const ProcessUsage& usage) {
  long& peak = peaks()[name];
  peak = std::max(peak, usage.peak_kib);
  cpu_times()[name].push_back(usage.cpu_ms);
}
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs a program in `dir` with its input from `input` (none when empty) and its output into
// `output` (thrown away when null); empty when it exited with 0, otherwise what went wrong. No
// shell: each name is an argument of its own, however many there are. `usage` gets what the
// process used.
std::string run_in(const fs::path& dir, const std::vector<std::string>& argv, ProcessUsage* usage = nullptr,
                   const fs::path& input = {}, std::string* output = nullptr,
                   const std::vector<std::string>& env = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipe_fds[2] = {-1, -1};
  if (output && pipe(pipe_fds) != 0) return fmt::format("pipe: {}", std::strerror(errno));
  const pid_t pid = fork();
  if (pid < 0) return fmt::format("fork: {}", std::strerror(errno));
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    const int in = input.empty() ? null : open(input.c_str(), O_RDONLY);
    const int out = output ? pipe_fds[1] : null;
    if (null < 0 || in < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
        dup2(null, STDERR_FILENO) < 0 || chdir(dir.c_str()) != 0)
      _exit(126);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    execvp(args[0], args.data());
    _exit(127);
  }
  if (output) {
    close(pipe_fds[1]);
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      output->append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
  }
  int status = 0;
  struct rusage used{};
  while (wait4(pid, &status, 0, &used) < 0)
    if (errno != EINTR) return fmt::format("wait4: {}", std::strerror(errno));
  if (usage) {
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    *usage = ProcessUsage{used.ru_maxrss, ms(used.ru_utime) + ms(used.ru_stime)};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return fmt::format("{} could not be started (is it installed?)", argv[0]);
  if (WIFEXITED(status)) return fmt::format("{} exited with {}", argv[0], WEXITSTATUS(status));
  return fmt::format("{} was ended by signal {}", argv[0], WTERMSIG(status));
}

// A set of files of the same size in one folder: the peer tool is started in the folder with
// the bare names, so its argument list stays a few bytes a file wherever the folder is.
struct FileSet {
  std::string label;  // the number of files
  fs::path dir;
  std::vector<std::string> names;
  std::vector<fs::path> paths;
};

// Everything the timings share: the files, the fake node, a VUMO_DIR pointing at it, age's key.
struct Setup {
  fs::path dir = fs::temp_directory_path() / "vumo-bench-workbench";
  // 1 GiB in 64 files and in 4,096 files.
  FileSet list_64, list_4096;
  std::uint64_t list_bytes = 1ull << 30;
  fs::path big = dir / "big.bin";
  std::unique_ptr<test::FakeNodeProcess> fake;
  std::unique_ptr<test::TempDir> vumo;
  std::string age_recipient;

  std::string age_encrypt_command() const {
    return fmt::format("age -r {} -o {} {}", age_recipient, quoted(dir / "big.bin.age"), quoted(big));
  }

  Setup() {
    fs::create_directories(dir);
    for (auto [count, list] : {std::pair{64, &list_64}, std::pair{4096, &list_4096}}) {
      list->label = std::to_string(count);
      list->dir = dir / fmt::format("files-{}", count);
      fs::create_directories(list->dir);
      for (int i = 0; i < count; ++i) {
        list->names.push_back(fmt::format("{:04}", i));
        list->paths.push_back(list->dir / list->names.back());
        write_random(list->paths.back(), list_bytes / static_cast<std::uint64_t>(count));
      }
      // The list both sides check, made by b3sum.
      std::vector<std::string> argv{"sh", "-c", "b3sum \"$@\" > checksums.b3sums", "b3sum"};
      argv.insert(argv.end(), list->names.begin(), list->names.end());
      if (const std::string failed = run_in(list->dir, argv); !failed.empty())
        std::fprintf(stderr, "b3sum list: %s\n", failed.c_str());
    }
    write_random(big, kEncryptSize);

    fake = std::make_unique<test::FakeNodeProcess>(BITNAMES_FAKE_PATH);
    auto client = rpc::build_rpc_client(rpc::rpc_endpoint(fake->url("/w")).value()).value();
    const std::string ek = rpc::get_new_encryption_key(*client).value();
    const std::string vk = rpc::get_new_verifying_key(*client).value();
    (void)rpc::call_value(
        *client, "fake_name",
        core::Value{{"name", "alice"}, {"record", {{"encryption_pubkey", ek}, {"signing_pubkey", vk}}}, {"path", "/w"}});
    vumo = std::make_unique<test::TempDir>();
    fs::create_directories(vumo->path() / "config");
    std::ofstream(vumo->path() / "config" / "settings.json") << core::Value{{"node", {{"url", fake->url("/w")}}}}.dump();

    const fs::path key = dir / "age-key.txt";
    fs::remove(key);
    run("age-keygen -o " + quoted(key) + " 2>/dev/null");

    std::ifstream in(key);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("# public key: ")) age_recipient = line.substr(14);
    // What age -d opens: made afresh, as a container left by an earlier run is for an earlier key.
    run(age_encrypt_command());
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// One vumo-headless process for one call; true when it answered ok.
// `bench` names the benchmark whose peak memory it counts to (none when empty).
bool headless(const std::string& bench, const std::string& cmd, const core::Value& args) {
  // The request goes through a file: a list of 4,096 paths is longer than one argument may be.
  const fs::path request = setup().dir / "request.json";
  std::ofstream(request, std::ios::trunc) << core::Value{{"id", 1}, {"cmd", cmd}, {"args", args}}.dump() << "\n";
  std::string answer;
  ProcessUsage usage;
  const std::string failed =
      run_in(setup().dir, {VUMO_HEADLESS_BIN}, &usage, request, &answer,
             {"VUMO_DIR=" + setup().vumo->path().string(), "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"});
  if (!bench.empty()) note_usage(bench, usage);
  // Events may come first; the answer is the line with the call's id.
  const bool ok = answer.starts_with(R"({"id":1,"ok":)") || answer.find("\n{\"id\":1,\"ok\":") != std::string::npos;
  return failed.empty() && ok;
}

// One vumo-headless call per iteration, over `bytes` bytes.
void time_headless(benchmark::State& state, const std::string& bench, const std::string& cmd, const core::Value& args,
                   std::uint64_t bytes) {
  for (auto _ : state)
    if (!headless(bench, cmd, args)) {
      state.SkipWithError((cmd + " failed").c_str());
      break;
    }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The peer tool in `dir`, one process per iteration, over `bytes` bytes.
void time_tool(benchmark::State& state, const std::string& bench, const fs::path& dir,
               const std::vector<std::string>& argv, std::uint64_t bytes) {
  for (auto _ : state) {
    ProcessUsage usage;
    if (const std::string failed = run_in(dir, argv, &usage); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
    note_usage(bench, usage);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void b3sum_over(benchmark::State& state, const FileSet* files, const char* options) {
  std::vector<std::string> argv{"b3sum"};
  if (*options) argv.emplace_back(options);
  argv.insert(argv.end(), files->names.begin(), files->names.end());
  time_tool(state, fmt::format("b3sum{}/{}", *options ? "_no_mmap" : "", files->label), files->dir, argv,
            setup().list_bytes);
}

// The list that b3sum made of the set, beside the files, checked by b3sum itself.
void b3sum_check_over(benchmark::State& state, const FileSet* files) {
  time_tool(state, "b3sum_check/" + files->label, files->dir, {"b3sum", "--check", "checksums.b3sums"},
            setup().list_bytes);
}

void checksums_verify_over(benchmark::State& state, const FileSet* files) {
  time_headless(state, "checksums_verify/" + files->label, "checksums_verify",
                {{"path", (files->dir / "checksums.b3sums").string()}}, setup().list_bytes);
}

void BM_b3sum_file(benchmark::State& state) {
  time_tool(state, "BM_b3sum_file", setup().dir, {"b3sum", setup().big.filename().string()}, kEncryptSize);
}

void BM_headless_file_sign(benchmark::State& state) {
  time_headless(state, "BM_headless_file_sign", "file_sign", {{"signer", "alice"}, {"path", setup().big.string()}},
                kEncryptSize);
}

void BM_headless_file_verify(benchmark::State& state) {
  // The signature made by the first file_sign: signing again only replaces it with its equal.
  if (!fs::exists(setup().big.string() + ".bnsig") &&
      !headless({}, "file_sign", {{"signer", "alice"}, {"path", setup().big.string()}})) {
    state.SkipWithError("file_sign failed");
    return;
  }
  time_headless(state, "BM_headless_file_verify", "file_verify", {{"path", setup().big.string()}}, kEncryptSize);
}

// file_sign of a one-byte file: what the command costs whatever the file's size (the process's
// start, the node's two calls, the durable signature file and the end). When it alone takes as
// long as b3sum's whole run over the large file, no hashing speed can bring file_sign level.
void BM_headless_file_sign_one_byte(benchmark::State& state) {
  const fs::path one = setup().dir / "one-byte.bin";
  if (!fs::exists(one)) std::ofstream(one, std::ios::binary) << 'x';
  time_headless(state, "BM_headless_file_sign_one_byte", "file_sign", {{"signer", "alice"}, {"path", one.string()}},
                1);
}

void checksums_create_over(benchmark::State& state, const FileSet* files) {
  core::Value paths = core::Value::array();
  for (const auto& f : files->paths) paths.push_back(f.string());
  time_headless(state, "checksums_create/" + files->label, "checksums_create",
                {{"paths", paths}, {"outputPath", (setup().dir / "list.b3sums").string()}}, setup().list_bytes);
}

void age_encrypt(benchmark::State& state, bool flush) {
  std::string command = setup().age_encrypt_command();
  if (flush) command += " && sync --data " + quoted(setup().dir / "big.bin.age");
  for (auto _ : state)
    if (!run(command)) {
      state.SkipWithError("age failed (is it installed?)");
      break;
    }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEncryptSize));
}

void BM_age_encrypt(benchmark::State& state) { age_encrypt(state, false); }
void BM_age_encrypt_fdatasync(benchmark::State& state) { age_encrypt(state, true); }

// What any writer that keeps its output on disk pays for 255 MiB here: a plain copy and its
// flush. Our commands cannot be faster than this, whatever the cipher does.
void BM_durable_copy(benchmark::State& state) {
  const std::string command = fmt::format("dd if={} of={} bs=1M conv=fdatasync status=none", quoted(setup().big),
                                          quoted(setup().dir / "big.copy"));
  for (auto _ : state)
    if (!run(command)) {
      state.SkipWithError("dd failed");
      break;
    }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEncryptSize));
}

// The disk's own floor for keeping 255 MiB: bytes already in memory written in 8 MiB steps,
// each sent towards the disk at once, a second descriptor flushed on a thread of its own after
// every 16 MiB while the writing goes on (on a disk that caches writes, as a virtual machine's
// does, that is faster than one flush of everything at the end), then fdatasync; no reading,
// no cipher, no process. A durable file_decrypt cannot do much better, and age -d, which keeps
// nothing, sets its ratio's ceiling: age -d's time over this one.
void BM_durable_write_floor(benchmark::State& state) {
  constexpr std::size_t kStep = std::size_t{8} << 20;
  constexpr std::uint64_t kFlushEvery = std::uint64_t{16} << 20;
  std::vector<char> bytes(kStep);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  const fs::path out = setup().dir / "floor.bin";
  for (auto _ : state) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int again = fd >= 0 ? ::open(out.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    std::mutex mutex;
    std::condition_variable wake;
    bool wanted = false, done = false;
    std::thread flusher([&] {
      std::unique_lock lock(mutex);
      for (;;) {
        wake.wait(lock, [&] { return wanted || done; });
        if (done) return;
        wanted = false;
        lock.unlock();
        ::fdatasync(again);
        lock.lock();
      }
    });
    bool ok = fd >= 0 && again >= 0;
    for (std::uint64_t at = 0; ok && at < kEncryptSize; at += kStep) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, kEncryptSize - at));
      ok = ::write(fd, bytes.data(), n) == static_cast<ssize_t>(n);
      ::sync_file_range(fd, static_cast<off_t>(at), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
      if ((at + n) % kFlushEvery == 0) {
        std::lock_guard lock(mutex);
        wanted = true;
        wake.notify_one();
      }
    }
    {
      std::lock_guard lock(mutex);
      done = true;
      wake.notify_one();
    }
    flusher.join();
    ok = ok && ::fdatasync(fd) == 0;
    for (const int f : {fd, again})
      if (f >= 0) ::close(f);
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("the durable write failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEncryptSize));
}

void age_decrypt(benchmark::State& state, bool flush) {
  const fs::path out = setup().dir / "big.from-age";
  std::string command = fmt::format("age -d -i {} -o {} {}", quoted(setup().dir / "age-key.txt"), quoted(out),
                                    quoted(setup().dir / "big.bin.age"));
  if (flush) command += " && sync --data " + quoted(out);
  for (auto _ : state) {
    if (!run(command)) {
      state.SkipWithError("age -d failed");
      break;
    }
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEncryptSize));
}

void BM_age_decrypt(benchmark::State& state) { age_decrypt(state, false); }
void BM_age_decrypt_fdatasync(benchmark::State& state) { age_decrypt(state, true); }

void BM_headless_file_encrypt(benchmark::State& state) {
  time_headless(state, "BM_headless_file_encrypt", "file_encrypt",
                {{"recipient", "alice"}, {"path", setup().big.string()}}, kEncryptSize);
}

void BM_headless_file_decrypt(benchmark::State& state) {
  const fs::path container = setup().dir / "big.bin.bnenc";
  const fs::path out_dir = setup().dir / "decrypted";
  fs::create_directories(out_dir);
  if (!fs::exists(container) && !headless({}, "file_encrypt", {{"recipient", "alice"}, {"path", setup().big.string()}})) {
    state.SkipWithError("file_encrypt failed");
    return;
  }
  const core::Value args{{"path", container.string()}, {"outputDir", out_dir.string()}};
  for (auto _ : state) {
    if (!headless("BM_headless_file_decrypt", "file_decrypt", args)) {
      state.SkipWithError("file_decrypt failed");
      break;
    }
    state.PauseTiming();
    fs::remove(out_dir / "big.bin");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEncryptSize));
}

// Each benchmark is one process start per iteration; five repetitions give the medians.
void whole_process(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(5);
}
BENCHMARK(BM_b3sum_file)->Apply(whole_process);
BENCHMARK(BM_headless_file_sign)->Apply(whole_process);
BENCHMARK(BM_headless_file_verify)->Apply(whole_process);
BENCHMARK(BM_headless_file_sign_one_byte)->Apply(whole_process);
BENCHMARK(BM_age_encrypt)->Apply(whole_process);
BENCHMARK(BM_age_encrypt_fdatasync)->Apply(whole_process);
BENCHMARK(BM_durable_copy)->Apply(whole_process);
BENCHMARK(BM_headless_file_encrypt)->Apply(whole_process);
BENCHMARK(BM_age_decrypt)->Apply(whole_process);
BENCHMARK(BM_age_decrypt_fdatasync)->Apply(whole_process);
BENCHMARK(BM_headless_file_decrypt)->Apply(whole_process);
BENCHMARK(BM_durable_write_floor)->Apply(whole_process);

void register_checksums() {
  for (auto [name, files] : {std::pair{"64", &setup().list_64}, std::pair{"4096", &setup().list_4096}}) {
    benchmark::RegisterBenchmark(fmt::format("b3sum/{}", name).c_str(), b3sum_over, files, "")->Apply(whole_process);
    benchmark::RegisterBenchmark(fmt::format("b3sum_no_mmap/{}", name).c_str(), b3sum_over, files, "--no-mmap")
        ->Apply(whole_process);
    benchmark::RegisterBenchmark(fmt::format("checksums_create/{}", name).c_str(), checksums_create_over, files)
        ->Apply(whole_process);
    benchmark::RegisterBenchmark(fmt::format("b3sum_check/{}", name).c_str(), b3sum_check_over, files)
        ->Apply(whole_process);
    benchmark::RegisterBenchmark(fmt::format("checksums_verify/{}", name).c_str(), checksums_verify_over, files)
        ->Apply(whole_process);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!vumo::bench::initialize_interleaved(argc, argv)) return 1;
  setup();  // files, node and keys are made before any timing
  register_checksums();
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  bool under = false;
  bool failed = false;
  // Speed ratios: the same bytes each, so the inverse ratio of the median times. A side that
  // failed in any round leaves no ratio and fails the whole run rather than shortening the list.
  const auto report = [&](const std::string& what, const std::string& theirs, const std::string& ours, double goal) {
    if (!reporter.ran(theirs) || !reporter.ran(ours)) return;  // left out by a filter
    bool broken = false;
    for (const auto& name : {theirs, ours})
      if (const auto e = reporter.errors.find(name); e != reporter.errors.end()) {
        std::fprintf(stderr, "FAILED: %s: %s failed: %s\n", what.c_str(), name.c_str(), e->second.c_str());
        broken = true;
      }
    const auto t = reporter.median(theirs);
    const auto o = reporter.median(ours);
    if (broken || !t || !o || *o <= 0) {
      failed = true;
      return;
    }
    const double ratio = *t / *o;
    const bool short_of = goal > 0 && ratio < goal;
    under = under || short_of;
    if (goal > 0)
      std::printf("%s = %.3f (goal >= %.2f)%s\n", what.c_str(), ratio, goal, short_of ? "  UNDER" : "");
    else
      std::printf("%s = %.3f\n", what.c_str(), ratio);
  };
  report("file_sign speed / b3sum FILE", "BM_b3sum_file", "BM_headless_file_sign", 1.0);
  report("file_verify speed / b3sum FILE", "BM_b3sum_file", "BM_headless_file_verify", 1.0);
  // Not speeds over the same bytes: the time b3sum takes over the large file against what
  // file_sign takes over one byte. Below 1, file_sign cannot reach b3sum however fast it hashes.
  report("b3sum FILE time / file_sign of one byte (file_sign's ceiling)", "BM_b3sum_file",
         "BM_headless_file_sign_one_byte", 0);
  report("file_encrypt speed / age -r (X25519)", "BM_age_encrypt", "BM_headless_file_encrypt", 1.0);
  report("file_encrypt speed / age -r + fdatasync", "BM_age_encrypt_fdatasync", "BM_headless_file_encrypt", 0);
  report("file_encrypt speed / durable copy (dd conv=fdatasync)", "BM_durable_copy", "BM_headless_file_encrypt", 0);
  report("file_decrypt speed / age -d (X25519)", "BM_age_decrypt", "BM_headless_file_decrypt", 1.5);
  report("file_decrypt speed / age -d + fdatasync", "BM_age_decrypt_fdatasync", "BM_headless_file_decrypt", 0);
  report("file_decrypt speed / durable copy (dd conv=fdatasync)", "BM_durable_copy", "BM_headless_file_decrypt", 0);
  report("file_decrypt speed / the disk's durable write of its bytes from memory", "BM_durable_write_floor",
         "BM_headless_file_decrypt", 0);
  report("age -d speed / the disk's durable write (a durable file_decrypt's ceiling against age -d)",
         "BM_durable_write_floor", "BM_age_decrypt", 0);
  for (const std::string n : {"64", "4096"}) {
    report("checksums_create speed / b3sum (" + n + " files)", "b3sum/" + n, "checksums_create/" + n,
           n == "64" ? 1.0 : 3.0);
    report("checksums_create speed / b3sum --no-mmap (" + n + " files)", "b3sum_no_mmap/" + n, "checksums_create/" + n, 0);
    report("checksums_verify speed / b3sum --check (" + n + " files)", "b3sum_check/" + n, "checksums_verify/" + n,
           n == "64" ? 1.0 : 3.0);
  }
  // Peak resident memory of every process run; ours within 32 MiB.
  for (const auto& [name, kib] : peaks()) {
    const bool ours = name.find("headless") != std::string::npos || name.starts_with("checksums_");
    const bool over = ours && kib > 32 * 1024;
    under = under || over;
    std::printf("peak memory %s = %.1f MiB%s; processor time a run (median) = %.1f ms\n", name.c_str(),
                static_cast<double>(kib) / 1024, over ? "  OVER 32 MiB" : "", median_of(cpu_times()[name]));
  }
  if (failed) return 1;
  return under ? 2 : 0;
}
