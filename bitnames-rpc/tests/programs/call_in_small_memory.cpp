// Makes one node call in a process whose address space may grow by only so many bytes, and
// prints what came of it: "answered", or the call's error text.
//   call_in_small_memory <url> <method> <bytes>
// A process of its own starts with no free room left in its heap by other work, so the bound
// holds for the call alone.

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "vumo/core/json.hpp"
#include "vumo/rpc/curl_library.hpp"
#include "vumo/rpc/transport.hpp"
#include "client_of_url.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: call_in_small_memory <url> <method> <bytes>\n");
    return 2;
  }
  // One heap: a failed allocation is otherwise tried again in another thread's arena, whose
  // reserved room the bound counted as used.
  mallopt(M_ARENA_MAX, 1);
  // libcurl is opened here, before the bound, which is for the call's own memory.
  if (!vumo::rpc::curl_loaded()) {
    std::fprintf(stderr, "%s\n", vumo::rpc::curl_load_error().c_str());
    return 2;
  }
  const vumo::rpc::RpcClientRef client = vumo::rpc::testing::client_of_url(argv[1]);
  if (!client) return 2;
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + std::stoul(argv[3]);
  if (setrlimit(RLIMIT_AS, &limit) != 0) {
    std::perror("setrlimit");
    return 2;
  }
  auto r = vumo::rpc::call_value(*client, argv[2], vumo::core::Value::array());
  const std::string said = r ? std::string("answered") : r.error().display();
  std::fputs(said.c_str(), stdout);
  return 0;
}
