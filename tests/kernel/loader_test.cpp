// The loader refuses images it cannot load with one message naming the file
// and what is wrong, and binds imports by module and function name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "harness/guest_process.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, const std::vector<uint8_t>& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

std::string load_error(const fs::path& program) {
  quoll::kernel::MachineOptions o;
  o.module_dirs = {quoll::harness::build_mod_dir()};
  quoll::kernel::Machine m(o);
  try {
    m.spawn(program.string(), {});
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class Loader : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("quoll-loader-" + std::to_string(::getpid()));
  fs::path hello = fs::path(QUOLL_TEST_PROGRAMS) / "hello.exe";
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(Loader, RefusesDamagedImagesNamingFileAndField) {
  std::vector<uint8_t> good = read_file(hello);
  ASSERT_GT(good.size(), 1024u);
  uint32_t pe = u32(good, 0x3C);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* message;
  };
  const Case cases[] = {
      {"truncated headers", [](auto& b) { b.resize(100); }, ""},
      {"empty file", [](auto& b) { b.clear(); }, ""},
      {"bad e_lfanew", [](auto& b) { put32(b, 0x3C, 0x7FFFFFF0); }, "e_lfanew"},
      {"huge SizeOfImage", [pe](auto& b) { put32(b, pe + 24 + 56, 0xF0000000); }, "SizeOfImage"},
      {"export-free import target", [pe](auto& b) {
         // NumberOfSections = 0: every RVA is out of range.
         b[pe + 6] = 0; b[pe + 7] = 0;
       }, ""},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good;
    c.damage(b);
    fs::path f = dir / "bad.exe";
    write_file(f, b);
    std::string msg = load_error(f);
    EXPECT_FALSE(msg.empty()) << c.what << ": loaded";
    EXPECT_NE(msg.find("bad.exe"), std::string::npos) << c.what << ": " << msg;
    EXPECT_NE(msg.find(c.message), std::string::npos) << c.what << ": " << msg;
  }
}

TEST_F(Loader, RefusesAMissingModuleOrImport) {
  std::vector<uint8_t> good = read_file(hello);
  auto replace = [](std::vector<uint8_t> b, std::string from, std::string to) {
    auto it = std::search(b.begin(), b.end(), from.begin(), from.end());
    EXPECT_NE(it, b.end()) << from;
    if (it != b.end()) std::copy(to.begin(), to.end(), it);
    return b;
  };
  fs::path f = dir / "missing.exe";
  write_file(f, replace(good, "ulib.mod", "nope.mod"));
  EXPECT_NE(load_error(f).find("module nope.mod not found"), std::string::npos) << load_error(f);
  write_file(f, replace(good, "printf", "prinzf"));
  EXPECT_NE(load_error(f).find("imports prinzf from ulib.mod, which does not export it"), std::string::npos)
      << load_error(f);
}

TEST_F(Loader, ModulesAreFoundByNameInAnyCaseAndOnlyInsideTheirDirectory) {
  // The import's name in hello.exe, eight bytes, against a module directory
  // holding ulib.mod, and its parent holding a copy named u.mod.
  fs::path mods = dir / "mod";
  fs::create_directories(mods);
  fs::copy_file(fs::path(quoll::harness::build_mod_dir()) / "ulib.mod", mods / "ulib.mod");
  fs::copy_file(fs::path(quoll::harness::build_mod_dir()) / "ulib.mod", dir / "u.mod");
  std::vector<uint8_t> good = read_file(hello);
  const std::string import = "ulib.mod";
  auto at = std::search(good.begin(), good.end(), import.begin(), import.end());
  ASSERT_NE(at, good.end());
  struct Case {
    std::string name;
    bool found;
  } cases[] = {{"ulib.mod", true}, {"ULIB.MOD", true}, {"Ulib.Mod", true}, {"../u.mod", false}};
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good;
    std::copy(c.name.begin(), c.name.end(), b.begin() + (at - good.begin()));
    fs::path f = dir / "named.exe";
    write_file(f, b);
    quoll::kernel::MachineOptions o;
    o.module_dirs = {mods.string()};
    quoll::kernel::Machine m(o);
    std::ostringstream screen;
    m.console().set_output(&screen);
    std::string error;
    try {
      m.spawn(f.string(), {});
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (c.found) {
      EXPECT_EQ(error, "") << quoll::printable(c.name);
      if (error.empty()) {
        EXPECT_EQ(m.run(), 7) << quoll::printable(c.name);
      }
    } else {
      EXPECT_NE(error.find("not found"), std::string::npos) << quoll::printable(c.name) << ": " << error;
    }
  }
}

// quoll-run's standard error as a run of `program` leaves it, and the status.
std::pair<std::string, int> run_quoll_run(const fs::path& program, const fs::path& dir) {
  fs::path err = dir / "stderr.txt";
  std::string cmd = "'" + std::string(QUOLL_RUN) + "' --mod-dir '" + quoll::harness::build_mod_dir() + "' --root '" +
                    dir.string() + "' '" + program.string() + "' >/dev/null 2>'" + err.string() + "' </dev/null";
  int status = std::system(cmd.c_str());
  std::ifstream in(err, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST_F(Loader, GuestTextInHostMessagesIsEscaped) {
  // A module name inside an image is the image maker's (a guest can write
  // and run one): a name that would clear the screen, set the terminal's
  // title or forge a line of quoll-run's own reaches standard error escaped.
  std::vector<uint8_t> good = read_file(hello);
  auto name_at = std::search(good.begin(), good.end(), std::begin("ulib.mod"), std::end("ulib.mod") - 1);
  ASSERT_NE(name_at, good.end());
  const std::string names[] = {std::string("\x1b[2J\x1b[Hx", 8), std::string("\x1b]0;xyz\x07", 8),
                               std::string("\nquoll-r", 8), std::string("\x9b" "2Jabcd.", 8)};
  for (const std::string& hostile : names) {
    std::vector<uint8_t> b = good;
    std::copy(hostile.begin(), hostile.end(), b.begin() + (name_at - good.begin()));
    fs::path f = dir / "hostile.exe";
    write_file(f, b);
    auto [err, status] = run_quoll_run(f, dir);
    std::string shown = quoll::printable(hostile);
    EXPECT_EQ(status, 127) << shown;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << shown << ": one line: " << quoll::printable(err);
    EXPECT_EQ(err.rfind("quoll-run: ", 0), 0u) << shown << ": " << quoll::printable(err);
    for (char c : err.substr(0, err.size() - 1)) {
      unsigned char u = static_cast<unsigned char>(c);
      EXPECT_TRUE(u >= 0x20 && u < 0x7F) << shown << ": raw byte " << int(u) << " in " << quoll::printable(err);
    }
    EXPECT_NE(err.find(shown), std::string::npos) << shown << ": the name, escaped: " << quoll::printable(err);
  }
}

TEST_F(Loader, AModuleWhoseEntryFaultsEndsTheProcessWithOneLine) {
  // inflib.mod with its entry point made to write to address 0, beside
  // the real ulib.mod: the program's start ends with a fault report that
  // names the module, and nothing of the ended process is used after.
  fs::path mods = dir / "mod";
  fs::create_directories(mods);
  fs::copy_file(fs::path(quoll::harness::build_mod_dir()) / "ulib.mod", mods / "ulib.mod");
  std::vector<uint8_t> inflib = read_file(fs::path(quoll::harness::build_mod_dir()) / "inflib.mod");
  quoll::pe::Image image = quoll::pe::Image::parse(inflib, "inflib.mod");
  const quoll::pe::Section* text = image.section_at(image.entry_rva());
  ASSERT_NE(text, nullptr);
  size_t at = text->raw_offset + (image.entry_rva() - text->rva);
  const uint8_t store_to_zero[] = {0xC7, 0x05, 0, 0, 0, 0, 0, 0, 0, 0};  // mov dword [0], 0
  ASSERT_LE(at + sizeof store_to_zero, inflib.size());
  std::copy(std::begin(store_to_zero), std::end(store_to_zero), inflib.begin() + static_cast<std::ptrdiff_t>(at));
  write_file(mods / "inflib.mod", inflib);

  std::ostringstream warnings;
  quoll::kernel::MachineOptions o;
  o.module_dirs = {mods.string()};
  o.warnings = &warnings;
  o.fault_details = false;  // the report's first line alone: one warning
  quoll::kernel::Machine m(o);
  std::ostringstream screen;
  m.console().set_output(&screen);
  m.spawn((fs::path(QUOLL_TEST_PROGRAMS) / "zcat_inflate.exe").string(), {});
  int32_t code = m.run();
  EXPECT_NE(code, 0);
  std::string w = warnings.str();
  EXPECT_EQ(std::count(w.begin(), w.end(), '\n'), 1) << w;
  EXPECT_NE(w.find("faulted"), std::string::npos) << w;
  EXPECT_NE(w.find("in the entry point of inflib.mod"), std::string::npos) << w;
}

// Code that spins before the library registered its scheduler entry (in a
// program's entry point, before main_startup) has no entry to be diverted
// into: it is switched out at its quanta where it is, and a process beside
// it runs to its end.
TEST_F(Loader, AProgramSpinningBeforeItsStartUpLetsOthersRun) {
  std::vector<uint8_t> bytes = read_file(hello);
  quoll::pe::Image image = quoll::pe::Image::parse(bytes, "hello.exe");
  const quoll::pe::Section* text = image.section_at(image.entry_rva());
  ASSERT_NE(text, nullptr);
  size_t at = text->raw_offset + (image.entry_rva() - text->rva);
  ASSERT_LE(at + 2, bytes.size());
  bytes[at] = 0xEB, bytes[at + 1] = 0xFE;  // jmp $
  write_file(dir / "spin.exe", bytes);

  quoll::kernel::MachineOptions o;
  o.module_dirs = {quoll::harness::build_mod_dir()};
  quoll::kernel::Machine m(o);
  std::ostringstream screen;
  m.console().set_output(&screen);
  quoll::kernel::Process& spinner = m.spawn((dir / "spin.exe").string(), {});
  quoll::kernel::Process& other = m.spawn(hello.string(), {});
  ASSERT_TRUE(m.run_until([&] { return other.exited; }));
  EXPECT_EQ(other.exit_code, 7) << "hello.exe's own code";
  EXPECT_NE(screen.str().find("Hello from Quoll."), std::string::npos) << screen.str();
  EXPECT_FALSE(spinner.exited) << "the spinner runs on";
  m.end_process(spinner, -1);
}

TEST_F(Loader, MissingFileIsNamed) {
  std::string msg = load_error(dir / "nothing.exe");
  EXPECT_NE(msg.find("nothing.exe"), std::string::npos) << msg;
}

TEST_F(Loader, ImagesLieAboveTheUserBaseAndAreRelocated) {
  auto p = quoll::harness::GuestProcess::with_ulib();
  for (auto& m : p.process().modules) {
    EXPECT_GE(m.base, 0x80000000u) << m.name;
    EXPECT_NE(m.base, m.image->image_base()) << m.name << " is relocated";
  }
  // The program's import of printf points at ulib.mod's export.
  EXPECT_EQ(p.call("printf", {p.str("x")}), 1u);
}

// Every page of an image has its section's rights (headers read-only) in
// the kernel's table, and the engine holds the program to them: a write
// into the headers, the code or read-only data ends the process, one into
// writable data is done.
TEST_F(Loader, EveryPageHasItsSectionsRightsInTableAndEngine) {
  using quoll::cpu::kExec;
  using quoll::cpu::kPageSize;
  using quoll::cpu::kRead;
  using quoll::cpu::kWrite;
  struct Place {
    std::string what;
    uint32_t address;
    bool writable;
  };
  std::vector<Place> places;
  {
    auto p = quoll::harness::GuestProcess::with_ulib();
    const auto& mem = *p.process().memory;
    ASSERT_EQ(p.process().modules.size(), 2u);
    for (const auto& m : p.process().modules) {
      EXPECT_EQ(mem.find(m.base)->perms_at(m.base), uint32_t{kRead}) << m.name << " headers";
      places.push_back({m.name + " headers", m.base, false});
      for (const auto& s : m.image->sections()) {
        uint32_t span = m.image->span(s);
        if (span == 0) continue;
        uint32_t want = kRead | (s.writable() ? kWrite : 0u) | (s.executable() ? kExec : 0u);
        for (uint32_t a = m.base + s.rva; a < m.base + s.rva + span; a += kPageSize)
          EXPECT_EQ(mem.find(a)->perms_at(a), want) << m.name << " " << s.name << " at " << std::hex << a;
        places.push_back({m.name + " " + s.name, m.base + s.rva, s.writable()});
      }
    }
  }
  for (const Place& at : places) {
    auto p = quoll::harness::GuestProcess::with_ulib();
    const uint32_t args[] = {at.address, 0, 4};
    auto done = p.try_call(p.address_of("memset"), args);
    EXPECT_EQ(done.has_value(), at.writable) << at.what << (at.writable ? ": write refused" : ": write done");
  }
}

}  // namespace
