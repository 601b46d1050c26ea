// bootpack run as a user runs it: inputs made in a scratch directory, the
// program started there, its output, exit status and image checked.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <initializer_list>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support.h"

namespace {

using namespace bptest;

// The value differs from both marker bytes, 0x90 and 0x03, so a loader contains just the markers a
// case places in it. Two untouched bytes read as the word 0xEEEE.
constexpr std::uint8_t kLoaderFill = 0xEE;  // also what unused table pairs keep

// A run of one byte value inside a loader: a marker, or a longer run.
struct Run {
    // Zero-based offset in the loader file. A case may give a run shorter or longer than a marker,
    // to test near misses and overlapping matches.
    std::size_t at;
    std::size_t len;
    std::uint8_t value;
};
// The entry marker is eight bytes of 0x90. The tests expect the boot sector to receive its
// position plus 256, so a marker at 32 gives 288.
Run entry_at(std::size_t at) { return {at, 8, 0x90}; }
// The table marker is ten bytes of 0x03, and the table starts right behind it, at `at` + 10. The
// table takes 44 bytes: a count word, ten pairs of offset and segment words, and a remainder word
// (2 + 40 + 2).
Run table_sig_at(std::size_t at) { return {at, 10, 0x03}; }

// Runs are written in the order given, so a later one overwrites an earlier one where they
// overlap. The checked at() throws when a run passes the end of the file, so a mistyped case fails
// instead of writing outside the buffer.
Bytes loader_file(std::size_t size, std::initializer_list<Run> runs) {
    Bytes b(size, kLoaderFill);
    for (const Run& r : runs)
        for (std::size_t i = 0; i < r.len; ++i) b.at(r.at + i) = r.value;
    return b;
}

// Boot sector and kernel bytes that no fill or patch can be mistaken for.
Bytes boot_file(std::size_t size) {
    Bytes b(size);
    // Since 7 is odd, the low byte takes all 256 values before it repeats. Neighbouring bytes
    // therefore differ, and data moved by a few bytes does not compare equal.
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(0xB0 ^ (i * 7));
    return b;
}
Bytes kernel_file(std::size_t size) {
    Bytes b(size);
    // The values run from 1 to 251 and are never 0, so file bytes stand apart from the zero fill
    // behind them. The period does not divide 512: sector 0 starts with 1 and sector 1 with 11
    // (512 % 251 + 1), so swapped sectors show up.
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i % 251 + 1);
    return b;
}

// The defaults make a run that succeeds: one boot sector, a four-sector loader with its table at
// 610, and a kernel that fills two sectors once padded. Tests replace the one field they are
// about.
struct Inputs {
    Bytes boot = boot_file(512);
    Bytes loader = loader_file(2048, {entry_at(32), table_sig_at(600)});
    Bytes kernel = kernel_file(1000);
};

// Rounds up to whole sectors: 0 stays 0, 1 and 512 give 512, 513 gives 1024.
std::size_t rounded(std::size_t n) { return (n + 511) / 512 * 512; }

std::string size_line(const char* name, std::size_t size) {
    char line[80];
    // The line shows the padded size, not the file's own: 1000 bytes print as 1024 bytes and 2
    // sectors. Names are padded to twelve characters, the length of KESTREL2.BIN, so that the
    // colons line up.
    std::snprintf(line, sizeof line, "%-12s : %7zu bytes / %7zu sectors.\n", name, rounded(size),
                  rounded(size) / 512);
    return line;
}

// Printed once all three inputs are loaded, so a run that stops at an input never gets this far.
// The leading newline leaves an empty line after the sizes.
const std::string kPlan = "\nboot3.bin + kload.com + kestrel2.bin -> kestrel2.img\n";

// Everything a run that loads all three inputs prints before its verdict.
std::string loaded_lines(const Inputs& in) {
    // Boot sector, loader, kernel is the order of loading. The image has another order, with the
    // kernel before the loader.
    return size_line("BOOT3.BIN", in.boot.size()) + size_line("KLOAD.COM", in.loader.size()) +
           size_line("KESTREL2.BIN", in.kernel.size()) + kPlan;
}

// The banner's wording past its first words is free; the rest of the output
// is compared exactly.
std::string after_banner(const RunResult& r) {
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    EXPECT_EQ(r.out.rfind("Quoll Boot image maker", 0), 0u) << r.out;
    std::size_t nl = r.out.find('\n');
    // Output without a line end is returned whole, so that the caller's comparison fails and shows
    // the text.
    return nl == std::string::npos ? r.out : r.out.substr(nl + 1);
}

