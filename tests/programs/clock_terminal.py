#!/usr/bin/env python3
"""The default clock follows the console: real when the program's output is
shown on a terminal, virtual otherwise, whatever standard input is. Runs
clock.exe with standard output and standard input each a pseudo-terminal or
a pipe and reads which clock it saw (virtual: year 2000 and the delay exact;
real: the host's year and the delay's time taken).
usage: clock_terminal.py QUOLL_RUN CLOCK_EXE"""
import concurrent.futures
import os
import pty
import re
import subprocess
import sys
import time

run, program = sys.argv[1], sys.argv[2]


def output_of(stdout_tty, stdin_tty):
    fds = []
    out_master = in_master = None
    if stdout_tty:
        out_master, out_slave = pty.openpty()
        fds += [out_master, out_slave]
        stdout = out_slave
    else:
        stdout = subprocess.PIPE
    if stdin_tty:
        in_master, in_slave = pty.openpty()
        fds += [in_master, in_slave]
        stdin = in_slave
    else:
        stdin = subprocess.DEVNULL
    proc = subprocess.Popen([run, program], stdin=stdin, stdout=stdout, stderr=subprocess.PIPE)
    text = b""
    if stdout_tty:
        os.close(out_slave)
        fds.remove(out_slave)
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                chunk = os.read(out_master, 4096)
            except OSError:  # EIO: the last writer closed the terminal
                break
            if not chunk:
                break
            text += chunk
        err = proc.stderr.read()
    else:
        text, err = proc.communicate(timeout=60)
    status = proc.wait(timeout=60)
    for fd in fds:
        os.close(fd)
    return status, text.decode("latin-1"), err.decode("latin-1")


# (standard output a terminal, standard input a terminal, the clock expected)
CASES = [(True, False, "real"), (False, True, "virtual"), (True, True, "real")]


def timed_output_of(case):
    stdout_tty, stdin_tty, _ = case
    started = time.time()
    status, text, err = output_of(stdout_tty, stdin_tty)
    return status, text, err, time.time() - started


# The cases run side by side: each is a process of its own with terminals
# of its own, and the real clock's cases spend their time waiting in the
# delay.
with concurrent.futures.ThreadPoolExecutor(len(CASES)) as pool:
    results = list(pool.map(timed_output_of, CASES))

failed = False
for (stdout_tty, stdin_tty, want), (status, text, err, took) in zip(CASES, results):
    case = f"stdout {'terminal' if stdout_tty else 'pipe'}, stdin {'terminal' if stdin_tty else 'none'}"
    # On a terminal the screen is drawn with cursor moves between words.
    plain = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", " ", text)
    m = re.search(r"year\s+(\d+)\s+elapsed\s+(\d+)\s+usage\s+(\d+)\s+(\d+)", plain)
    if status != 0 or not m:
        print(f"FAIL ({case}): status {status}\n--- output\n{text}\n--- stderr\n{err}")
        failed = True
        continue
    year, elapsed = int(m.group(1)), int(m.group(2))
    got = "virtual" if year == 2000 and elapsed == 1500 else "real" if year >= 2025 and elapsed >= 1500 and took >= 1.5 else "?"
    if got != want:
        print(f"FAIL ({case}): the {want} clock expected, saw year {year}, elapsed {elapsed} ms in {took:.1f} s")
        failed = True
    else:
        print(f"ok ({case}): {want} clock")
sys.exit(1 if failed else 0)
