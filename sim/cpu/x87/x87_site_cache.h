// The x87 sites of code sections, remembered by the sections' content.
//
// Every process maps ulib.mod and its program, and find_x87_sites
// disassembles each code section whole: at start-up that costs more than
// running a small program. The sites depend only on the bytes (the sweep is
// the same at any base), so they are kept under the SHA-256 of the bytes,
// relative to the section's start: in memory for the processes of one run,
// and on disk for later runs.
//
// The disk copy lives in the user's cache directory ($XDG_CACHE_HOME/quoll,
// else ~/.cache/quoll), one file for each of 256 slots picked by the
// digest's first byte, so it never holds more than 256 small files. A file
// there is outside input: it is used only if its size and layout are exact,
// it names the digest and size of the very bytes at hand, and every site it
// lists is an x87 instruction of those bytes at the place it says;
// otherwise the bytes are scanned again and the file replaced. Failing to
// read or write the directory only costs the scan.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "cpu/x87/x87_fixup.h"

namespace quoll::cpu {

using Sha256 = std::array<uint8_t, 32>;
Sha256 sha256(std::span<const uint8_t> bytes);
// The same without the processor's SHA instructions (for the tests).
Sha256 sha256_portable(std::span<const uint8_t> bytes);

// False when the bytes cannot hold a site at all (no D9 followed by one of
// the ten second bytes): nothing to disassemble, nothing to remember.
bool may_hold_x87_sites(std::span<const uint8_t> code);

class X87SiteCache {
public:
    // `dir` empty: remembered in memory only.
    explicit X87SiteCache(std::filesystem::path dir);

    // The cache of this process, in the user's cache directory (none when
    // neither XDG_CACHE_HOME nor HOME names an absolute directory).
    static X87SiteCache& shared();

    // find_x87_sites(code, base), from the cache when it knows the bytes.
    // Safe to call from several host threads.
    std::vector<X87Site> sites(std::span<const uint8_t> code, uint32_t base);

    // How the last answers came about, for tests and benchmarks.
    struct Counts {
        uint64_t scans = 0;        // disassembled
        uint64_t memory_hits = 0;  // found in memory
        uint64_t disk_hits = 0;    // found on disk, and checked
        uint64_t rejected = 0;     // a disk file that did not hold up
    };
    Counts counts() const;
    // Forgets what is in memory (the disk copy stays).
    void clear_memory();

    // The disk file of a digest's slot.
    std::filesystem::path slot_path(const Sha256& digest) const;

    // Sections with more sites than this are scanned every time.
    static constexpr uint32_t kMaxSites = 16384;
    // Sections remembered in memory at most.
    static constexpr size_t kMaxInMemory = 64;

private:
    using Relative = std::vector<X87Site>;  // addresses from 0
    bool load(const Sha256& digest, std::span<const uint8_t> code, Relative& out);
    void store(const Sha256& digest, std::span<const uint8_t> code, const Relative& sites) const;
    void remember(const Sha256& digest, uint32_t size, const Relative& sites);

    std::filesystem::path dir_;
    mutable std::mutex mutex_;
    struct Key {
        Sha256 digest;
        uint32_t size;
        auto operator<=>(const Key&) const = default;
    };
    std::map<Key, Relative> memory_;
    std::list<Key> order_;  // oldest first, for eviction
    Counts counts_;
};

}  // namespace quoll::cpu