// What a region of the image must hold: the file, then zeros up to the sector boundary. A file of
// whole sectors comes back unchanged.
Bytes padded(const Bytes& b) {
    Bytes p = b;
    p.resize(rounded(b.size()), 0);
    return p;
}

// GoogleTest builds the fixture anew for each test but not for each case of a loop. Loops whose
// cases change the files therefore make a TempDir of their own, so that nothing of one case
// reaches the next.
class Bootpack : public ::testing::Test {
protected:
    TempDir dir;

    void place(const Inputs& in) {
        write_file(dir / "BOOT3.BIN", in.boot);
        write_file(dir / "KLOAD.COM", in.loader);
        write_file(dir / "KESTREL2.BIN", in.kernel);
    }
    // Both parameters are copies, so the caller's options stay as they were. The working directory
    // is always set to the fixture's, whatever opts held, because bootpack finds its files there
    // by fixed names.
    RunResult run(RunOptions opts = {}, std::vector<std::string> args = {}) {
        opts.cwd = dir.path();
        args.insert(args.begin(), BOOTPACK_EXE);
        return run_program(args, opts);
    }
    Bytes image() { return read_file(dir / "KESTREL2.IMG"); }
};

// The image's three regions.
struct Regions {
    // Listed in the order the regions have in the image. They are views, valid only as long as the
    // image bytes they were cut from.
    std::span<const std::uint8_t> boot, kernel, loader;
};
// The boundaries come from the input sizes, not from the image, so img must hold at least the
// padded boot sector and kernel. The result points into img, which has to outlive it.
Regions regions_of(const Bytes& img, const Inputs& in) {
    std::span<const std::uint8_t> all(img);
    std::size_t b = rounded(in.boot.size()), k = rounded(in.kernel.size());
    // With the default inputs the boot sector is bytes 0 to 511, the kernel 512 to 1535 and the
    // loader 1536 to 3583. The loader takes everything left, so surplus bytes at the end of the
    // image would show up there.
    return {all.subspan(0, b), all.subspan(b, k), all.subspan(b + k)};
}

