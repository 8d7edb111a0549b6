#!/usr/bin/env bash
# Set-up, build, tests and start of Vumo on Debian 12.
#   ./build.sh test   install what is missing, build, run the tests
#   ./build.sh run    install what is missing, build, start the application
#   ./build.sh setup  install what is missing and build
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libsodium-dev libargon2-dev libssl-dev librust-blake3-dev nlohmann-json3-dev
  libicu-dev libcurl4-openssl-dev libidn2-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  b3sum clang libclang-rt-14-dev
  clang-19 libclang-rt-19-dev
  libsecret-1-dev gnome-keyring dbus
  libboost1.81-dev
)

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}

BUILD_DIR=${VUMO_BUILD_DIR:-build}

configure_and_build() {
  local jobs
  jobs=$(nproc 2>/dev/null || echo 2)
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${VUMO_BUILD_TYPE:-RelWithDebInfo}"
  fi
  cmake --build "$BUILD_DIR" -j "$jobs"
}

cmd=${1:-}
case "$cmd" in
  setup)
    install_packages
    configure_and_build
    ;;
  test)
    install_packages
    configure_and_build
    (cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc 2>/dev/null || echo 2)")
    ;;
  run)
    install_packages
    configure_and_build
    if [ -x "$BUILD_DIR/platform/shell/vumo" ]; then
      exec "$BUILD_DIR/platform/shell/vumo"
    fi
    echo "The desktop application (the window with its page, started as $BUILD_DIR/platform/shell/vumo) is not built yet; only the core libraries and their tests exist so far." >&2
    exit 1
    ;;
  *)
    echo "usage: ./build.sh test|run|setup" >&2
    exit 2
    ;;
esac
