#include "cpu/x87/x87_site_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace quoll::cpu;
namespace fs = std::filesystem;

std::string hex(const Sha256& d) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) s += {digits[b >> 4], digits[b & 15]};
    return s;
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Sha256, KnownDigests) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex(sha256(bytes_of(c.input))), c.digest) << "length " << c.input.size();
        EXPECT_EQ(hex(sha256_portable(bytes_of(c.input))), c.digest) << "length " << c.input.size();
    }
}

// The processor's SHA instructions (where the host has them) and the
// portable loop agree at every length around the block and padding edges.
TEST(Sha256, BothWaysAgree) {
    std::vector<uint8_t> bytes(1100);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 3));
    for (size_t n = 0; n <= bytes.size(); n += (n < 200 ? 1 : 37)) {
        std::span<const uint8_t> s(bytes.data(), n);
        EXPECT_EQ(hex(sha256(s)), hex(sha256_portable(s))) << "length " << n;
    }
}

// A section with a few sites among other x87 and integer code.
const std::vector<uint8_t> kCode = {
    0x55, 0x89, 0xE5, 0xDD, 0x45, 0x08,  // push ebp; mov ebp, esp; fld qword [ebp+8]
    0xD9, 0xFE,                          // fsin
    0x66, 0xD9, 0xFF,                    // fcos with an operand-size prefix
    0xB8, 0xD9, 0xFE, 0xD9, 0xFF,        // mov eax, imm32 holding D9 FE D9 FF: no site
    0xD9, 0xE8,                          // fld1: no site
    0xD9, 0xF3,                          // fpatan
    0x5D, 0xC3,                          // pop ebp; ret
};