// The loader segment is 2000 plus 32 for each kernel sector, since 512 bytes are 32 paragraphs.
// With the loader's offset of 256 this puts it right behind the kernel: for two sectors 2064 * 16
// + 256 = 33280, which is the kernel's start, 2016 * 16, plus 1024.
TEST_F(Bootpack, KernelSizeSetsChunkTableAndLoaderSegment) {
    struct Case {
        const char* name;
        std::size_t kernel_bytes;
        // Written out as a literal instead of made by size_line, so that the format itself is
        // checked against fixed text.
        const char* kernel_line;
        std::uint16_t loader_seg;
        std::vector<std::uint16_t> segments;  // of the chunks, in order
        // The padded kernel size modulo 64512. It is 0 both for an empty kernel and when the last
        // chunk is full; the chunk count tells the two apart.
        std::uint16_t remainder;
    };
    // A full chunk is 64512 bytes, or 126 sectors, so segments rise by 64512 / 16 = 4032. One byte
    // more pads to 65024 bytes: a second chunk at 2016 + 4032 = 6048 and a remainder of 512. Ten
    // full chunks, 645120 bytes, use every pair of the table.
    const Case cases[] = {
        {"1000 bytes", 1000, "KESTREL2.BIN :    1024 bytes /       2 sectors.\n", 2064, {2016}, 1024},
        {"exactly one chunk", 64512, "KESTREL2.BIN :   64512 bytes /     126 sectors.\n",
         126 * 32 + 2000, {2016}, 0},
        {"one byte past a chunk", 64513, "KESTREL2.BIN :   65024 bytes /     127 sectors.\n",
         127 * 32 + 2000, {2016, 2016 + 4032}, 512},
        {"three chunks", 130024, "KESTREL2.BIN :  130048 bytes /     254 sectors.\n",
         254 * 32 + 2000, {2016, 6048, 10080}, 1024},
        {"exactly ten chunks", 645120, "KESTREL2.BIN :  645120 bytes /    1260 sectors.\n",
         1260 * 32 + 2000,
         {2016, 6048, 10080, 14112, 18144, 22176, 26208, 30240, 34272, 2016 + 9 * 4032}, 0},
        {"empty", 0, "KESTREL2.BIN :       0 bytes /       0 sectors.\n", 2000, {}, 0},
    };
    const std::size_t table = 610;  // CHUNK_TBL_SIG at 600
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        Inputs in;
        in.kernel = kernel_file(c.kernel_bytes);
        write_file(d / "BOOT3.BIN", in.boot);
        write_file(d / "KLOAD.COM", in.loader);
        write_file(d / "KESTREL2.BIN", in.kernel);

        RunResult r = run_program({BOOTPACK_EXE}, {.cwd = d.path()});
        ASSERT_TRUE(r.finished && r.exit_status == 0) << describe(r);
        EXPECT_EQ(after_banner(r), size_line("BOOT3.BIN", 512) + size_line("KLOAD.COM", 2048) +
                                       c.kernel_line + kPlan + "ok.\n");

        Bytes img = read_file(d / "KESTREL2.IMG");
        // Fatal on purpose: regions_of cuts the image by the input sizes, and the comparisons
        // below rely on regions of the expected length.
        ASSERT_EQ(img.size(), 512 + rounded(c.kernel_bytes) + 2048);
        Regions reg = regions_of(img, in);

        EXPECT_EQ(word_at(reg.boot, 90), 32 + 256);
        EXPECT_EQ(word_at(reg.boot, 92), c.loader_seg);
        Bytes boot_rest(reg.boot.begin(), reg.boot.end());
        // Puts the input's own bytes back over the two patched words, so that one comparison of
        // the whole sector proves nothing else was changed.
        std::copy(in.boot.begin() + 90, in.boot.begin() + 94, boot_rest.begin() + 90);
        EXPECT_EQ(boot_rest, in.boot) << "boot sector bytes other than 90 to 93 changed";

        EXPECT_TRUE(std::equal(reg.kernel.begin(), reg.kernel.end(), padded(in.kernel).begin()))
            << "kernel region is not the kernel file with zero fill";

        EXPECT_EQ(word_at(reg.loader, table), c.segments.size());
        // Goes through all ten pairs, not just the used ones. For three chunks, pairs 3 to 9 must
        // still hold the loader's fill, which shows that unused pairs are not cleared.
        for (std::size_t k = 0; k < 10; ++k) {
            std::uint16_t want_ofs = k < c.segments.size() ? 0 : 0xEEEE;
            std::uint16_t want_seg = k < c.segments.size() ? c.segments[k] : 0xEEEE;
            EXPECT_EQ(word_at(reg.loader, table + 2 + 4 * k), want_ofs) << "pair " << k;
            EXPECT_EQ(word_at(reg.loader, table + 4 + 4 * k), want_seg) << "pair " << k;
        }
        // The remainder has a fixed place behind the tenth pair, at 610 + 2 + 40 = 652, however
        // many pairs are in use.
        EXPECT_EQ(word_at(reg.loader, table + 42), c.remainder);
        Bytes loader_rest(reg.loader.begin(), reg.loader.end());
        // The 44 table bytes were checked above. Restoring them lets the comparison cover the rest
        // of the loader.
        std::copy(in.loader.begin() + table, in.loader.begin() + table + 44, loader_rest.begin() + table);
        EXPECT_EQ(loader_rest, in.loader) << "loader bytes outside CHUNK_TBL changed";

        struct stat st {};
        ASSERT_EQ(stat((d / "KESTREL2.IMG").c_str(), &st), 0);
        // The mask includes the owner's execute bit, so an executable image fails too. Permissions
        // of group and others are not compared.
        EXPECT_EQ(st.st_mode & S_IRWXU, S_IRUSR | S_IWUSR) << "image must be readable and writable by its owner";
        // The exact listing also catches a temporary file left beside the image.
        EXPECT_EQ(list_dir(d.path()),
                  (std::vector<std::string>{"BOOT3.BIN", "KESTREL2.BIN", "KESTREL2.IMG", "KLOAD.COM"}));
    }
}

