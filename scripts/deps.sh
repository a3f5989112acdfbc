#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and tries the
# optional ones. Idempotent: it asks apt only for what is missing, and uses
# sudo only when not root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git python3
  g++ clang-14 libclang-rt-14-dev clang-format lld
  libboost1.81-dev libssl-dev libsodium-dev nlohmann-json3-dev libsqlite3-dev
  zlib1g-dev libjpeg62-turbo-dev libpng-dev libgif-dev libzip-dev libutf8proc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl curl iproute2 procps nftables
  openssh-server openssh-client
  chromium
  zenity
  # Optional at run time: the video encoder that gives videos their
  # thumbnails (the tests use a fake one), and vipsthumbnail, which the
  # thumbnail benchmark measures itself against.
  ffmpeg libvips-tools
)

# What the program uses when it is there and does without otherwise; the
# tests use recording stand-ins of these tools, so neither the build nor the
# tests need them. Each is installed on its own, and one that cannot be (no
# such package, no network) is reported and skipped: it never fails the script.
optional=(
  # The clipboard writer for items from the owner's other devices: wl-copy
  # under Wayland, then xclip, then xsel.
  wl-clipboard xclip xsel
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
# Node.js often comes from elsewhere than Debian (its own repository bundles
# npm, and asking apt for Debian's npm beside it breaks the install), so these
# two are wanted only when the commands themselves are missing.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
missing_optional=()
for p in "${optional[@]}"; do
  installed "$p" || missing_optional+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ ${#missing_optional[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
apt_install() { DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@"; }
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  apt_install "${missing[@]}"
elif ! $sudo apt-get update -qq; then
  echo "optional packages not installed (the package lists could not be updated): ${missing_optional[*]}"
  exit 0
fi
for p in "${missing_optional[@]}"; do
  echo "installing (optional): $p"
  apt_install "$p" || echo "optional package not installed: $p"
done
