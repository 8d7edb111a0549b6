# Third-party libraries, found once for every target.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
find_package(OpenSSL 3.0 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(benchmark REQUIRED)
find_package(spdlog REQUIRED)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
find_package(CURL REQUIRED)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
find_package(Boost 1.81 REQUIRED CONFIG)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)

# BLAKE3: the official C implementation from the sources Debian ships with the Rust crate.
set(VUMO_BLAKE3_DIR "/usr/share/cargo/registry/blake3-1.3.1/c" CACHE PATH "BLAKE3 C sources")
if(NOT EXISTS ${VUMO_BLAKE3_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources not found in ${VUMO_BLAKE3_DIR} (install librust-blake3-dev)")
endif()
set(_b3 ${VUMO_BLAKE3_DIR})
# blake3.c itself comes in through our file, which adds the joining of subtrees hashed apart.
set(_vumo_b3 ${CMAKE_CURRENT_LIST_DIR}/../core/src/blake3_subtree.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  add_library(blake3 STATIC
    ${_vumo_b3} ${_b3}/blake3_dispatch.c ${_b3}/blake3_portable.c
    ${_b3}/blake3_sse2_x86-64_unix.S ${_b3}/blake3_sse41_x86-64_unix.S
    ${_b3}/blake3_avx2_x86-64_unix.S ${_b3}/blake3_avx512_x86-64_unix.S)
else()
  add_library(blake3 STATIC ${_vumo_b3} ${_b3}/blake3_dispatch.c ${_b3}/blake3_portable.c)
  target_compile_definitions(blake3 PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
target_include_directories(blake3 SYSTEM PUBLIC ${_b3})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_options(blake3 PRIVATE -w)

# libcurl is opened when the first HTTP exchange needs it (vumo/rpc/curl_library.hpp), not when
# a program starts: its dependencies (TLS, Kerberos, LDAP, SSH…) took most of a start-up. The
# programs are built against its headers and load the library by the name it was built with.
file(REAL_PATH "${CURL_LIBRARY}" _curl_file)
get_filename_component(_curl_file "${_curl_file}" NAME)
if(NOT _curl_file MATCHES "^(libcurl[^.]*\\.so\\.[0-9]+)")
  message(FATAL_ERROR "cannot tell libcurl's shared object name from ${CURL_LIBRARY}")
endif()
add_library(vumo_curl_api INTERFACE)
target_include_directories(vumo_curl_api SYSTEM INTERFACE ${CURL_INCLUDE_DIRS})
target_compile_definitions(vumo_curl_api INTERFACE VUMO_CURL_SONAME="${CMAKE_MATCH_1}" CURL_DISABLE_TYPECHECK)
target_link_libraries(vumo_curl_api INTERFACE ${CMAKE_DL_LIBS})