// The kernel is the same throughout, so the table's contents stay fixed and only the positions
// vary.
TEST_F(Bootpack, MarkersAreFoundAtTheirLowestPosition) {
    struct Case {
        const char* name;
        Bytes loader;
        std::uint16_t loader_ofs;  // at boot sector offset 90
        std::size_t table;         // where CHUNK_TBL is filled
    };
    // Nine NOPs at 100 match at 100 and at 101; the lower gives 100 + 256 = 356. Eleven 0x03 bytes
    // at 700 put the table at 710, over the eleventh. The 960-byte loader has its table at 960 to
    // 1003, in the padding up to 1024. An entry at 65400 gives 65656, which wraps to 120 in a
    // 16-bit word.
    const Case cases[] = {
        {"entry at 32", loader_file(2048, {entry_at(32), table_sig_at(600)}), 288, 610},
        {"a run of nine NOPs", loader_file(2048, {{100, 9, 0x90}, table_sig_at(600)}), 356, 610},
        {"two entry runs, the lower wins", loader_file(2048, {entry_at(300), entry_at(40), table_sig_at(600)}),
         296, 610},
        {"entry at position 0", loader_file(2048, {entry_at(0), table_sig_at(600)}), 256, 610},
        {"entry in the last bytes of the file", loader_file(512, {entry_at(504), table_sig_at(100)}), 760, 110},
        {"entry behind the table marker", loader_file(2048, {entry_at(1500), table_sig_at(100)}), 1756, 110},
        {"two table markers, the lower wins", loader_file(2048, {entry_at(32), table_sig_at(900), table_sig_at(700)}),
         288, 710},
        {"a run of eleven 0x03", loader_file(2048, {entry_at(32), {700, 11, 0x03}}), 288, 710},
        {"table ending at the file's end", loader_file(2048, {entry_at(32), table_sig_at(2048 - 54)}), 288,
         2048 - 44},
        {"table in the fill of the last sector", loader_file(960, {entry_at(32), table_sig_at(950)}), 288, 960},
        {"entry past 64 KB wraps the offset", loader_file(65600, {entry_at(65400), table_sig_at(600)}),
         static_cast<std::uint16_t>(65400 + 256), 610},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        Inputs in;
        in.loader = c.loader;
        write_file(d / "BOOT3.BIN", in.boot);
        write_file(d / "KLOAD.COM", in.loader);
        write_file(d / "KESTREL2.BIN", in.kernel);

        RunResult r = run_program({BOOTPACK_EXE}, {.cwd = d.path()});
        ASSERT_TRUE(r.finished && r.exit_status == 0) << describe(r);
        Bytes img = read_file(d / "KESTREL2.IMG");
        Regions reg = regions_of(img, in);
        EXPECT_EQ(word_at(reg.boot, 90), c.loader_ofs);
        // The 1000-byte kernel pads to 1024 bytes: one chunk, at segment 2016, with a remainder of
        // 1024. Finding these words at c.table shows which marker was taken.
        EXPECT_EQ(word_at(reg.loader, c.table), 1) << "wChunks";
        EXPECT_EQ(word_at(reg.loader, c.table + 4), 2016) << "segment of chunk 0";
        EXPECT_EQ(word_at(reg.loader, c.table + 42), 1024) << "wRemainder";
    }
}

TEST_F(Bootpack, EveryInputTakesWholeSectors) {
    struct Case {
        const char* name;
        std::size_t boot, loader, kernel;
    };
    // The smallest loader is 62 bytes: 8 for the entry marker, 10 for the table marker and 44 for
    // the table. With a one-byte boot sector, the loader address at 90 to 93 lands in the zero
    // fill.
    const Case cases[] = {
        {"513-byte boot sector", 513, 2048, 1000},
        {"513-byte loader", 512, 513, 1000},
        {"513-byte kernel", 512, 2048, 513},
        {"one-byte boot sector, smallest loader", 1, 62, 64513},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        Inputs in;
        in.boot = boot_file(c.boot);
        // Entry first, table marker right behind it, table at the very end
        // when the loader is as small as it can be.
        in.loader = loader_file(c.loader, {entry_at(0), table_sig_at(8)});
        in.kernel = kernel_file(c.kernel);
        write_file(d / "BOOT3.BIN", in.boot);
        write_file(d / "KLOAD.COM", in.loader);
        write_file(d / "KESTREL2.BIN", in.kernel);

        RunResult r = run_program({BOOTPACK_EXE}, {.cwd = d.path()});
        ASSERT_TRUE(r.finished && r.exit_status == 0) << describe(r);
        EXPECT_EQ(after_banner(r), loaded_lines(in) + "ok.\n");

        Bytes img = read_file(d / "KESTREL2.IMG");
        ASSERT_EQ(img.size(), rounded(c.boot) + rounded(c.kernel) + rounded(c.loader));
        Regions reg = regions_of(img, in);
        Bytes boot = padded(in.boot);
        // Here the expected bytes take over the patched words from the image, so the comparison
        // covers only the file's bytes and the fill.
        std::copy(reg.boot.begin() + 90, reg.boot.begin() + 94, boot.begin() + 90);
        EXPECT_TRUE(std::equal(reg.boot.begin(), reg.boot.end(), boot.begin()));
        EXPECT_TRUE(std::equal(reg.kernel.begin(), reg.kernel.end(), padded(in.kernel).begin()));
        Bytes loader = padded(in.loader);
        // The table occupies 18 to 61, behind the two markers at 0 and 8.
        std::copy(reg.loader.begin() + 18, reg.loader.begin() + 62, loader.begin() + 18);
        EXPECT_TRUE(std::equal(reg.loader.begin(), reg.loader.end(), loader.begin()));
        // The loader's address follows from the kernel alone.
        EXPECT_EQ(word_at(reg.boot, 92), rounded(c.kernel) / 512 * 32 + 2000);
    }
}

