#!/bin/sh
# Runs qsh on a terminal (a tmux pane of 80x25) on a copy of the default
# sandbox with spin.exe (a program that never yields) added to /bin, types
# commands with the line editor as a user would, presses Ctrl-C at the
# prompt and while a program runs, and reads the pane. The banner it waits
# for is the one README.md shows.
# Usage: qsh_terminal.sh QUOLL_RUN ROOT README SPIN_EXE
run=$1
root=$2
readme=$3
spin=$4
if ! command -v tmux >/dev/null 2>&1; then
  echo "tmux is not installed: skipped"
  exit 77
fi
banner=$(grep -m1 '^qsh, the Quoll shell' "$readme")
[ -n "$banner" ] || { echo "no qsh banner in $readme"; exit 1; }
sock=quoll-qsh-$$
t() { tmux -L "$sock" "$@"; }
box=$(mktemp -d)
trap 't kill-server >/dev/null 2>&1; rm -rf "$box"' EXIT
cp -R "$root"/. "$box" && cp "$spin" "$box/bin/spin.exe" || exit 1

pane() { t capture-pane -p -t qsh; }
# Waits (a bounded number of looks) until the pane has a line equal to $1.
wait_for_line() {
  tries=0
  while [ $tries -lt 300 ]; do
    if pane | grep -qxF -- "$1"; then return 0; fi
    tries=$((tries + 1))
    sleep 0.1
  done
  echo "the pane never showed the line: $1"
  echo "--- pane"
  pane
  exit 1
}

t new-session -d -s qsh -x 80 -y 25 \
  "m=\$(stty -g); '$run' --root '$box' '$box/bin/qsh.exe'; echo \"status=\$?\"; [ \"\$(stty -g)\" = \"\$m\" ] && echo mode=restored; sleep 600" || exit 1
wait_for_line "$banner"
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
# Ctrl-C drops the line being edited and shows a fresh prompt, every time;
# the dropped line does not run.
t send-keys -t qsh "cat nothing.txt"
wait_for_line "/notes> cat nothing.txt"
t send-keys -t qsh C-c
wait_for_line "/notes> cat nothing.txt^C"
t send-keys -t qsh "echo first" Enter
wait_for_line "first"
# Ctrl-C once the next prompt shows (before it the command still runs).
wait_for_line "/notes>"
t send-keys -t qsh C-c
wait_for_line "/notes> ^C"
t send-keys -t qsh "echo second" Enter
wait_for_line "second"
# While a program runs, Ctrl-C reaches it: spin has no handler, so the
# first is left pending and the second ends it; the shell goes on.
t send-keys -t qsh "run spin" Enter
wait_for_line "spinning"
t send-keys -t qsh C-c
sleep 0.3
t send-keys -t qsh C-c
wait_for_line "[spin: exit code 130]"
t send-keys -t qsh "echo third" Enter
wait_for_line "third"
t send-keys -t qsh "exit 5" Enter
wait_for_line "status=5"
wait_for_line "mode=restored"
echo "--- pane"
pane
if pane | grep -q "^cat: "; then
  echo "a line dropped with Ctrl-C ran"
  exit 1
fi
