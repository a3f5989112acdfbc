#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: it
# asks apt only for what is missing, and uses sudo only when not root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git python3
  g++ clang-14 libclang-rt-14-dev clang-format
  libboost1.81-dev libssl-dev libsodium-dev nlohmann-json3-dev libsqlite3-dev
  zlib1g-dev libjpeg62-turbo-dev libpng-dev libgif-dev libzip-dev libutf8proc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl curl iproute2 procps nftables
  openssh-server openssh-client
  chromium
  zenity
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js often comes from elsewhere than Debian (its own repository bundles
# npm, and asking apt for Debian's npm beside it breaks the install), so these
# two are wanted only when the commands themselves are missing.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