TEST_F(Bootpack, ReplacesAnEarlierImage) {
    struct Case {
        const char* name;
        Bytes old_image;
        bool read_only;
    };
    // The new image has 3584 bytes, so the old one is tried both longer, where a stale tail could
    // remain, and shorter. The read-only file denies its owner write access, while its directory
    // still allows the name to be replaced.
    const Case cases[] = {
        {"longer image", Bytes(1 << 20, 0xAA), false},
        {"shorter image", Bytes(100, 0xAA), false},
        {"read-only image", Bytes(1 << 16, 0xAA), true},
    };
    Inputs in;
    TempDir fresh;
    write_file(fresh / "BOOT3.BIN", in.boot);
    write_file(fresh / "KLOAD.COM", in.loader);
    write_file(fresh / "KESTREL2.BIN", in.kernel);
    RunResult first = run_program({BOOTPACK_EXE}, {.cwd = fresh.path()});
    ASSERT_TRUE(first.finished && first.exit_status == 0) << describe(first);
    // The reference comes from a directory that never held an image, so nothing of an old one can
    // be in it.
    Bytes want = read_file(fresh / "KESTREL2.IMG");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        write_file(d / "BOOT3.BIN", in.boot);
        write_file(d / "KLOAD.COM", in.loader);
        write_file(d / "KESTREL2.BIN", in.kernel);
        write_file(d / "KESTREL2.IMG", c.old_image);
        // Done last, because the old image must be written before its mode forbids writing.
        if (c.read_only) fs::permissions(d / "KESTREL2.IMG", fs::perms::owner_read);

        RunResult r = run_program({BOOTPACK_EXE}, {.cwd = d.path()});
        ASSERT_TRUE(r.finished && r.exit_status == 0) << describe(r);
        EXPECT_EQ(read_file(d / "KESTREL2.IMG"), want);
        EXPECT_EQ(list_dir(d.path()),
                  (std::vector<std::string>{"BOOT3.BIN", "KESTREL2.BIN", "KESTREL2.IMG", "KLOAD.COM"}));
    }
}

TEST_F(Bootpack, IgnoresItsArguments) {
    Inputs in;
    place(in);
    RunResult plain = run();
    ASSERT_TRUE(plain.finished && plain.exit_status == 0) << describe(plain);
    Bytes want = image();
    // Without this, the second run could leave the first image in place and still pass the
    // comparison.
    fs::remove(dir / "KESTREL2.IMG");

    RunResult with_args = run({}, {"--help", "OTHER.IMG", "-o", "x"});
    ASSERT_TRUE(with_args.finished && with_args.exit_status == 0) << describe(with_args);
    EXPECT_EQ(with_args.out, plain.out);
    EXPECT_EQ(image(), want);
}

