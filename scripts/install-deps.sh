#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Quillstar need, plus any
# package named as an argument (the benchmarks add theirs), then the sign-in tests' OpenID
# provider from its lockfile. Idempotent: does nothing when everything is already there.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

packages=(
  build-essential cmake pkg-config ninja-build clang libclang-rt-14-dev
  libgtk-4-dev libwebkitgtk-6.0-dev libglib2.0-dev
  libplist-dev nlohmann-json3-dev libboost-dev libssl-dev libicu-dev
  libsystemd-dev libcurl4-openssl-dev libx11-dev
  libpng-dev libtiff-dev libjpeg-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  unicode-data
  xvfb xauth xdotool xclip x11-utils openbox wmctrl dbus-daemon
  bubblewrap xdg-dbus-proxy fonts-wqy-microhei
  curl jq nodejs openssl
  strace libsqlite3-dev
  dbus-x11 at-spi2-core python3-gi gir1.2-gtk-4.0 python3-websockets
  libatspi2.0-dev libxcomposite-dev libxext-dev libxi-dev libxtst-dev libpixman-1-dev python3-pyatspi imagemagick desktop-file-utils
  gnome-calculator librsvg2-common
  python3-httpbin nginx-light libnss-wrapper libsimdjson-dev
  python3-dbusmock socat libpoppler-glib-dev webp-pixbuf-loader
  # The printer transports' test network (tests/Printer/printer-net.sh) and the peers in it.
  iproute2 mosquitto mosquitto-clients nginx lighttpd python3
)
packages+=("$@")
# Some builds of nodejs bring npm along; Debian's own does not.
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The OpenID provider the sign-in GUI tests run (tests/Account/fixtures): installed again only
# when its node_modules is missing or the lockfile changed since the last install.
provider=tests/Account/fixtures
stamp=$provider/node_modules/.lockfile.sha256
lock_sum=$(sha256sum "$provider/package-lock.json" | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_sum" ]; then
  echo "Installing the sign-in tests' provider (npm ci in $provider)"
  (cd "$provider" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$lock_sum" >"$stamp"
fi
