#include "console/keyboard.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace quoll {

namespace {
// How long the rest of an escape sequence may take to follow its ESC before
// the ESC counts as the Esc key. Only the interactive path waits for it.
constexpr int kEscapeFollowMs = 30;
}  // namespace

Keyboard::Keyboard() = default;
Keyboard::~Keyboard() = default;

void Keyboard::use_script(std::vector<Key> keys) {
  source_ = Source::Script;
  raw_.reset();
  fd_ = -1;
  queue_.assign(keys.begin(), keys.end());
}

bool Keyboard::add_script(std::string_view script, std::string* error) {
  std::string why;
  std::vector<Key> keys = parse_key_script(script, &why);
  if (!why.empty()) {
    if (error) *error = why;
    return false;
  }
  if (source_ == Source::None) source_ = Source::Script;
  queue_.insert(queue_.end(), keys.begin(), keys.end());
  return true;
}

// Raw mode starts at once, not at the first key read: keys typed while the
// program starts up are then neither echoed by the terminal nor lost.
void Keyboard::use_terminal(int fd) {
  source_ = Source::Terminal;
  fd_ = fd;
  input_ended_ = false;
  raw_ = std::make_unique<RawMode>(fd_);
}

void Keyboard::pump(int timeout_ms) {
  if (source_ != Source::Terminal || input_ended_) return;
  if (!raw_) raw_ = std::make_unique<RawMode>(fd_);
  for (int wait = timeout_ms;;) {
    struct pollfd pfd {fd_, POLLIN, 0};
    // A host signal (Ctrl-C) ends the wait: the caller deals with it
    // before it waits again.
    int n = poll(&pfd, 1, wait);
    if (n <= 0) break;
    if (!(pfd.revents & POLLIN)) {
      input_ended_ = (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
      break;
    }
    char buf[256];
    ssize_t got = read(fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // Nothing after all (see RawMode): only a hang-up ends the input.
    if (got == 0 && !(pfd.revents & (POLLHUP | POLLERR))) break;
    if (got <= 0) {
      input_ended_ = true;
      break;
    }
    std::vector<Key> keys;
    decoder_.feed(std::string_view(buf, static_cast<size_t>(got)), keys);
    queue_.insert(queue_.end(), keys.begin(), keys.end());
    // A cut sequence gets a moment for its rest; otherwise stop at once.
    wait = decoder_.pending() ? kEscapeFollowMs : 0;
    if (wait == 0) break;
  }
  if (decoder_.pending()) {
    std::vector<Key> keys;
    decoder_.flush(keys);
    queue_.insert(queue_.end(), keys.begin(), keys.end());
  }
}

std::optional<Key> Keyboard::take() {
  if (queue_.empty()) pump(0);
  if (queue_.empty()) return std::nullopt;
  Key k = queue_.front();
  queue_.pop_front();
  return k;
}

bool Keyboard::ready() {
  if (queue_.empty()) pump(0);
  return !queue_.empty();
}

bool Keyboard::exhausted() const {
  if (!queue_.empty()) return false;
  return source_ != Source::Terminal || input_ended_;
}

void Keyboard::wait_for_input(int timeout_ms) {
  if (source_ == Source::Terminal && queue_.empty()) pump(timeout_ms);
}

}  // namespace quoll
