#include "vumo/rpc/curl_library.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <thread>

#include "vumo/core/log.hpp"

namespace vumo::rpc {
namespace {

constexpr const char* kLibraryName = VUMO_CURL_SONAME;

// What answers while libcurl is not open: nothing starts, and the callers' checks for a missing
// handle or a failed code report it.
CURLcode no_global_init(long) { return CURLE_FAILED_INIT; }
// A null handle is what callers test for, so an exchange stops here before any option is set.
CURL* no_easy_init() { return nullptr; }
CURLcode no_easy_setopt(CURL*, CURLoption, ...) { return CURLE_FAILED_INIT; }
CURLcode no_easy_getinfo(CURL*, CURLINFO, ...) { return CURLE_FAILED_INIT; }
CURLcode no_easy_perform(CURL*) { return CURLE_FAILED_INIT; }
void no_easy_reset(CURL*) {}
void no_easy_cleanup(CURL*) {}
const char* no_easy_strerror(CURLcode) { return "the HTTP client cannot be started"; }
curl_slist* no_slist_append(curl_slist*, const char*) { return nullptr; }
void no_slist_free_all(curl_slist*) {}
CURLM* no_multi_init() { return nullptr; }
CURLMcode no_multi_setopt(CURLM*, CURLMoption, ...) { return CURLM_BAD_HANDLE; }
// Serves for both adding and removing a handle, as the two have the same signature.
CURLMcode no_multi_handle(CURLM*, CURL*) { return CURLM_BAD_HANDLE; }
CURLMcode no_multi_perform(CURLM*, int*) { return CURLM_BAD_HANDLE; }
CURLMcode no_multi_poll(CURLM*, curl_waitfd[], unsigned int, int, int*) { return CURLM_BAD_HANDLE; }
CURLMsg* no_multi_info_read(CURLM*, int*) { return nullptr; }
CURLMcode no_multi_cleanup(CURLM*) { return CURLM_BAD_HANDLE; }

// Filled by position, so the order must follow the members of CurlLibrary. Entries of the same
// type, such as reset and cleanup, could be swapped without a compile error.
constexpr CurlLibrary kNoLibrary{no_global_init,  no_easy_init,      no_easy_setopt,   no_easy_getinfo,
                                 no_easy_perform, no_easy_reset,     no_easy_cleanup,  no_easy_strerror,
                                 no_slist_append, no_slist_free_all, no_multi_init,    no_multi_setopt,
                                 no_multi_handle, no_multi_handle,   no_multi_perform, no_multi_poll,
                                 no_multi_info_read, no_multi_cleanup};

CurlLibrary g_library = kNoLibrary;
std::atomic<const CurlLibrary*> g_current{&kNoLibrary};
std::string g_error;
std::once_flag g_once;
bool g_loaded = false;
// Tells end_curl_load whether a load was ever asked for.
std::atomic<bool> g_started{false};

// Stores the symbol in the slot, or records its name in g_error and leaves the slot alone.
template <typename Fn>
bool find(void* handle, const char* name, Fn& out) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    g_error = std::string("libcurl has no ") + name;
    return false;
  }
  out = reinterpret_cast<Fn>(symbol);
  return true;
}

void load() {
  // Kept open for the rest of the process: handles and global state live in it.
  void* handle = ::dlopen(kLibraryName, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    g_error = std::string("cannot open ") + kLibraryName + ": " + (why ? why : "unknown error");
    core::log_error("bitnames_rpc::transport", "the HTTP client cannot be started", {{"err", g_error}});
    return;
  }
  CurlLibrary lib{};
  // The chain stops at the first missing symbol, so g_error names that one.
  const bool all = find(handle, "curl_global_init", lib.global_init) && find(handle, "curl_easy_init", lib.easy_init) &&
                   find(handle, "curl_easy_setopt", lib.easy_setopt) &&
                   find(handle, "curl_easy_getinfo", lib.easy_getinfo) &&
                   find(handle, "curl_easy_perform", lib.easy_perform) &&
                   find(handle, "curl_easy_reset", lib.easy_reset) &&
                   find(handle, "curl_easy_cleanup", lib.easy_cleanup) &&
                   find(handle, "curl_easy_strerror", lib.easy_strerror) &&
                   find(handle, "curl_slist_append", lib.slist_append) &&
                   find(handle, "curl_slist_free_all", lib.slist_free_all) &&
                   find(handle, "curl_multi_init", lib.multi_init) &&
                   find(handle, "curl_multi_setopt", lib.multi_setopt) &&
                   find(handle, "curl_multi_add_handle", lib.multi_add_handle) &&
                   find(handle, "curl_multi_remove_handle", lib.multi_remove_handle) &&
                   find(handle, "curl_multi_perform", lib.multi_perform) &&
                   find(handle, "curl_multi_poll", lib.multi_poll) &&
                   find(handle, "curl_multi_info_read", lib.multi_info_read) &&
                   find(handle, "curl_multi_cleanup", lib.multi_cleanup);
  if (!all) {
    core::log_error("bitnames_rpc::transport", "the HTTP client cannot be started", {{"err", g_error}});
    return;
  }
  if (const CURLcode code = lib.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    g_error = std::string("libcurl did not start: ") + lib.easy_strerror(code);
    core::log_error("bitnames_rpc::transport", "the HTTP client cannot be started", {{"err", g_error}});
    return;
  }
  g_library = lib;
  g_loaded = true;
  // Published last with release order, so a thread that sees the new pointer through curl() also
  // sees the filled table.
  g_current.store(&g_library, std::memory_order_release);
}

}  // namespace

bool curl_loaded() {
  g_started.store(true, std::memory_order_release);
  // Threads arriving during the load wait here, and its writes to g_loaded and g_error are visible
  // once this returns.
  std::call_once(g_once, load);
  return g_loaded;
}

const std::string& curl_load_error() {
  // Forces the load first, so the text is final when returned; it is empty after a successful
  // load.
  curl_loaded();
  return g_error;
}

const CurlLibrary& curl() { return *g_current.load(std::memory_order_acquire); }

void preload_curl() {
  // Set before the thread exists, so end_curl_load waits even if the thread has not yet run.
  g_started.store(true, std::memory_order_release);
  // Joined when the program ends. That alone is too late: the exit handlers libcurl's start
  // registers (OpenSSL's clean-up) run before this thread's join, so end_curl_load() is what
  // keeps a program from ending under the start.
  static std::jthread loader([] { curl_loaded(); });
}

void end_curl_load() {
  // Waits for a load under way, or performs one that was announced but not begun; without an
  // earlier request it does nothing.
  if (g_started.load(std::memory_order_acquire)) curl_loaded();
}

}  // namespace vumo::rpc
