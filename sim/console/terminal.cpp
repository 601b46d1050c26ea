#include "console/terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

namespace quoll {

namespace {

// What the handlers need, kept where a signal handler may read it.
struct Saved {
  volatile sig_atomic_t active = 0;
  int fd = -1;
  struct termios mode {};
};
Saved g_saved;
bool g_handlers_installed = false;

void restore_saved() {
  if (g_saved.active) {
    // Keys the program never read are dropped rather than handed to the
    // shell as a command.
    tcsetattr(g_saved.fd, TCSAFLUSH, &g_saved.mode);
    g_saved.active = 0;
  }
}

void on_fatal_signal(int sig) {
  restore_saved();
  // SA_RESETHAND put the default action back: raising again ends the
  // program the way the signal would have.
  raise(sig);
}

void install_handlers() {
  if (g_handlers_installed) return;
  g_handlers_installed = true;
  std::atexit(restore_saved);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) continue;
    // A handler someone else installed stays theirs.
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

RawMode::RawMode(int fd) : fd_(fd) {
  struct termios mode {};
  if (!isatty(fd) || tcgetattr(fd, &mode) != 0) return;
  install_handlers();
  struct termios raw = mode;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
  // A read never waits: the keyboard reads only after poll said input is
  // there, and the input can be gone by then (Ctrl-C drops what was typed
  // ahead); a waiting read would hold the whole machine until the next key.
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  raw.c_cc[VSUSP] = _POSIX_VDISABLE;
  g_saved.fd = fd;
  g_saved.mode = mode;
  g_saved.active = 1;
  // Keys typed ahead stay for the program.
  if (tcsetattr(fd, TCSANOW, &raw) != 0) {
    g_saved.active = 0;
    return;
  }
  active_ = true;
}

RawMode::~RawMode() {
  if (active_ && g_saved.fd == fd_) restore_saved();
}

std::optional<std::pair<int, int>> terminal_size(int fd) {
  struct winsize ws {};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return std::make_pair(static_cast<int>(ws.ws_col), static_cast<int>(ws.ws_row));
}

}  // namespace quoll
