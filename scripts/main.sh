#!/usr/bin/env bash
# The main command: builds everything (installing what is missing) and
# starts qsh, the Quoll shell, in the stand-in kernel on the default sandbox
# (build/examples/root, a copy of examples/root with the example programs in
# /bin). On a terminal qsh reads commands with the line editor; otherwise it
# reads them line by line from standard input:
#   bash scripts/main.sh
#   echo ls | bash scripts/main.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# The build must not eat the commands waiting on standard input.
bash "$here/scripts/build.sh" build </dev/null >&2
root="$here/build/examples/root"
# What programs play on the sound devices (run tone) lands in build/sound.
mkdir -p "$here/build/sound"
exec "$here/build/bin/quoll-run" --root "$root" --sound-dir "$here/build/sound" "$root/bin/qsh.exe"