// Watches files for being opened, to tell that a run never touched them.
class OpenWatch {
public:
    // Non-blocking, so that a read with no event pending fails at once instead of waiting for one.
    OpenWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~OpenWatch() { close(fd_); }
    // Counts opens from this call on. Call it after the test has written its files, since writing
    // them opens them too.
    void watch(const fs::path& p) { inotify_add_watch(fd_, p.c_str(), IN_OPEN); }
    // Reading takes the events out of the queue, so a second call would report only newer opens.
    // Ask after the run has ended and before the test itself opens a watched file.
    bool any_opened() const {
        // The kernel writes inotify_event records into the buffer, which needs their alignment.
        alignas(inotify_event) char buf[4096];
        return read(fd_, buf, sizeof buf) > 0;
    }

private:
    int fd_;
};

// A sole --help or --version answers and touches no file: no input is
// opened and no image is written. With anything beside it, the word is
// ignored like any other argument (IgnoresItsArguments).
TEST_F(Bootpack, HelpAndVersionAloneTouchNoFile) {
    struct Case {
        const char* arg;
        const char* starts;
    };
    // Only the beginning is compared, which leaves the version number and the rest of the usage
    // text free to change.
    const Case cases[] = {{"--help", "usage: bootpack\n"}, {"--version", "bootpack (Quoll program kit) "}};
    Inputs in;
    place(in);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        // A new watch for each case, so that an open in one is not counted in the next.
        OpenWatch opens;
        for (const char* name : {"BOOT3.BIN", "KLOAD.COM", "KESTREL2.BIN"}) opens.watch(dir / name);
        RunResult r = run({}, {c.arg});
        ASSERT_TRUE(r.finished) << describe(r);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << r.out;
        EXPECT_FALSE(opens.any_opened()) << "an input was opened";
        EXPECT_FALSE(fs::exists(dir / "KESTREL2.IMG"));
    }
}

