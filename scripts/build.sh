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
# One job more than the cores: a build's steps also wait (linking, writing the
# precompiled headers, the kit's compiler scripts, CMake's own steps), and
# with as many jobs as cores those waits leave a core idle: on two cores the
# normal tree kept 1.5-1.75 of them busy with two jobs, 1.9-2.0 with three.
cmake --build "$here/$dir" -j"$(($(nproc) + 1))"
