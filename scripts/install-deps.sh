#!/usr/bin/env bash
# Installs what the project builds and tests with, on Debian (bookworm or later).
# Works as root or through sudo. Unicorn 2.1 is not in bookworm: it is fetched
# from the next Debian release into build/deps/unicorn with a private apt
# configuration, leaving the machine's own apt setup untouched.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
deps_dir=${QUOLL_DEPS_DIR:-$here/build/deps}

if [ "$(id -u)" -eq 0 ]; then SUDO=; else SUDO=sudo; fi

packages=(
  build-essential cmake ninja-build pkg-config
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686
  libz-mingw-w64-dev zlib1g-dev
  libcapstone-dev libgtest-dev libgmock-dev libbenchmark-dev
  nasm qemu-system-x86 wine64 tmux clang libclang-rt-14-dev lld gzip python3 gdb-multiarch
  newlib-source
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Unicorn >= 2.1: use a system one if present, otherwise unpack trixie's packages.
if pkg-config --atleast-version=2.1 unicorn 2>/dev/null; then
  exit 0
fi
if [ -f "$deps_dir/unicorn/usr/include/unicorn/unicorn.h" ]; then
  exit 0
fi

echo "install-deps: fetching Unicorn 2.1 from Debian trixie into $deps_dir/unicorn"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/etc/preferences.d" "$work/etc/sources.list.d"

# The archive address is whatever this machine already uses for Debian.
mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null \
         | grep -v '^[[:space:]]*#' | grep -oE 'https?://[^ ]*/debian/?' | grep -v security | head -n 1 || true)
mirror=${mirror%/}
[ -n "$mirror" ] || { echo "install-deps: no Debian archive found in /etc/apt sources" >&2; exit 1; }

echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main" > "$work/etc/sources.list"
aptopts=(
  -o "Dir::Etc::sourcelist=$work/etc/sources.list"
  -o "Dir::Etc::sourceparts=$work/etc/sources.list.d"
  -o "Dir::Etc::preferencesparts=$work/etc/preferences.d"
  -o "Dir::State::Lists=$work/lists"
  -o "Dir::Cache=$work/cache"
  -o "Dir::State::status=/var/lib/dpkg/status"
  -o "APT::Get::List-Cleanup=0"
  -o "Debug::NoLocking=1"
  -o "APT::Sandbox::User=root"
)
apt-get "${aptopts[@]}" update -qq
(cd "$work" && apt-get "${aptopts[@]}" download libunicorn2t64 libunicorn-dev)
mkdir -p "$deps_dir/unicorn"
for deb in "$work"/*.deb; do dpkg -x "$deb" "$deps_dir/unicorn"; done
echo "install-deps: Unicorn unpacked into $deps_dir/unicorn"
