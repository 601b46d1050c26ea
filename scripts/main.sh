#!/usr/bin/env bash
# The main job: build everything (installing what is missing) and run a
# Quoll program in the stand-in kernel.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/build.sh" build >&2
exec "$here/build/bin/quoll-run" "$here/build/tests/programs/hello.exe" "$@"
