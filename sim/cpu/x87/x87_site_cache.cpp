/*
 * Finds the x87 sites of a code section and remembers them, so that the same bytes are not swept
 * again, even at another base address. A lookup hashes the code, then tries the memory map, then a
 * slot file on disk, and scans with find_x87_sites only when both miss. Sites are kept relative to
 * the section's start and turned into addresses on the way out. What the disk says is checked
 * against the code bytes before use, and a disk failure ends in a scan. The mutex guards the map,
 * its insertion order and the counters; hashing, file work and scanning run outside it.
 */
#include "cpu/x87/x87_site_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace quoll::cpu {
namespace {

// ---------------------------------------------------------------- SHA-256

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined.
uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Folds one 64-byte block into the running state h. Words are read big-endian whatever the host's
// byte order.
void compress(uint32_t h[8], const uint8_t block[64]) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
        w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 | uint32_t(block[4 * i + 2]) << 8 |
               uint32_t(block[4 * i + 3]);
    }
    // Each later word depends on words 2, 7, 15 and 16 places back, so the schedule has to be
    // filled in rising order.
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // k is the eighth working variable, as h already names the state.
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; ++i) {
        uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The order matters: each variable is passed on before it is overwritten, and e takes d +
        // t1 while d still has its old value.
        k = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
}

#if defined(__x86_64__)
// The same compression with the processor's SHA instructions, where it has
// them: every process hashes ulib's code section at its start, and this
// takes a tenth of the time of the loop above.
bool cpu_has_sha() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    // Must be worked out before the second query, which overwrites c.
    const bool ssse3_sse41 = (c & bit_SSSE3) && (c & bit_SSE4_1);
    if (!ssse3_sse41 || !__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & bit_SHA) != 0;
}

// The target attribute allows these instructions in this function alone, so a caller must know
// from cpu_has_sha that the processor has them. The result equals that of compress called on each
// block in turn.
[[gnu::target("sha,sse4.1")]] void compress_sha_ni(uint32_t h[8], const uint8_t* blocks, size_t count) {
    // Reverses the bytes within each 32-bit lane: bytes 01 02 03 04 in memory become the word
    // 0x01020304.
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The round instruction wants the state as ABEF and CDGH, highest lane first, while h holds a
    // to h in rising order. These four steps regroup it once, before the loop over the blocks.
    __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);
    __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
    for (size_t n = 0; n < count; ++n, blocks += 64) {
        const __m128i abef_before = abef, cdgh_before = cdgh;
        __m128i w[16];
        // Each pass does four rounds, and w[i] holds four schedule words: w[4] is words 16 to 19,
        // made from w[0] to w[3].
        for (int i = 0; i < 16; ++i) {
            if (i < 4) {
                w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), swap);
            } else {
                __m128i t = _mm_sha256msg1_epu32(w[i - 4], w[i - 3]);
                // Adds the words seven places back: for words 16 to 19 these are 9 to 12, which
                // straddle w[2] and w[3].
                t = _mm_add_epi32(t, _mm_alignr_epi8(w[i - 1], w[i - 2], 4));
                w[i] = _mm_sha256msg2_epu32(t, w[i - 1]);
            }
            __m128i k = _mm_add_epi32(w[i], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * i)));
            // Each call does two rounds with the low two lanes of k and returns the new ABEF; the
            // old ABEF becomes the new CDGH. So the variables swap roles after the first call and
            // swap back after the second, for which 0x0E brings the upper two lanes down.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(k, 0x0E));
        }
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }
    // Undoes the regrouping, so that h is again a to h in memory order.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}
#endif

// `count` 64-byte blocks.
void compress_blocks(uint32_t h[8], const uint8_t* blocks, size_t count, bool hardware) {
#if defined(__x86_64__)
    // May be true only where cpu_has_sha said so; elsewhere the instructions would fault.
    if (hardware) {
        compress_sha_ni(h, blocks, count);
        return;
    }
#endif
    (void)hardware;
    for (size_t n = 0; n < count; ++n) compress(h, blocks + 64 * n);
}