struct TempDir {
    fs::path path;
    TempDir() {
        std::string t = (fs::temp_directory_path() / "quoll-x87-cache-XXXXXX").string();
        if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
        path = t;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

TEST(X87SiteCache, GivesWhatTheScanGivesFromMemoryAndFromDisk) {
    TempDir dir;
    const std::vector<X87Site> expected = find_x87_sites(kCode, 0x401000);
    ASSERT_EQ(expected.size(), 3u);
    {
        X87SiteCache cache(dir.path);
        EXPECT_EQ(cache.sites(kCode, 0x401000), expected);
        EXPECT_EQ(cache.sites(kCode, 0x401000), expected);
        // The same bytes elsewhere: the same sites, moved.
        std::vector<X87Site> moved = expected;
        for (X87Site& s : moved) s.address += 0x10000000 - 0x401000;
        EXPECT_EQ(cache.sites(kCode, 0x10000000), moved);
        EXPECT_EQ(cache.counts().scans, 1u);
        EXPECT_EQ(cache.counts().memory_hits, 2u);
    }
    X87SiteCache later(dir.path);
    EXPECT_EQ(later.sites(kCode, 0x401000), expected);
    EXPECT_EQ(later.counts().disk_hits, 1u);
    EXPECT_EQ(later.counts().scans, 0u);

    // Changed bytes are other bytes: fsin becomes fsqrt, and one site goes.
    std::vector<uint8_t> changed = kCode;
    changed[7] = 0xFA;
    const std::vector<X87Site> now = later.sites(changed, 0x401000);
    EXPECT_EQ(now, find_x87_sites(changed, 0x401000));
    EXPECT_EQ(now.size(), 2u);

    // Bytes that cannot hold a site are neither scanned nor kept.
    X87SiteCache fresh(dir.path);
    const std::vector<uint8_t> plain = {0x90, 0xD9, 0xE8, 0xC3, 0xD9};
    EXPECT_TRUE(fresh.sites(plain, 0x401000).empty());
    EXPECT_EQ(fresh.counts().scans + fresh.counts().memory_hits + fresh.counts().disk_hits, 0u);
}

// Every damaged or hostile slot file is refused and replaced by a good one;
// none of them changes the answer, blocks, or is read past its size.
TEST(X87SiteCache, ADamagedOrHostileFileIsNeverBelieved) {
    const std::vector<X87Site> expected = find_x87_sites(kCode, 0x401000);
    // Offsets into the file: the header is 48 bytes (magic 8, digest 32,
    // size 4, count 4), then 6 bytes a site (offset 4, length 1, op 1).
    constexpr size_t kCount = 44, kFirst = 48;
    using Edit = std::function<void(std::vector<uint8_t>&)>;
    struct Case {
        const char* what;
        Edit edit;
    };
    auto set32 = [](std::vector<uint8_t>& f, size_t at, uint32_t v) { std::memcpy(&f[at], &v, 4); };
    const Case cases[] = {
        {"truncated", [](auto& f) { f.resize(f.size() - 1); }},
        {"a byte too many", [](auto& f) { f.push_back(0); }},
        {"header only", [](auto& f) { f.resize(47); }},
        {"other magic", [](auto& f) { f[0] = 'X'; }},
        {"a count past the file", [&](auto& f) { set32(f, kCount, 4); }},
        {"a huge count", [&](auto& f) { set32(f, kCount, 0xFFFFFFFF); }},
        {"a site on no x87 instruction", [&](auto& f) { set32(f, kFirst, 2); }},
        {"a site past the code", [&](auto& f) { set32(f, kFirst, 0xFFFFFFF0); }},
        {"a site of another op", [](auto& f) { f[kFirst + 5] = 0xFF; }},
        {"a site of an op that is not one", [](auto& f) { f[kFirst + 5] = 0xE8; }},
        {"a site of length 0", [](auto& f) { f[kFirst + 4] = 0; }},
        {"a site longer than an instruction", [](auto& f) { f[kFirst + 4] = 200; }},
        {"sites out of order", [&](auto& f) { set32(f, kFirst + 6, 0); f[kFirst + 10] = 2; f[kFirst + 11] = 0xFE; }},
        {"a site that takes a non-prefix byte", [&](auto& f) { set32(f, kFirst, 5); f[kFirst + 4] = 3; }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        X87SiteCache(dir.path).sites(kCode, 0x401000);
        X87SiteCache probe(dir.path);
        const fs::path slot = probe.slot_path(sha256(kCode));
        std::vector<uint8_t> file;
        {
            std::ifstream in(slot, std::ios::binary);
            file.assign(std::istreambuf_iterator<char>(in), {});
        }
        ASSERT_EQ(file.size(), kFirst + 6 * expected.size()) << c.what;
        c.edit(file);
        {
            std::ofstream out(slot, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        }
        EXPECT_EQ(probe.sites(kCode, 0x401000), expected) << c.what;
        EXPECT_EQ(probe.counts().rejected, 1u) << c.what;
        EXPECT_EQ(probe.counts().scans, 1u) << c.what;
        X87SiteCache after(dir.path);
        EXPECT_EQ(after.sites(kCode, 0x401000), expected) << c.what;
        EXPECT_EQ(after.counts().disk_hits, 1u) << c.what << ": the file was written again";
    }

    // Not a regular file: a FIFO (never opened for long), a directory, a
    // link to a good file.
    struct Kind {
        const char* what;
        std::function<void(const fs::path&, const fs::path&)> make;
    };
    const Kind kinds[] = {
        {"a FIFO", [](const fs::path& slot, const fs::path&) { ASSERT_EQ(::mkfifo(slot.c_str(), 0600), 0); }},
        {"a directory", [](const fs::path& slot, const fs::path&) { fs::create_directory(slot); }},
        {"a link", [](const fs::path& slot, const fs::path& good) { fs::create_symlink(good, slot); }},
    };
    for (const Kind& k : kinds) {
        TempDir dir, elsewhere;
        X87SiteCache(elsewhere.path).sites(kCode, 0x401000);
        X87SiteCache probe(dir.path);
        const fs::path slot = probe.slot_path(sha256(kCode));
        k.make(slot, X87SiteCache(elsewhere.path).slot_path(sha256(kCode)));
        EXPECT_EQ(probe.sites(kCode, 0x401000), expected) << k.what;
        EXPECT_EQ(probe.counts().disk_hits, 0u) << k.what;
        EXPECT_EQ(probe.counts().scans, 1u) << k.what;
    }
}

// Another section's file in the same slot is a miss, then gives way.
TEST(X87SiteCache, ASlotHoldsTheLastSectionOfItsDigest) {
    TempDir dir;
    // Data after the code's ret, varied until its digest takes kCode's slot.
    const uint8_t slot = sha256(kCode)[0];
    std::vector<uint8_t> other;
    for (uint32_t n = 0; n < 100000 && other.empty(); ++n) {
        std::vector<uint8_t> v = kCode;
        for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(n >> (8 * i)));
        if (sha256(v)[0] == slot) other = v;
    }
    ASSERT_FALSE(other.empty());
    X87SiteCache(dir.path).sites(kCode, 0x1000);
    X87SiteCache b(dir.path);
    EXPECT_EQ(b.sites(other, 0x1000), find_x87_sites(other, 0x1000));
    EXPECT_EQ(b.counts().rejected, 0u);
    EXPECT_EQ(b.counts().scans, 1u);
    X87SiteCache c(dir.path);
    EXPECT_EQ(c.sites(other, 0x1000), find_x87_sites(other, 0x1000));
    EXPECT_EQ(c.counts().disk_hits, 1u);
}

}  // namespace
