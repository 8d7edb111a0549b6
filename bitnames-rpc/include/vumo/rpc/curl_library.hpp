#pragma once
// libcurl, opened the first time an HTTP exchange needs it. Linked at start, it and what it
// depends on (TLS, Kerberos, LDAP, SSH…) were most of the time a short run of a program took;
// opened on demand, a command that never talks to a node or a server does not pay for it, and
// preload_curl() lets one that will open it while it does its other work.

#include <curl/curl.h>

#include <string>

namespace vumo::rpc {

// The entry points this program uses, under libcurl's own names without the "curl_" prefix.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
};

// Opens libcurl and sets up its global state, once; later calls wait for that first one. False
// when it could not be opened (curl_load_error() says why); curl() then answers every call with a
// failure (no handle, no list, CURLE_FAILED_INIT), so no exchange starts.
bool curl_loaded();
const std::string& curl_load_error();

// The entry points: libcurl's once curl_loaded() is true, the failing ones before and otherwise.
const CurlLibrary& curl();

// Starts curl_loaded() on a thread of its own and returns at once.
void preload_curl();

// Waits for a start that preload_curl() began to end; at once when none began. libcurl's start
// registers exit handlers of its own (OpenSSL's clean-up), which a program ending meanwhile
// would run under it. An RpcClient calls it when it goes, so a program is past the start by the
// time its clients are gone.
void end_curl_load();

}  // namespace vumo::rpc
