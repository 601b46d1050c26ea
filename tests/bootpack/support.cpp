/*
 * Creates scratch directories, moves whole files in and out of memory, and runs a program as a
 * child process with its output captured. A run sends stdout and stderr to two temporary files,
 * polls until the child ends or its time is up, then reads both files back into the result.
 * Because these are files and not pipes, the child can write any amount before anyone reads it.
 * Failures on the parent's side throw, while a child that cannot be set up reports through its
 * exit status.
 */
#include "support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <signal.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace bptest {

namespace {

// Reads errno, so call it straight after the call that failed.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A temporary file for one captured stream.
struct Capture {
    std::string path;
    int fd = -1;
    Capture() {
        std::string tmpl = (fs::temp_directory_path() / "bootpack-out-XXXXXX").string();
        fd = mkstemp(tmpl.data());
        if (fd < 0) fail("mkstemp");
        path = tmpl;
    }
    ~Capture() {
        if (fd >= 0) close(fd);
        unlink(path.c_str());
    }
    // Opens the file anew by path, so reading starts at byte 0 wherever the child's writes left
    // the shared descriptor's offset.
    std::string text() const {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

constexpr uid_t kNobody = 65534;

}  // namespace

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "bootpack-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) fail("mkdtemp");
    path_ = tmpl;
    // Readable by others: a run as nobody must reach its inputs.
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    // The iterator yields a directory before it descends into it, so the permissions added in the
    // body are in place when increment opens that directory. Errors go to ec because a destructor
    // must not throw.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& p, std::span<const std::uint8_t> bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Also catches a failed open, since writing to a stream that did not open leaves it failed.
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> list_dir(const fs::path& p) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(p)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting lets two listings be compared directly.
    std::sort(names.begin(), names.end());
    return names;
}

// argv must not be empty, and argv[0] must be a path: execve does not search PATH, and a relative
// path is resolved after the change to opts.cwd.
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& opts) {
    Capture out, err;
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    env_strings.insert(env_strings.end(), opts.extra_env.begin(), opts.extra_env.end());
    std::vector<char*> env_ptrs, arg_ptrs;
    // Pointers are taken only once the vector has stopped growing, as a reallocation would move
    // the strings. Both arrays are built before the fork because the child must not allocate.
    for (auto& s : env_strings) env_ptrs.push_back(s.data());
    env_ptrs.push_back(nullptr);
    std::vector<std::string> args = argv;
    for (auto& s : args) arg_ptrs.push_back(s.data());
    arg_ptrs.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        int nul = open("/dev/null", O_RDONLY);
        // Status 126 means the child's setup failed and 127 that execve did; the caller sees
        // either as an ordinary exit.
        if (nul < 0 || dup2(nul, 0) < 0 || dup2(out.fd, 1) < 0 || dup2(err.fd, 2) < 0) _exit(126);
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
        if (opts.max_file_bytes) {
            // Past the limit a write fails with EFBIG, as on a full disk,
            // instead of the process being killed (unless a test wants that).
            signal(SIGXFSZ, opts.size_limit_kills ? SIG_DFL : SIG_IGN);
            // The captured stdout and stderr are files too, so the limit also applies to them. An
            // ignored SIGXFSZ stays ignored across execve.
            rlimit lim{*opts.max_file_bytes, *opts.max_file_bytes};
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
        }
        if (opts.unprivileged && geteuid() == 0) {
            // The user ID goes last: after setuid the process no longer has the privilege to
            // change its groups.
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
        }
        execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
        _exit(127);
    }

    RunResult r;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.kill_after_seconds);
    for (;;) {
        // Returns 0 while the child is running. Polling before the deadline check means a child
        // that has already ended is reported by its real status, even if late.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) fail("waitpid");
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Blocks until the killed child is reaped; finished stays false and exit_status stays
            // -1.
            waitpid(pid, &status, 0);
            r.timed_out = true;
            r.signal = SIGKILL;
            r.out = out.text();
            r.err = err.text();
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.finished = WIFEXITED(status);
    r.exit_status = r.finished ? WEXITSTATUS(status) : -1;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.out = out.text();
    r.err = err.text();
    return r;
}

// Little-endian: bytes 34 12 (hex) give 0x1234. The caller must ensure that at + 1 is inside the
// span, as nothing checks it.
std::uint16_t word_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// Offset of the first match, or -1: needle {2, 3} in {1, 2, 3} gives 1. An empty needle matches at
// 0, unless hay is empty too, which gives -1.
std::int64_t find_bytes(std::span<const std::uint8_t> hay, std::span<const std::uint8_t> needle) {
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
    return it == hay.end() ? -1 : it - hay.begin();
}

std::string describe(const RunResult& r) {
    // timed_out is tested before the signal because a timed-out run also has signal set to
    // SIGKILL.
    std::string s = r.finished    ? "exit status " + std::to_string(r.exit_status)
                    : r.timed_out ? std::string("did not finish: killed by the safeguard")
                                  : "killed by signal " + std::to_string(r.signal);
    s += "\n--- stdout ---\n" + r.out + "--- stderr ---\n" + r.err;
    return s;
}

}  // namespace bptest