Sha256 sha256_with(std::span<const uint8_t> bytes, bool hardware) {
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // Rounds down to whole blocks: 130 bytes give 128, leaving 2 for the tail.
    size_t whole = bytes.size() & ~size_t{63};
    compress_blocks(h, bytes.data(), whole / 64, hardware);
    uint8_t tail[128] = {};
    size_t left = bytes.size() - whole;
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (left) std::memcpy(tail, bytes.data() + whole, left);
    tail[left] = 0x80;
    // The 0x80 byte and the 8-byte length must fit after the rest: 55 + 1 + 8 is exactly 64, while
    // 56 needs a second block.
    size_t tail_size = left < 56 ? 64 : 128;
    uint64_t bits = uint64_t{bytes.size()} * 8;
    // The length in bits, big-endian, ends the last block: 3 bytes of input put 24 in its last
    // byte.
    for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    compress_blocks(h, tail, tail_size / 64, hardware);
    Sha256 out;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(h[i] >> (24 - 8 * j));
    return out;
}

// ---------------------------------------------------------------- the file

// A slot file: this header, then `count` entries, nothing else.
struct [[gnu::packed]] FileHeader {
    char magic[8];
    // The whole digest, since the slot's name carries only its first byte.
    uint8_t digest[32];
    uint32_t size;   // of the code
    uint32_t count;  // of the entries
};
static_assert(sizeof(FileHeader) == 48);

// One site. The offset counts from the start of the section, so a file serves any base; integers
// are in the host's byte order.
struct [[gnu::packed]] FileEntry {
    uint32_t offset;
    uint8_t length;
    uint8_t op;
};
static_assert(sizeof(FileEntry) == 6);

// Eight characters with no terminating zero: compare with memcmp, not as a string.
constexpr char kMagic[8] = {'Q', 'X', '8', '7', 'S', 'I', 'T', '1'};
constexpr size_t kMaxFileSize = sizeof(FileHeader) + size_t{X87SiteCache::kMaxSites} * sizeof(FileEntry);

// A byte missing from this list would cost only the caching, since sites() scans when the quick
// test finds nothing.
bool is_site_op(uint8_t b) {
    switch (static_cast<X87Op>(b)) {
    case X87Op::f2xm1: case X87Op::fyl2x: case X87Op::fptan: case X87Op::fpatan:
    case X87Op::fprem1: case X87Op::fprem: case X87Op::fyl2xp1: case X87Op::fsincos:
    case X87Op::fsin: case X87Op::fcos:
        return true;
    }
    return false;
}

// A listed site must be an instruction of `code`: in bounds, after the
// previous one, and a site by its bytes.
bool site_holds(std::span<const uint8_t> code, const FileEntry& e, uint64_t after) {
    if (e.length < 2 || e.length > 15 || e.offset < after) return false;
    // Added in 64 bits, as an offset near 2^32 would wrap in 32 and seem in bounds.
    if (uint64_t{e.offset} + e.length > code.size()) return false;
    std::optional<X87Site> s = x87_site_at(code.subspan(e.offset, e.length), e.offset);
    return s && static_cast<uint8_t>(s->op) == e.op;
}

bool read_all(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        // Zero is the end of the file: one that shrank since its size was taken fails here.
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Goes on after a short write, so true means that all n bytes were accepted.
bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t put = ::write(fd, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

// Closes the descriptor on every way out of a scope. Do not copy one: both copies would close it.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Only absolute paths count, so the cache does not depend on the current directory. The empty path
// returned otherwise turns the disk cache off.
std::filesystem::path default_dir() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / "quoll";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::filesystem::path(home) / ".cache" / "quoll";
    return {};
}

}  // namespace

