#!/usr/bin/env bash
# Installs what is missing, configures and builds one tree.
#   scripts/build.sh [BUILD_DIR] [extra cmake options...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}
shift || true
bash "$here/scripts/install-deps.sh"
gen=()
command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
if [ ! -f "$here/$dir/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$here/$dir" "${gen[@]}" -DQUOLL_UNICORN_DIR="$here/build/deps/unicorn/usr" "$@"
fi
cmake --build "$here/$dir" -j"$(nproc)"
