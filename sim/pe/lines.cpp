/*
 * Turns addresses in an image into source file and line by asking addr2line. source_lines copies
 * the image into a memory file, run_tool forks a child that reads it as descriptor 3, and the
 * answer comes back through a pipe under a time and size limit. Each printed line is then parsed
 * and matched to its address by position. A failure at any stage ends up as text in the result's
 * problem, with no lines filled in.
 */
#include "pe/lines.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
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
  // Setting fd_ to -1 makes a second reset, or the destructor after one, do nothing; run_tool
  // relies on this when it closes its write end early.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Reads errno, so call it before anything else can change that.
std::string os_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

bool write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A write may take only part of the bytes; the loop goes on with the rest.
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

// "dir/file.c:12" from one line of addr2line's answer; nullopt for its
// "??:0", "??:?" and "file.c:?" (nothing known of the address).
std::optional<std::string> parse_line(std::string_view l) {
  // Cuts a suffix: "a.c:12 (discriminator 3)" becomes "a.c:12".
  if (auto d = l.find(" (discriminator"); d != std::string_view::npos) l = l.substr(0, d);
  // The last colon divides file from line, so "C:/src/a.c:12" gives "C:/src/a.c" and "12".
  auto colon = l.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view file = l.substr(0, colon), line = l.substr(colon + 1);
  if (file == "??" || line.empty() || line == "?" || line == "0") return std::nullopt;
  for (char c : line)
    if (c < '0' || c > '9') return std::nullopt;
  return printable(file) + ":" + std::string(line);
}

// The tool's path, from the absolute directories of PATH (never the
// current one), found before the fork.
std::string find_tool() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = std::string(dir) + "/" + kAddr2line;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// In the child: standard input and error /dev/null, standard output the
// pipe, the image as descriptor 3 and nothing else open, and limits that
// keep a tool gone astray on a hostile image small (CPU time, memory, no
// files written, no core). Only async-signal-safe calls.
[[noreturn]] void exec_tool(const char* path, char* const* argv, int image_fd, int out_fd) {
  // Copies numbered 10 or higher cannot be overwritten when descriptors 0 to 3 are filled below.
  // The dup2 results carry no close-on-exec flag, so they outlive execve although the parent's
  // descriptors are marked with it.
  int img = ::fcntl(image_fd, F_DUPFD, 10);
  int out = ::fcntl(out_fd, F_DUPFD, 10);
  int null = ::open("/dev/null", O_RDWR);
  if (img < 0 || out < 0 || null < 0) ::_exit(127);
  if (::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(null, 2) < 0 || ::dup2(img, 3) < 0) ::_exit(127);
  ::close_range(4, ~0u, 0);
  const rlimit cpu{2, 2}, memory{1ul << 30, 1ul << 30}, none{0, 0};
  ::setrlimit(RLIMIT_CPU, &cpu);
  ::setrlimit(RLIMIT_AS, &memory);
  ::setrlimit(RLIMIT_FSIZE, &none);
  ::setrlimit(RLIMIT_CORE, &none);
  ::execve(path, argv, environ);
  ::_exit(127);
}

// Runs the tool on the image held by `image_fd` and returns what it
// printed, or sets `problem`.
std::string run_tool(int image_fd, std::span<const uint32_t> addresses, std::string& problem) {
  const std::string tool = find_tool();
  if (tool.empty()) {
    problem = std::string(kAddr2line) + " is not on PATH; install the mingw-w64 binutils for source lines";
    return {};
  }
  // Everything that allocates is done before the fork. argv is filled only once args is complete,
  // since growing args could move the strings its pointers refer to.
  std::vector<std::string> args = {kAddr2line, "-e", "/dev/fd/3"};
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
  pid_t pid = ::fork();
  if (pid < 0) {
    problem = os_error("cannot start " + std::string(kAddr2line));
    return {};
  }
  if (pid == 0) exec_tool(tool.c_str(), argv.data(), image_fd, out_w.get());
  // While the parent held a write end, read would never report end of file, even after the child
  // exits.
  out_w.reset();

  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLineLookupTimeoutMs);
  bool killed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked before every read, so the output can pass its limit by at most one buffer of 4096
    // bytes.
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
    // A time-out comes back to the check above, which kills the child once no whole millisecond is
    // left.
    if (n == 0) continue;
    char buf[4096];
    ssize_t got = ::read(out_r.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  int status = 0;
  // Reached after a kill as well, so the child never stays behind as a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    problem = std::string(kAddr2line) + " took too long or printed too much; stopped";
    return {};
  }
  // Status 127 is what exec_tool exits with when its setup or execve fails; other failures are put
  // down to the image.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    problem = std::string(kAddr2line) + (WIFEXITED(status) && WEXITSTATUS(status) == 127 ? " could not be run"
                                                                                          : " failed on the image");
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
  // One entry per address, in the caller's order; those without an answer stay nullopt.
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
  // With an image base of 0x400000, rva 0x1234 is looked up as 0x401234.
  for (uint32_t rva : rvas) linked.push_back(img.image_base() + rva);
  std::string out = run_tool(image.get(), linked, r.problem);
  if (!r.problem.empty()) return r;
  size_t i = 0, pos = 0;
  // addr2line prints one line per address in the order given, so the i-th line answers rvas[i]. An
  // unknown address still uses up its line, which keeps later ones aligned; short output leaves
  // the remaining entries nullopt.
  while (i < r.lines.size() && pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    r.lines[i++] = parse_line(std::string_view(out).substr(pos, end - pos));
    pos = end + 1;
  }
  return r;
}

}  // namespace quoll::pe