TEST_F(Bootpack, MissingInputEndsTheRunBeforeLaterOnes) {
    struct Case {
        const char* name;
        const char* missing;
        enum { Gone, Directory, Fifo } kind;  // missing, or there but not a file
        std::string want;                    // output after the banner
        std::vector<const char*> unopened;   // later inputs
    };
    // Inputs are opened in the order boot sector, loader, kernel. Each case expects size lines for
    // the inputs before the bad one, then the error, and names the inputs after it as unopened.
    const Case cases[] = {
        {"no boot sector", "BOOT3.BIN", Case::Gone, "file open error : BOOT3.BIN\nerror.\n",
         {"KLOAD.COM", "KESTREL2.BIN"}},
        {"no loader", "KLOAD.COM", Case::Gone,
         "BOOT3.BIN    :     512 bytes /       1 sectors.\nfile open error : KLOAD.COM\nerror.\n",
         {"KESTREL2.BIN"}},
        {"no kernel", "KESTREL2.BIN", Case::Gone,
         "BOOT3.BIN    :     512 bytes /       1 sectors.\n"
         "KLOAD.COM    :    2048 bytes /       4 sectors.\n"
         "file open error : KESTREL2.BIN\nerror.\n",
         {}},
        {"loader is a directory", "KLOAD.COM", Case::Directory,
         "BOOT3.BIN    :     512 bytes /       1 sectors.\nfile open error : KLOAD.COM\nerror.\n",
         {"KESTREL2.BIN"}},
        // Opening a FIFO for reading waits for a writer: it must be refused
        // without being waited on.
        {"boot sector is a FIFO", "BOOT3.BIN", Case::Fifo, "file open error : BOOT3.BIN\nerror.\n",
         {"KLOAD.COM", "KESTREL2.BIN"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        Inputs in;
        write_file(d / "BOOT3.BIN", in.boot);
        write_file(d / "KLOAD.COM", in.loader);
        write_file(d / "KESTREL2.BIN", in.kernel);
        // The name has to be free before a directory or a FIFO can take it.
        fs::remove(d / c.missing);
        if (c.kind == Case::Directory) fs::create_directory(d / c.missing);
        if (c.kind == Case::Fifo) ASSERT_EQ(mkfifo((d / c.missing).c_str(), 0600), 0);
        // Taken after the setup, so that the listing includes the directory or FIFO standing in
        // for the input.
        std::vector<std::string> before = list_dir(d.path());
        OpenWatch opens;
        for (const char* name : c.unopened) opens.watch(d / name);

        // The time limit turns a run stuck on the FIFO into a failed check of r.finished instead
        // of a test that hangs.
        RunResult r = run_program({BOOTPACK_EXE}, {.cwd = d.path(), .kill_after_seconds = 20});
        ASSERT_TRUE(r.finished) << describe(r);
        EXPECT_EQ(r.exit_status, 255);
        EXPECT_EQ(after_banner(r), c.want);
        EXPECT_FALSE(opens.any_opened()) << "a later input was opened";
        EXPECT_EQ(list_dir(d.path()), before) << "no image or other file may be left";
    }
}

// One byte past 65535 sectors needs a 65536th, which a 16-bit count cannot hold. The refusal comes
// in place of the kernel's size line, and no plan line follows.
TEST_F(Bootpack, RefusesAnInputTooLargeForItsSectorCount) {
    Inputs in;
    place(in);
    // Sparse: nothing of it needs to be read to refuse it.
    ASSERT_EQ(truncate((dir / "KESTREL2.BIN").c_str(), 65535 * 512 + 1), 0);
    RunResult r = run();
    ASSERT_TRUE(r.finished) << describe(r);
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(after_banner(r), size_line("BOOT3.BIN", 512) + size_line("KLOAD.COM", 2048) +
                                   "file too large : KESTREL2.BIN (more than 65535 sectors)\nerror.\n");
    EXPECT_FALSE(fs::exists(dir / "KESTREL2.IMG"));
}

TEST_F(Bootpack, ShortReadIsAnError) {
    // A sysfs file claims a whole page but delivers a few bytes: the read
    // comes up short of the length the file reported.
    const fs::path short_file = "/sys/devices/system/cpu/online";
    // Skipped where the host has no such file, as the short read depends on it.
    if (!fs::is_regular_file(short_file)) GTEST_SKIP() << short_file << " not available";
    Inputs in;
    place(in);
    // create_symlink fails if the name exists, so the ordinary kernel goes first.
    fs::remove(dir / "KESTREL2.BIN");
    fs::create_symlink(short_file, dir / "KESTREL2.BIN");
    RunResult r = run();
    ASSERT_TRUE(r.finished) << describe(r);
    EXPECT_EQ(r.exit_status, 255);
    // The kernel has no size line here: that line is expected only once the whole input has been
    // read.
    EXPECT_EQ(after_banner(r), size_line("BOOT3.BIN", 512) + size_line("KLOAD.COM", 2048) +
                                   "file read error : KESTREL2.BIN\nerror.\n");
    EXPECT_FALSE(fs::exists(dir / "KESTREL2.IMG"));
}

TEST_F(Bootpack, FailureLeavesTheEarlierImage) {
    enum class Fault { None, ReadOnlyDir, ImageIsDir };
    struct Case {
        const char* name;
        Inputs in;
        std::string verdict;  // what follows the plan line
        // The defaults of the last two members let most cases stop after the verdict.
        std::optional<std::uint64_t> max_file_bytes = std::nullopt;
        Fault fault = Fault::None;
    };
    // These helpers change one input and keep the other two at their working defaults, so that
    // each case has a single cause of failure.
    auto with_loader = [](Bytes loader) { Inputs in; in.loader = std::move(loader); return in; };
    auto with_kernel = [](std::size_t n) { Inputs in; in.kernel = kernel_file(n); return in; };
    auto with_boot = [](std::size_t n) { Inputs in; in.boot = boot_file(n); return in; };
    // A table marker at 1995 puts the table at 2005, ending at 2049, one byte too far; 2048 is
    // already whole sectors, so no fill helps. A kernel of 645121 bytes pads to 645632, just over
    // ten chunks. In the image the kernel follows the 512-byte boot sector, so a limit of 1000
    // stops inside it and a limit of 512 right before it.
    const Case cases[] = {
        {"no entry marker", with_loader(loader_file(2048, {table_sig_at(600)})), "error.\n"},
        {"entry marker cut by the loader's end", with_loader(loader_file(512, {table_sig_at(100), {505, 7, 0x90}})),
         "error.\n"},
        {"no chunk table marker", with_loader(loader_file(2048, {entry_at(32)})), "error.\n"},
        {"chunk table marker cut by the loader's end",
         with_loader(loader_file(512, {entry_at(32), {503, 9, 0x03}})), "error.\n"},
        {"chunk table just past the loader's end",
         with_loader(loader_file(2048, {entry_at(32), table_sig_at(2048 - 10)})),
         "chunk table outside the loader : 44 bytes at offset 2048, loader has 2048\nerror.\n"},
        {"chunk table one byte past the loader's end",
         with_loader(loader_file(2048, {entry_at(32), table_sig_at(2048 - 53)})),
         "chunk table outside the loader : 44 bytes at offset 2005, loader has 2048\nerror.\n"},
        {"kernel of eleven chunks", with_kernel(645121),
         "kernel too large : 645632 bytes need 11 chunks, the chunk table holds 10\nerror.\n"},
        {"empty boot sector", with_boot(0),
         "boot sector is empty : no room for the loader address at offset 90\nerror.\n"},
        // The limit also applies to the captured output, which stays below it.
        {"disk full in the middle of the kernel", Inputs{}, "error.\n", 1000},
        {"disk full right after the boot sector", Inputs{}, "error.\n", 512},
        {"read-only directory", Inputs{}, "error.\n", std::nullopt, Fault::ReadOnlyDir},
        {"image name taken by a directory", Inputs{}, "error.\n", std::nullopt, Fault::ImageIsDir},
    };
    // A run as nobody needs a program it may execute, wherever the build is.
    TempDir bin;
    fs::copy_file(BOOTPACK_EXE, bin / "bootpack");

    const Bytes old_image(4096, 0xAA);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        write_file(d / "BOOT3.BIN", c.in.boot);
        write_file(d / "KLOAD.COM", c.in.loader);
        write_file(d / "KESTREL2.BIN", c.in.kernel);
        RunOptions opts{.cwd = d.path(), .max_file_bytes = c.max_file_bytes};
        if (c.fault == Fault::ImageIsDir) {
            fs::create_directory(d / "KESTREL2.IMG");
            // A file inside keeps the directory from being removed or replaced as an empty one,
            // and shows afterwards that its contents were left alone.
            write_file(d / "KESTREL2.IMG" / "keep", old_image);
        } else {
            write_file(d / "KESTREL2.IMG", old_image);
        }
        if (c.fault == Fault::ReadOnlyDir) {
            // Mode 0555: everyone can still list the directory and open the inputs, but no file
            // can be created, renamed or removed in it.
            fs::permissions(d.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
            // Root is not bound by permission bits, so the run has to give up its privileges for
            // the directory to refuse it.
            opts.unprivileged = true;
        }
        std::vector<std::string> before = list_dir(d.path());

        RunResult r = run_program({(bin / "bootpack").string()}, opts);
        ASSERT_TRUE(r.finished) << describe(r);
        EXPECT_EQ(r.exit_status, 255) << describe(r);
        // In every case all three inputs load and the plan is printed first, so the failure comes
        // from the markers, the limits or the writing of the image.
        EXPECT_EQ(after_banner(r), loaded_lines(c.in) + c.verdict);
        // The names must match exactly, so a partly written temporary file fails the case even if
        // the old image is intact.
        EXPECT_EQ(list_dir(d.path()), before) << "a failed run may leave no file behind";
        if (c.fault == Fault::ImageIsDir)
            EXPECT_EQ(read_file(d / "KESTREL2.IMG" / "keep"), old_image);
        else
            EXPECT_EQ(read_file(d / "KESTREL2.IMG"), old_image) << "the earlier image must survive";
    }
}

TEST_F(Bootpack, KilledWhileWritingLeavesNoTemporaryFile) {
    // The size limit reached with SIGXFSZ at its default kills the run in
    // the middle of the image.
    Inputs in;
    // The default inputs make a 3584-byte image, so the limit of 1000 falls within the kernel
    // region, 512 to 1535.
    place(in);
    const Bytes old_image(4096, 0xAA);
    write_file(dir / "KESTREL2.IMG", old_image);
    std::vector<std::string> before = list_dir(dir.path());
    RunOptions opts{.max_file_bytes = 1000, .size_limit_kills = true};
    RunResult r = run(opts);
    // Unlike the failures above, this run must not exit by itself: it has no exit status, only the
    // signal that ended it.
    ASSERT_FALSE(r.finished) << describe(r);
    EXPECT_EQ(r.signal, SIGXFSZ) << describe(r);
    // Destructors and exit handlers do not run when a signal kills a process, so the temporary
    // image must disappear without their help.
    EXPECT_EQ(list_dir(dir.path()), before) << "the temporary image must be gone";
    // The old image must stay whole, so the new one may take its name only once it is completely
    // written.
    EXPECT_EQ(read_file(dir / "KESTREL2.IMG"), old_image);
}

}  // namespace
