#!/bin/sh
# Runs qsh on a terminal (a tmux pane of 80x25) on the default sandbox,
# types commands with the line editor as a user would, and reads the pane.
# Usage: qsh_terminal.sh QUOLL_RUN ROOT
run=$1
root=$2
if ! command -v tmux >/dev/null 2>&1; then
  echo "tmux is not installed: skipped"
  exit 77
fi
sock=quoll-qsh-$$
t() { tmux -L "$sock" "$@"; }
trap 't kill-server >/dev/null 2>&1' EXIT

# Waits (a bounded number of looks) until the pane has a line equal to $1.
wait_for_line() {
  tries=0
  while [ $tries -lt 300 ]; do
    if t capture-pane -p -t qsh | grep -qxF -- "$1"; then return 0; fi
    tries=$((tries + 1))
    sleep 0.1
  done
  echo "the pane never showed the line: $1"
  echo "--- pane"
  t capture-pane -p -t qsh
  exit 1
}

t new-session -d -s qsh -x 80 -y 25 \
  "m=\$(stty -g); '$run' --root '$root' '$root/bin/qsh.exe'; echo \"status=\$?\"; [ \"\$(stty -g)\" = \"\$m\" ] && echo mode=restored; sleep 600" || exit 1
wait_for_line "qsh, the Quoll shell. Type help for the commands, exit to leave."
wait_for_line "/>"
# "cd notse", mended with the editor: two left, Backspace, the s again.
t send-keys -t qsh c d Space n o t s e Left BSpace Right s Enter
wait_for_line "/notes>"
t send-keys -t qsh "cat todo.txt" Enter
wait_for_line "- run it with quoll-run"
# A line typed in full, then Home and a correction at its start.
t send-keys -t qsh "xcalc 6 * 7" Home Delete Enter
wait_for_line "42"
t send-keys -t qsh "run hello quoll" Enter
wait_for_line "[hello: exit code 1]"
t send-keys -t qsh "exit 5" Enter
wait_for_line "status=5"
wait_for_line "mode=restored"
echo "--- pane"
t capture-pane -p -t qsh
