// Images made by bootpack from the example boot sector, loader and test
// kernels, booted on a PC in qemu. The loader walks the chunk table bootpack
// filled and checks every kernel byte it points at; the test reads the
// report it writes on the debug port.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "support.h"

namespace {

using namespace bptest;

std::string hex4(unsigned v) {
    char s[8];
    std::snprintf(s, sizeof s, "%04X", v & 0xFFFF);
    return s;
}

struct Chunk {
    std::uint16_t segment;
    std::uint16_t bytes;
};

struct Case {
    const char* name;
    const char* kernel;  // in the examples' build directory; empty: an empty kernel
    std::uint16_t loader_segment;
    std::vector<Chunk> chunks;
    std::uint16_t remainder;
};

TEST(BootpackBoot, ImageBootsAndLoaderFindsEveryChunk) {
    if (std::string(QEMU_EXE).empty() || std::string(BOOT_EXAMPLES_DIR).empty())
        GTEST_SKIP() << "needs qemu-system-i386 and nasm";
    const fs::path examples = BOOT_EXAMPLES_DIR;
    const Bytes boot = read_file(examples / "BOOT3.BIN");
    const Bytes loader = read_file(examples / "KLOAD.COM");
    const std::array<std::uint8_t, 8> entry_sig{0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
    const std::int64_t entry = find_bytes(loader, entry_sig);
    ASSERT_GE(entry, 0);
    const unsigned loader_sectors = static_cast<unsigned>((loader.size() + 511) / 512);

    const Case cases[] = {
        {"one chunk", "kernel-1chunk.bin", 2000 + 2 * 32, {{0x07E0, 1024}}, 1024},
        {"three chunks", "kernel-3chunks.bin", 2000 + 254 * 32,
         {{0x07E0, 64512}, {0x17A0, 64512}, {0x2760, 1024}}, 1024},
        {"no kernel", "", 2000, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        write_file(d / "BOOT3.BIN", boot);
        write_file(d / "KLOAD.COM", loader);
        Bytes kernel = *c.kernel ? read_file(examples / c.kernel) : Bytes{};
        write_file(d / "KESTREL2.BIN", kernel);

        RunResult packed = run_program({BOOTPACK_EXE}, {.cwd = d.path()});
        ASSERT_TRUE(packed.finished && packed.exit_status == 0) << describe(packed);

        // No display, no reboot on a triple fault; the loader ends the
        // machine through isa-debug-exit, so qemu stops by itself.
        RunResult booted = run_program(
            {QEMU_EXE, "-nodefaults", "-display", "none", "-no-reboot", "-monitor", "none", "-serial",
             "none", "-parallel", "none", "-m", "16", "-drive", "file=KESTREL2.IMG,format=raw,if=ide,index=0",
             "-debugcon", "file:debug.log", "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"},
            {.cwd = d.path(), .kill_after_seconds = 120});
        std::string report = "(no debug.log)";
        if (fs::exists(d / "debug.log")) {
            Bytes log = read_file(d / "debug.log");
            report.assign(log.begin(), log.end());
        }

        unsigned kernel_sectors = static_cast<unsigned>((kernel.size() + 511) / 512);
        std::string want = "boot3: " + hex4(kernel_sectors + loader_sectors) + " sectors\n";
        want += "kload: entry " + hex4(c.loader_segment) + ":" + hex4(static_cast<unsigned>(entry + 256)) + "\n";
        want += "kload: chunks " + hex4(static_cast<unsigned>(c.chunks.size())) + " remainder " +
                hex4(c.remainder) + "\n";
        for (std::size_t k = 0; k < c.chunks.size(); ++k)
            want += "kload: chunk " + hex4(static_cast<unsigned>(k)) + " " + hex4(c.chunks[k].segment) +
                    ":0000 " + hex4(c.chunks[k].bytes) + " ok\n";
        if (c.chunks.empty()) {
            want += "kload: no kernel\n";
        } else {
            char line[40];
            std::snprintf(line, sizeof line, "kload: kernel %08zX bytes ok\n", kernel.size());
            want += line;
        }
        want += "kload: PASS\n";
        EXPECT_EQ(report, want) << describe(booted);
        // isa-debug-exit: status (0 << 1) | 1 after PASS.
        EXPECT_TRUE(booted.finished && booted.exit_status == 1) << describe(booted);
    }
}

}  // namespace
