// The few file operations bootpack needs, the same on POSIX hosts and on
// Windows. Every result that can fail is returned; nothing is thrown.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace fileio {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using InputFile = std::unique_ptr<std::FILE, FileCloser>;

// Opens a regular file for binary reading. A directory, a device or a FIFO
// is refused like a missing file, without waiting on it: none is an input
// bootpack can use.
InputFile open_input(const char* pName);

// The file's length in bytes, or nothing if the host cannot tell.
std::optional<std::int64_t> file_length(std::FILE* f);

// Reads exactly pDest.size() bytes from the current position.
bool read_exact(std::FILE* f, std::span<std::uint8_t> pDest);

// A file created by this run. Unless commit_to() has moved it into place,
// it is removed when the object goes, so a failed run leaves nothing behind;
// a signal that ends the run while the file exists removes it too.
class NewFile {
public:
    // Creates pName, which must not exist, for writing, readable and
    // writable by its owner.
    static std::optional<NewFile> create(std::string pName);

    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&&) = delete;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();

    bool write_all(std::span<const std::uint8_t> pData);
    // Flushes the file to the disk, closes it and renames it over pTarget,
    // replacing any file of that name in one step.
    bool commit_to(const char* pTarget);

private:
    NewFile(int nFd, std::string sName) : nFd_(nFd), sName_(std::move(sName)) {}
    void discard();

    int nFd_ = -1;
    std::string sName_;
};

// A name for a temporary file beside pName that no other running bootpack
// picks.
std::string temp_name_beside(const char* pName);

}  // namespace fileio