Sha256 sha256(std::span<const uint8_t> bytes) {
#if defined(__x86_64__)
    // The processor is asked once, on the first call.
    static const bool hardware = cpu_has_sha();
#else
    const bool hardware = false;
#endif
    return sha256_with(bytes, hardware);
}

Sha256 sha256_portable(std::span<const uint8_t> bytes) { return sha256_with(bytes, false); }

// A cheap test that spares most work on code without sites. True may be a false alarm, from data
// or operand bytes; false is certain, as a site ends in D9 and one of the ten bytes.
bool may_hold_x87_sites(std::span<const uint8_t> code) {
    const uint8_t* p = code.data();
    const uint8_t* end = p + code.size();
    while (p < end) {
        p = static_cast<const uint8_t*>(std::memchr(p, 0xD9, static_cast<size_t>(end - p)));
        if (!p || p + 1 >= end) return false;
        if (is_site_op(p[1])) return true;
        // Steps by one byte, not two: in D9 D9 FE the second D9 is the one that counts.
        ++p;
    }
    return false;
}

X87SiteCache::X87SiteCache(std::filesystem::path dir) : dir_(std::move(dir)) {}

X87SiteCache& X87SiteCache::shared() {
    // Built on the first call, so later changes to the environment do not move the directory.
    static X87SiteCache cache(default_dir());
    return cache;
}

// The first digest byte picks one of 256 slots, 0x3f giving "x87-sites-3f". This bounds the number
// of slot files; sections that share a slot replace each other.
std::filesystem::path X87SiteCache::slot_path(const Sha256& digest) const {
    static const char hex[] = "0123456789abcdef";
    std::string name = "x87-sites-";
    name += hex[digest[0] >> 4];
    name += hex[digest[0] & 15];
    return dir_ / name;
}

X87SiteCache::Counts X87SiteCache::counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

void X87SiteCache::clear_memory() {
    // Both go together: order_ must list exactly the keys of memory_, or eviction in remember
    // would go wrong.
    std::lock_guard lock(mutex_);
    memory_.clear();
    order_.clear();
}

std::vector<X87Site> X87SiteCache::sites(std::span<const uint8_t> code, uint32_t base) {
    // Out of range, or nothing to find: find_x87_sites says so itself.
    if (code.size() > uint64_t{0x100000000} - base || !may_hold_x87_sites(code)) return find_x87_sites(code, base);
    const Sha256 digest = sha256(code);
    const uint32_t size = static_cast<uint32_t>(code.size());
    // Takes its list by value, so the remembered one stays relative. With base 0x401000, offset
    // 0x234 becomes 0x401234.
    auto absolute = [base](Relative sites) {
        for (X87Site& s : sites) s.address += base;
        return sites;
    };
    {
        std::lock_guard lock(mutex_);
        if (auto it = memory_.find(Key{digest, size}); it != memory_.end()) {
            ++counts_.memory_hits;
            // The copy is made under the lock, as another thread could evict the entry once it is
            // released.
            return absolute(it->second);
        }
    }
    Relative sites;
    // No lock is held here: load and remember take it themselves. Two threads may therefore scan
    // the same code at once, which costs time but gives the same list.
    if (load(digest, code, sites)) {
        remember(digest, size, sites);
        std::lock_guard lock(mutex_);
        ++counts_.disk_hits;
        return absolute(std::move(sites));
    }
    sites = find_x87_sites(code, base);
    for (X87Site& s : sites) s.address -= base;
    {
        std::lock_guard lock(mutex_);
        ++counts_.scans;
    }
    // A longer list is returned but not kept, since load would refuse its file.
    if (sites.size() <= kMaxSites) {
        store(digest, code, sites);
        remember(digest, size, sites);
    }
    return absolute(std::move(sites));
}

void X87SiteCache::remember(const Sha256& digest, uint32_t size, const Relative& sites) {
    std::lock_guard lock(mutex_);
    Key key{digest, size};
    // If another thread was first, its entry stays and the key is not queued twice.
    if (!memory_.emplace(key, sites).second) return;
    order_.push_back(key);
    while (memory_.size() > kMaxInMemory) {
        // The oldest insertion goes first; a hit does not renew an entry.
        memory_.erase(order_.front());
        order_.pop_front();
    }
}

