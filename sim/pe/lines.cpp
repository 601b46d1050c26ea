#include "pe/lines.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "util/text.h"

extern char** environ;

namespace quoll::pe {

namespace {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string os_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

bool write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

// "dir/file.c:12" from one line of addr2line's answer; nullopt for its
// "??:0", "??:?" and "file.c:?" (nothing known of the address).
std::optional<std::string> parse_line(std::string_view l) {
  if (auto d = l.find(" (discriminator"); d != std::string_view::npos) l = l.substr(0, d);
  auto colon = l.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view file = l.substr(0, colon), line = l.substr(colon + 1);
  if (file == "??" || line.empty() || line == "?" || line == "0") return std::nullopt;
  for (char c : line)
    if (c < '0' || c > '9') return std::nullopt;
  return printable(file) + ":" + std::string(line);
}

// Runs the tool on the image held by `image_fd` and returns what it
// printed, or sets `problem`.
std::string run_tool(int image_fd, std::span<const uint32_t> addresses, std::string& problem) {
  const int child_fd = image_fd == 3 ? 4 : 3;
  std::vector<std::string> args = {kAddr2line, "-e", "/dev/fd/" + std::to_string(child_fd)};
  for (uint32_t a : addresses) args.push_back(hex(a));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    problem = os_error("no pipe for " + std::string(kAddr2line));
    return {};
  }
  Fd out_r(pipe_fds[0]), out_w(pipe_fds[1]);

  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) != 0) {
    problem = "cannot start " + std::string(kAddr2line);
    return {};
  }
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, image_fd, child_fd);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, kAddr2line, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  out_w.reset();
  if (rc != 0) {
    problem = std::string(kAddr2line) + " could not be started (" + std::strerror(rc) +
              "); install the mingw-w64 binutils for source lines";
    return {};
  }

  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLineLookupTimeoutMs);
  bool killed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out.size() > kLineLookupMaxOutput) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd pfd{out_r.get(), POLLIN, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (n == 0) continue;
    char buf[4096];
    ssize_t got = ::read(out_r.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    problem = std::string(kAddr2line) + " took too long or printed too much; stopped";
    return {};
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    problem = std::string(kAddr2line) + " failed on the image";
    return {};
  }
  return out;
}

}  // namespace

bool has_line_info(const Image& img) {
  for (const Section& s : img.sections())
    if (s.name == ".debug_line") return true;
  return false;
}

LineLookup source_lines(const Image& img, std::span<const uint32_t> rvas) {
  LineLookup r;
  r.lines.assign(rvas.size(), std::nullopt);
  if (rvas.empty()) return r;
  Fd image(::memfd_create("quoll-image", MFD_CLOEXEC));
  if (image.get() < 0) {
    r.problem = os_error("no memory file for the image");
    return r;
  }
  if (!write_all(image.get(), img.file())) {
    r.problem = os_error("cannot copy the image for " + std::string(kAddr2line));
    return r;
  }
  // addr2line takes the addresses the image was linked at.
  std::vector<uint32_t> linked;
  for (uint32_t rva : rvas) linked.push_back(img.image_base() + rva);
  std::string out = run_tool(image.get(), linked, r.problem);
  if (!r.problem.empty()) return r;
  size_t i = 0, pos = 0;
  while (i < r.lines.size() && pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    r.lines[i++] = parse_line(std::string_view(out).substr(pos, end - pos));
    pos = end + 1;
  }
  return r;
}

}  // namespace quoll::pe
