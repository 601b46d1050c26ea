#include "fileio.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fileio {

namespace {

#ifdef _WIN32
using FileStat = struct _stat64;
int stat_of(std::FILE* f, FileStat* pStat) { return _fstat64(_fileno(f), pStat); }
bool is_regular(const FileStat& st) { return (st.st_mode & _S_IFMT) == _S_IFREG; }

std::FILE* open_regular(const char* pName) {
    std::FILE* f = std::fopen(pName, "rb");
    if (!f) return nullptr;
    FileStat st{};
    if (stat_of(f, &st) != 0 || !is_regular(st)) {
        std::fclose(f);
        return nullptr;
    }
    return f;
}
void guard_temp(const char*) {}
void unguard_temp() {}

int open_new(const char* pName) {
    return _open(pName, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}
// _write takes an unsigned count; the inputs are far below 4 GB, but keep
// each call bounded anyway.
long write_some(int nFd, const std::uint8_t* p, std::size_t n) {
    unsigned nChunk = n > 0x40000000u ? 0x40000000u : static_cast<unsigned>(n);
    return _write(nFd, p, nChunk);
}
bool sync_fd(int nFd) { return _commit(nFd) == 0; }
bool close_fd(int nFd) { return _close(nFd) == 0; }
// rename() on Windows refuses an existing target; MoveFileEx replaces it.
bool rename_over(const char* pFrom, const char* pTo) {
    return MoveFileExA(pFrom, pTo, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}
int process_id() { return _getpid(); }
#else
using FileStat = struct stat;
int stat_of(std::FILE* f, FileStat* pStat) { return fstat(fileno(f), pStat); }

// Opened without blocking and checked before anything is read: opening a
// FIFO for reading would otherwise wait for a writer for ever.
std::FILE* open_regular(const char* pName) {
    int nFd = open(pName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (nFd < 0) return nullptr;
    FileStat st{};
    int nFlags = fcntl(nFd, F_GETFL);
    if (fstat(nFd, &st) != 0 || !S_ISREG(st.st_mode) || nFlags < 0 ||
        fcntl(nFd, F_SETFL, nFlags & ~O_NONBLOCK) != 0) {
        close(nFd);
        return nullptr;
    }
    std::FILE* f = fdopen(nFd, "rb");
    if (!f) close(nFd);
    return f;
}

// The temporary image of this run, removed by a signal that ends the run
// (a file size limit, Ctrl-C, a hang-up), so that no half-written image is
// left beside the real one. Only async-signal-safe calls in the handler.
char gTempName[4096];
volatile std::sig_atomic_t gTempArmed = 0;
constexpr int kEndingSignals[] = {SIGXFSZ, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

extern "C" void remove_temp_and_die(int nSignal) {
    if (gTempArmed) unlink(gTempName);
    gTempArmed = 0;
    signal(nSignal, SIG_DFL);
    raise(nSignal);
}

void guard_temp(const char* pName) {
    std::size_t n = std::strlen(pName);
    if (n >= sizeof gTempName) return;
    std::memcpy(gTempName, pName, n + 1);
    gTempArmed = 1;
    for (int nSignal : kEndingSignals) {
        struct sigaction act {};
        struct sigaction old {};
        if (sigaction(nSignal, nullptr, &old) != 0) continue;
        // A signal the caller chose to ignore stays ignored (a write past
        // the size limit then fails with EFBIG and the run cleans up itself).
        if (old.sa_handler == SIG_IGN) continue;
        act.sa_handler = remove_temp_and_die;
        sigemptyset(&act.sa_mask);
        sigaction(nSignal, &act, nullptr);
    }
}
void unguard_temp() {
    gTempArmed = 0;
    for (int nSignal : kEndingSignals) {
        struct sigaction old {};
        if (sigaction(nSignal, nullptr, &old) == 0 && old.sa_handler == remove_temp_and_die)
            signal(nSignal, SIG_DFL);
    }
}

int open_new(const char* pName) {
    return open(pName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
}
long write_some(int nFd, const std::uint8_t* p, std::size_t n) {
    return static_cast<long>(write(nFd, p, n));
}
bool sync_fd(int nFd) { return fsync(nFd) == 0; }
bool close_fd(int nFd) { return close(nFd) == 0; }
bool rename_over(const char* pFrom, const char* pTo) { return std::rename(pFrom, pTo) == 0; }
int process_id() { return static_cast<int>(getpid()); }
#endif

}  // namespace

InputFile open_input(const char* pName) { return InputFile(open_regular(pName)); }

std::optional<std::int64_t> file_length(std::FILE* f) {
    FileStat st{};
    if (stat_of(f, &st) != 0 || st.st_size < 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

bool read_exact(std::FILE* f, std::span<std::uint8_t> pDest) {
    return std::fread(pDest.data(), 1, pDest.size(), f) == pDest.size();
}

std::optional<NewFile> NewFile::create(std::string pName) {
    int nFd = open_new(pName.c_str());
    if (nFd < 0) return std::nullopt;
    guard_temp(pName.c_str());
    return NewFile(nFd, std::move(pName));
}

NewFile::NewFile(NewFile&& other) noexcept
    : nFd_(std::exchange(other.nFd_, -1)), sName_(std::move(other.sName_)) {
    other.sName_.clear();
}

NewFile::~NewFile() { discard(); }

void NewFile::discard() {
    if (nFd_ >= 0) close_fd(std::exchange(nFd_, -1));
    if (!sName_.empty()) {
        std::remove(std::exchange(sName_, std::string()).c_str());
        unguard_temp();
    }
}

bool NewFile::write_all(std::span<const std::uint8_t> pData) {
    while (!pData.empty()) {
        long nDone = write_some(nFd_, pData.data(), pData.size());
        if (nDone < 0 && errno == EINTR) continue;
        if (nDone <= 0) return false;
        pData = pData.subspan(static_cast<std::size_t>(nDone));
    }
    return true;
}

bool NewFile::commit_to(const char* pTarget) {
    // A full disk may only show at the flush or the close; either failing
    // means the image is not whole.
    bool bSynced = sync_fd(nFd_);
    bool bClosed = close_fd(std::exchange(nFd_, -1));
    if (!bSynced || !bClosed) return false;
    if (!rename_over(sName_.c_str(), pTarget)) return false;
    sName_.clear();
    unguard_temp();
    return true;
}

std::string temp_name_beside(const char* pName) {
    return std::string(pName) + "." + std::to_string(process_id()) + ".tmp";
}

}  // namespace fileio