// False means scan instead. `out` is changed only on success, so a file that turns out bad halfway
// leaves no partial list.
bool X87SiteCache::load(const Sha256& digest, std::span<const uint8_t> code, Relative& out) {
    if (dir_.empty()) return false;
    Fd f;
    // Not following a link, not waiting on a FIFO: only a regular file of
    // a possible size is read at all.
    f.fd = ::open(slot_path(digest).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (f.fd < 0) return false;
    auto reject = [this] {
        std::lock_guard lock(mutex_);
        ++counts_.rejected;
        return false;
    };
    struct stat st;
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return reject();
    // Bounds the size before memory is allocated for it.
    if (st.st_size < static_cast<off_t>(sizeof(FileHeader)) || st.st_size > static_cast<off_t>(kMaxFileSize))
        return reject();
    std::vector<uint8_t> file(static_cast<size_t>(st.st_size));
    if (!read_all(f.fd, file.data(), file.size())) return reject();
    FileHeader h;
    std::memcpy(&h, file.data(), sizeof h);
    // Another section's entry in the same slot is no fault, just a miss.
    if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0) return reject();
    if (std::memcmp(h.digest, digest.data(), digest.size()) != 0 || h.size != code.size()) return false;
    // The count must account for every byte: two entries need exactly 48 + 12 = 60.
    if (h.count > kMaxSites || file.size() != sizeof h + size_t{h.count} * sizeof(FileEntry)) return reject();
    Relative sites;
    sites.reserve(h.count);
    uint64_t after = 0;
    for (uint32_t i = 0; i < h.count; ++i) {
        FileEntry e;
        std::memcpy(&e, file.data() + sizeof h + size_t{i} * sizeof e, sizeof e);
        if (!site_holds(code, e, after)) return reject();
        after = uint64_t{e.offset} + e.length;
        sites.push_back(X87Site{e.offset, e.length, static_cast<X87Op>(e.op)});
    }
    out = std::move(sites);
    return true;
}

// Best effort: a failure to create, write or rename the file is silent, and the code is simply
// scanned again when memory does not have it.
void X87SiteCache::store(const Sha256& digest, std::span<const uint8_t> code, const Relative& sites) const {
    if (dir_.empty()) return;
    std::vector<uint8_t> file(sizeof(FileHeader) + sites.size() * sizeof(FileEntry));
    FileHeader h;
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    std::memcpy(h.digest, digest.data(), digest.size());
    h.size = static_cast<uint32_t>(code.size());
    h.count = static_cast<uint32_t>(sites.size());
    std::memcpy(file.data(), &h, sizeof h);
    for (size_t i = 0; i < sites.size(); ++i) {
        FileEntry e{sites[i].address, sites[i].length, static_cast<uint8_t>(sites[i].op)};
        std::memcpy(file.data() + sizeof h + i * sizeof e, &e, sizeof e);
    }
    std::error_code ec;
    // The error_code form reports failure without throwing.
    std::filesystem::create_directories(dir_, ec);
    if (ec) return;
    // Written aside and renamed over the slot, so a reader sees a whole
    // file or the one before.
    static std::atomic<unsigned> serial{0};
    const std::filesystem::path final_path = slot_path(digest);
    std::filesystem::path tmp = final_path;
    // The process id keeps processes apart and the serial number keeps threads apart. The name is
    // in the slot's own directory, so the rename stays within one file system.
    tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(serial++);
    {
        // This scope closes the file before the rename.
        Fd f;
        f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (f.fd < 0) return;
        if (!write_all(f.fd, file.data(), file.size())) {
            ::unlink(tmp.c_str());
            return;
        }
    }
    if (::rename(tmp.c_str(), final_path.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace quoll::cpu
