// bootpack.exe, the Windows build, run under wine on the same inputs as the
// host build: the same output (but for the console's CR LF), the same exit
// status and the same files, byte for byte.
#include <gtest/gtest.h>

#include <functional>

#include "support.h"

namespace {

using namespace bptest;

Bytes pattern(std::size_t size, unsigned mul, unsigned add) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * mul + add);
    return b;
}

// A loader with its entry at 40 and its chunk table marker at 700.
Bytes loader() {
    Bytes b(1500, 0xEE);
    std::fill_n(b.begin() + 40, 8, 0x90);
    std::fill_n(b.begin() + 700, 10, 0x03);
    return b;
}

void standard_inputs(const fs::path& d, std::size_t kernel_bytes) {
    write_file(d / "BOOT3.BIN", pattern(512, 7, 0xB0));
    write_file(d / "KLOAD.COM", loader());
    write_file(d / "KESTREL2.BIN", pattern(kernel_bytes, 1, 1));
}

std::string without_cr(std::string s) {
    std::erase(s, '\r');
    return s;
}

// Every entry of the directory by name, with a file's bytes; a directory
// is listed with its own entries' names.
std::vector<std::pair<std::string, Bytes>> contents(const fs::path& d) {
    std::vector<std::pair<std::string, Bytes>> entries;
    for (const std::string& name : list_dir(d)) {
        if (fs::is_directory(d / name)) {
            for (const std::string& inner : list_dir(d / name)) entries.emplace_back(name + "/" + inner, Bytes{});
            entries.emplace_back(name + "/", Bytes{});
        } else {
            entries.emplace_back(name, read_file(d / name));
        }
    }
    return entries;
}

class BootpackWindows : public ::testing::Test {
protected:
    static std::vector<std::string> wine_env() {
        return {"WINEPREFIX=" WINE_PREFIX_DIR, "WINEDEBUG=-all",
                // Nothing to install or integrate on a headless machine.
                "WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d", "DISPLAY="};
    }
    // One wineserver for the whole suite. Left to itself, the server exits
    // a few seconds after each program, and a program started just as it
    // goes fails with "wine client error:0: recvmsg: Connection reset by
    // peer"; a persistent server has no such moment.
    static void SetUpTestSuite() {
        if (std::string(WINESERVER_EXE).empty()) return;
        fs::create_directories(WINE_PREFIX_DIR);
        RunResult r = run_program({WINESERVER_EXE, "--persistent"}, {.extra_env = wine_env(), .kill_after_seconds = 120});
        if (!r.finished || r.exit_status != 0) ADD_FAILURE() << "wineserver did not start: " << describe(r);
    }
    static void TearDownTestSuite() {
        if (std::string(WINESERVER_EXE).empty()) return;
        run_program({WINESERVER_EXE, "--kill"}, {.extra_env = wine_env(), .kill_after_seconds = 120});
        run_program({WINESERVER_EXE, "--wait"}, {.extra_env = wine_env(), .kill_after_seconds = 120});
    }
};

TEST_F(BootpackWindows, SameOutputAndFilesAsTheHostBuild) {
    if (std::string(BOOTPACK_WINDOWS_EXE).empty()) GTEST_SKIP() << "bootpack.exe is not built";
    if (std::string(WINE_EXE).empty()) GTEST_SKIP() << "wine64 not found";

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> setup;
    };
    const Case cases[] = {
        {"three-chunk kernel", [](const fs::path& d) { standard_inputs(d, 130024); }},
        {"ten-chunk kernel over a longer image", [](const fs::path& d) {
             standard_inputs(d, 645120);
             write_file(d / "KESTREL2.IMG", Bytes(1 << 20, 0xAA));
         }},
        {"empty kernel over a shorter image", [](const fs::path& d) {
             standard_inputs(d, 0);
             write_file(d / "KESTREL2.IMG", Bytes(100, 0xAA));
         }},
        {"missing loader", [](const fs::path& d) {
             standard_inputs(d, 1000);
             fs::remove(d / "KLOAD.COM");
         }},
        {"kernel of eleven chunks", [](const fs::path& d) {
             standard_inputs(d, 645121);
             write_file(d / "KESTREL2.IMG", Bytes(4096, 0xAA));
         }},
        {"no entry marker", [](const fs::path& d) {
             standard_inputs(d, 1000);
             write_file(d / "KLOAD.COM", Bytes(1500, 0xEE));
         }},
        {"image name taken by a directory", [](const fs::path& d) {
             standard_inputs(d, 1000);
             fs::create_directory(d / "KESTREL2.IMG");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir host, win;
        c.setup(host.path());
        c.setup(win.path());

        RunResult want = run_program({BOOTPACK_EXE}, {.cwd = host.path()});
        ASSERT_TRUE(want.finished) << describe(want);
        // The first run also creates the wine prefix, which takes a while.
        RunResult got = run_program({WINE_EXE, BOOTPACK_WINDOWS_EXE},
                                    {.cwd = win.path(), .extra_env = wine_env(), .kill_after_seconds = 600});
        ASSERT_TRUE(got.finished) << describe(got);

        EXPECT_EQ(got.exit_status, want.exit_status) << describe(got);
        EXPECT_EQ(without_cr(got.out), want.out);
        EXPECT_TRUE(contents(win.path()) == contents(host.path())) << "files differ";
    }
}

}  // namespace
