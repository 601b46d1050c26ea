#!/bin/sh
# Runs editline on a terminal (a tmux pane of 80x25), types a line with
# edits as a user would, and reads the pane: the edited line is shown where
# it was typed and comes back to the program as edited.
# Usage: editline_terminal.sh QUOLL_RUN EDITLINE_EXE
run=$1
prog=$2
if ! command -v tmux >/dev/null 2>&1; then
  echo "tmux is not installed: skipped"
  exit 77
fi
sock=quoll-editline-$$
t() { tmux -L "$sock" "$@"; }
trap 't kill-server >/dev/null 2>&1' EXIT

# Waits (a bounded number of looks) until the pane has a line equal to $1.
wait_for_line() {
  tries=0
  while [ $tries -lt 300 ]; do
    if t capture-pane -p -t editline | grep -qxF -- "$1"; then return 0; fi
    tries=$((tries + 1))
    sleep 0.1
  done
  echo "the pane never showed the line: $1"
  echo "--- pane"
  t capture-pane -p -t editline
  exit 1
}

# The shell in the pane also says whether the terminal's mode came back.
t new-session -d -s editline -x 80 -y 25 \
  "m=\$(stty -g); '$run' '$prog' abc; echo \"status=\$?\"; [ \"\$(stty -g)\" = \"\$m\" ] && echo mode=restored; sleep 600" || exit 1
wait_for_line "line: abc"
# x y z at the end, two left, Backspace takes the x, to the start, Q,
# to the end, a % directive that must show as typed.
t send-keys -t editline x y z Left Left BSpace Home Q End % d
wait_for_line "line: Qabcyz%d"
t send-keys -t editline Enter
wait_for_line "status=8"
wait_for_line "got [Qabcyz%d]"
wait_for_line "mode=restored"
echo "--- pane"
t capture-pane -p -t editline
