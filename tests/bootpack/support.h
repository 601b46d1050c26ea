// What the bootpack tests share: scratch directories, whole-file reads and
// writes, and running a program the way a user would, in a directory of its
// own with its output captured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bptest {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A fresh directory under the system's temporary directory, removed with
// everything in it (whatever its permissions) when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view name) const { return path_ / name; }

private:
    fs::path path_;
};

void write_file(const fs::path& p, std::span<const std::uint8_t> bytes);
Bytes read_file(const fs::path& p);
// The names in a directory, sorted.
std::vector<std::string> list_dir(const fs::path& p);

struct RunOptions {
    fs::path cwd;
    std::vector<std::string> extra_env;      // NAME=value, added to ours
    std::optional<std::uint64_t> max_file_bytes;  // RLIMIT_FSIZE: a disk that fills up
    // With max_file_bytes: leave SIGXFSZ at its default, so that the write
    // past the limit kills the program instead of failing.
    bool size_limit_kills = false;
    // When we are root, run as nobody, so that directory permissions apply.
    bool unprivileged = false;
    // A safeguard for a program that hangs: it is killed after this long
    // and the run is reported as not finished. Not a speed requirement.
    int kill_after_seconds = 600;
};

struct RunResult {
    bool finished = false;   // exited (not killed by a signal)
    int exit_status = -1;    // when finished
    bool timed_out = false;  // killed by the safeguard
    int signal = 0;          // when killed by a signal
    std::string out;
    std::string err;
};

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& opts);

// Byte helpers for building inputs and reading patched fields.
std::uint16_t word_at(std::span<const std::uint8_t> bytes, std::size_t at);
std::int64_t find_bytes(std::span<const std::uint8_t> hay, std::span<const std::uint8_t> needle);

// Describes a RunResult for a failure message.
std::string describe(const RunResult& r);

}  // namespace bptest
