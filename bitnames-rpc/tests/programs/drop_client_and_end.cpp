// Makes a node client, drops it at once and ends the program, as a short command does. Prints
// "loaded" when libcurl's start, which the client began on a thread of its own, had ended by
// the time the client was gone, and "loading" when it was still going on.
//   drop_client_and_end <url>
// libcurl's start registers exit handlers of its own (OpenSSL's clean-up); a program that ended
// while it was still going on ran them under it and crashed.

#include <cstdio>
#include <cstring>

#include "vumo/rpc/curl_library.hpp"
#include "client_of_url.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: drop_client_and_end <url>\n");
    return 2;
  }
  if (!vumo::rpc::testing::client_of_url(argv[1])) return 2;  // made and dropped at once
  // Until the load has ended, every entry point is the failing one, whose text says so.
  const char* said = vumo::rpc::curl().easy_strerror(CURLE_OK);
  std::fputs(std::strcmp(said, "the HTTP client cannot be started") == 0 ? "loading" : "loaded", stdout);
  return 0;
}
