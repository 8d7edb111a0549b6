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
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev librsvg2-common libx11-dev
  xvfb xauth
  age
)

# The page: built with npm, tested in Debian's Chromium; the desktop window is driven through
# WebKitWebDriver. Node.js comes from Debian only when there is none: Debian's npm conflicts
# with a Node.js that brings its own.
PACKAGES+=(libbrotli-dev chromium webkit2gtk-driver)
if ! command -v node >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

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
    if [ -n "${CI:-}" ]; then
      # CI builds once and throws the build away: no debug information, lighter optimisation.
      cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
        -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG"
    else
      cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${VUMO_BUILD_TYPE:-RelWithDebInfo}"
    fi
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
    vumo="$BUILD_DIR/platform/shell/vumo"
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
      # No desktop session: a virtual display when there is one to be had, otherwise say how.
      if command -v xvfb-run >/dev/null 2>&1; then
        echo "no display: starting vumo on a virtual display (xvfb-run); quit it with Ctrl-C" >&2
        exec xvfb-run -a -s "-screen 0 1600x1000x24" "$vumo"
      fi
      echo "vumo needs a graphical display: run ./build.sh run inside a desktop session, or install xvfb to start it on a virtual display (xvfb-run -a $vumo)." >&2
      exit 1
    fi
    exec "$vumo"
    ;;
  *)
    echo "usage: ./build.sh test|run|setup" >&2
    exit 2
    ;;
esac
