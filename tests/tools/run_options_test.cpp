// quoll-run's command line: every option takes and checks its value the
// same way, and the --help text agrees with the key table and README.md.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "console/keys.h"
#include "kernel/ports.h"
#include "run_options.h"

namespace fs = std::filesystem;
using quoll::run::parse;
using quoll::run::usage;

namespace {

// A directory for one test, with a subdirectory and a readable key file, removed with everything
// in it when the test ends. The process id in its name keeps test processes that run at the same
// time apart.
struct Scratch {
  fs::path dir = fs::temp_directory_path() / ("quoll-run-options-" + std::to_string(::getpid()));
  // Members are initialised in the order they are declared, so this must stay below dir.
  std::string file = (dir / "keys.txt").string();
  Scratch() {
    fs::create_directories(dir / "sub");
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // test passes its path to parse.
    std::ofstream(file) << "ab\n";
  }
  ~Scratch() { fs::remove_all(dir); }
};

// Gives an empty string when the file cannot be opened, so the README tests fail on their own
// checks instead of stopping here.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RunOptions, RefusesEveryBadCommandLineWithOneLine) {
  Scratch s;
  // Nothing ever creates the path in none, so it serves as the missing directory or file.
  const std::string d = s.dir.string(), f = s.file, none = (s.dir / "none").string();
  // A FIFO nobody writes: opening it to read would wait for ever.
  const std::string fifo = (s.dir / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the error line
  };
  // p.exe need not exist: the next test expects parse to accept a program name without such a
  // file. A path that exists but is a directory or a FIFO is refused. Several values sit just
  // outside a limit, such as 4294967296, which is 2^32, and port 0x10000. A negative number counts
  // as "not a number", not as out of range.
  const Case cases[] = {
      {{}, "no program given"},
      {{"--trace"}, "no program given"},
      {{"--bogus", "p.exe"}, "unknown option --bogus"},
      {{"--mod-dir"}, "--mod-dir needs a directory"},
      {{"--root"}, "--root needs a directory"},
      {{"--sound-dir"}, "--sound-dir needs a directory"},
      {{"--keys"}, "--keys needs a file"},
      {{"--ports"}, "--ports needs a list of ports"},
      {{"--env"}, "--env needs NAME=VALUE"},
      {{"--mod-dir", none, "p.exe"}, "--mod-dir " + none + ": no such directory"},
      {{"--root", none, "p.exe"}, "--root " + none + ": no such directory"},
      {{"--sound-dir", none, "p.exe"}, "--sound-dir " + none + ": no such directory"},
      {{"--mod-dir", f, "p.exe"}, "--mod-dir " + f + ": not a directory"},
      {{"--root", f, "p.exe"}, "--root " + f + ": not a directory"},
      {{"--sound-dir", f, "p.exe"}, "--sound-dir " + f + ": not a directory"},
      {{"--keys", none, "p.exe"}, "--keys " + none + ": cannot be read"},
      {{"--keys", d, "p.exe"}, "--keys " + d + ": cannot be read"},
      {{"--env", "NOVALUE", "p.exe"}, "--env NOVALUE: not NAME=VALUE"},
      {{"--max-memory"}, "--max-memory needs a number of MiB"},
      {{"--max-memory", "0", "p.exe"}, "--max-memory 0: not from 1 to 1048576"},
      {{"--max-process-memory", "5000", "p.exe"}, "--max-process-memory 5000: not from 1 to 4096"},
      {{"--max-processes", "many", "p.exe"}, "--max-processes many: not a number"},
      {{"--max-threads", "-1", "p.exe"}, "--max-threads -1: not a number"},
      {{"--max-disk", "0", "p.exe"}, "--max-disk 0: not from 1 to 16777216"},
      {{"--env", "=x", "p.exe"}, "--env =x: no NAME before the ="},
      {{"--keys", fifo, "p.exe"}, "--keys " + fifo + ": cannot be read"},
      {{fifo}, fifo + ": not a regular file"},
      {{"--", d}, d + ": not a regular file"},
      {{"--clock"}, "--clock needs real or virtual"},
      {{"--clock", "wall", "p.exe"}, "--clock wall: not real or virtual"},
      {{"--sched-seed", "lucky", "p.exe"}, "--sched-seed lucky: not a number"},
      {{"--sched-seed", "4294967296", "p.exe"}, "--sched-seed 4294967296: not from 0 to 4294967295"},
      {{"--ports", "0x10000", "p.exe"}, "--ports 0x10000: port list \"0x10000\": \"0x10000\" names a port above 0xFFFF"},
  };
  for (const Case& c : cases) {
    // Joins the arguments only to name the failing command line in the messages.
    std::string what;
    for (auto& a : c.args) what += " " + a;
    auto r = parse(c.args);
    EXPECT_EQ(r.error, c.want) << "quoll-run" << what;
    EXPECT_EQ(r.error.find('\n'), std::string::npos) << "quoll-run" << what;
  }
}

TEST(RunOptions, TakesEveryOptionBeforeTheProgram) {
  Scratch s;
  const std::string d = s.dir.string(), sub = (s.dir / "sub").string();
  // --mod-dir and --env are given twice to show that their values add up in order, and "B=" shows
  // that an empty value is fine although an empty name is not. The --root after prog.exe names a
  // directory that was never made, so treating it as an option would show.
  auto r = parse({"--root", d, "--mod-dir", d, "--mod-dir", sub, "--sound-dir", sub, "--keys", s.file, "--env",
                  "A=1", "--env", "B=", "--ports", "0x60,0xe9", "--max-memory", "300", "--max-process-memory", "0x20",
                  "--max-processes", "9", "--max-threads", "77", "--trace", "prog.exe", "--root", "x"});
  ASSERT_TRUE(r.ok()) << r.error;
  const auto& o = r.options;
  EXPECT_EQ(o.machine.root, d);
  EXPECT_EQ(o.mod_dirs, (std::vector<std::string>{d, sub}));
  EXPECT_EQ(o.machine.sound_dir, sub);
  EXPECT_EQ(o.keys_file, s.file);
  EXPECT_EQ(o.env, (std::vector<std::string>{"A=1", "B="}));
  // Stops the test here if there are no ports, since the next line goes through the pointer.
  ASSERT_NE(o.machine.ports, nullptr);
  // 0x61 lies between the two ports listed, so it shows that the list is not taken as a range.
  EXPECT_TRUE(o.machine.ports->is_open(0x60) && o.machine.ports->is_open(0xe9) && !o.machine.ports->is_open(0x61));
  // The memory options count in MiB and the limits in bytes, hence the shift by 20. The next check
  // also covers hexadecimal input: "0x20" is 32 MiB.
  EXPECT_EQ(o.machine.limits.memory, 300ull << 20);
  EXPECT_EQ(o.machine.limits.process_memory, 32ull << 20);
  EXPECT_EQ(o.machine.limits.processes, 9u);
  EXPECT_EQ(o.machine.limits.threads, 77u);
  EXPECT_TRUE(o.trace);
  EXPECT_FALSE(o.help);
  EXPECT_EQ(o.program, "prog.exe");
  EXPECT_EQ(o.args, (std::vector<std::string>{"--root", "x"})) << "what follows the program is its own";

  // After "--" nothing is read as an option, so a program whose name starts with a dash can still
  // be run.
  auto dashed = parse({"--", "-odd.exe", "a"});
  ASSERT_TRUE(dashed.ok()) << dashed.error;
  EXPECT_EQ(dashed.options.program, "-odd.exe");
  // Asking for help or the version is complete without a program, unlike the other command lines,
  // which fail with "no program given".
  for (const char* h : {"-h", "--help"}) {
    auto help = parse({h});
    EXPECT_TRUE(help.ok() && help.options.help) << h << ": " << help.error;
  }
  auto version = parse({"--version"});
  EXPECT_TRUE(version.ok() && version.options.version) << version.error;
  // The clock: as given, else by where the console goes; no seed without the option.
  EXPECT_FALSE(r.options.clock.has_value());
  EXPECT_FALSE(r.options.machine.sched_seed.has_value());
  // 0xFFFFFFFF is the largest seed accepted, one below the value the first test expects to be
  // refused.
  auto timed = parse({"--clock", "real", "--sched-seed", "0xFFFFFFFF", "p.exe"});
  ASSERT_TRUE(timed.ok()) << timed.error;
  EXPECT_EQ(timed.options.clock, quoll::kernel::ClockMode::Real);
  EXPECT_EQ(timed.options.machine.sched_seed, 0xFFFFFFFFu);
  auto untimed = parse({"--clock", "virtual", "p.exe"});
  EXPECT_TRUE(untimed.ok() && untimed.options.clock == quoll::kernel::ClockMode::Virtual) << untimed.error;
  EXPECT_EQ(quoll::run::default_clock(true), quoll::kernel::ClockMode::Real);
  EXPECT_EQ(quoll::run::default_clock(false), quoll::kernel::ClockMode::Virtual);
  // --filter takes no value of its own, so the word after it is already the program.
  auto filter = parse({"--filter", "gun.exe"});
  EXPECT_TRUE(filter.ok() && filter.options.filter && filter.options.program == "gun.exe") << filter.error;
}

// Every {Name} of the key table is listed, and every {...} shown in the help
// and in README.md's quoll-run section is a key the script parser takes.
TEST(RunOptions, HelpShowsTheKeysTheScriptTakes) {
  std::string help = usage();
  // Folds line breaks and indentation into single spaces, so a list of names that wraps in the
  // help still matches as one piece. The match below points into this string, which must therefore
  // outlive it.
  std::string flat = std::regex_replace(help, std::regex("\\s+"), " ");
  std::smatch list;
  // The group captures everything up to the first closing parenthesis, so the list itself cannot
  // contain one. The check is fatal because the captured text is read next.
  ASSERT_TRUE(std::regex_search(flat, list, std::regex("\\{Name\\} a named key \\(([^)]*)\\)")));
  std::vector<std::string> listed, names;
  std::string item;
  for (std::istringstream in(list[1].str()); std::getline(in, item, ',');)
    listed.push_back(item.substr(item.find_first_not_of(' ')));
  for (std::string_view n : quoll::key_names()) names.emplace_back(n);
  // Compares order as well as content, so the help has to list the names in the order of the key
  // table.
  EXPECT_EQ(listed, names) << "--help's key names and the key table";
  EXPECT_NE(help.find("{Ctrl+a}"), std::string::npos);

  std::string readme = read_file(QUOLL_README);
  size_t from = readme.find("`quoll-run [OPTION]...");
  // Fatal because substr would throw if from were npos.
  ASSERT_NE(from, std::string::npos) << "README.md has no quoll-run section";
  // The section runs up to the next second-level heading. If none follows, the length computed
  // from npos is still larger than what is left, and substr stops at the end of the file.
  std::string section = readme.substr(from, readme.find("\n## ", from) - from);
  // Pointers instead of copies, so the messages can tell by address which text a key came from.
  for (const std::string* text : {&help, &section}) {
    // Matches braces with no blanks or further braces inside, so braces around ordinary prose are
    // passed over.
    std::regex token("\\{[^{}\\s]+\\}");
    int seen = 0;
    for (std::sregex_iterator it(text->begin(), text->end(), token), end; it != end; ++it, ++seen) {
      // The loop header still counts this one in seen.
      if (it->str() == "{Name}") continue;  // the placeholder of the list of names
      std::string why;
      auto keys = quoll::parse_key_script(it->str(), &why);
      // A key has to pass both ways: the parser gives no reason for refusal and returns at least
      // one key.
      EXPECT_TRUE(why.empty() && !keys.empty()) << it->str() << " (in " << (text == &help ? "--help" : "README.md")
                                                << "): " << why;
    }
    // Keeps the loop from passing with nothing checked, for example if the help's way of writing
    // keys changed and the pattern no longer matched.
    EXPECT_GT(seen, 2) << (text == &help ? "--help" : "README.md") << " shows no keys";
  }
}

// README.md's table of quoll-run's options has a row for each option of
// --help, and no other.
TEST(RunOptions, ReadmeListsTheOptionsOfTheHelp) {
  std::string help = usage(), readme = read_file(QUOLL_README);
  std::vector<std::string> in_help, in_readme;
  // An option counts only when its line starts with exactly two spaces and perhaps "-h, ". Names
  // mentioned within a description or on a line indented further are not taken.
  std::regex help_option("\n  (?:-h, )?(--[a-z-]+)");
  // --help is dropped from this list but not from the README's, so a table row for it would make
  // the comparison fail.
  for (std::sregex_iterator it(help.begin(), help.end(), help_option), end; it != end; ++it)
    if ((*it)[1] != "--help") in_help.push_back((*it)[1]);
  // Looks through the whole README, so a row of any table counts if its first cell opens with a
  // backtick and two dashes. The name ends at the first character that is not a small letter or a
  // dash, which leaves out a value placeholder.
  std::regex row("\n\\| `(--[a-z-]+)");
  for (std::sregex_iterator it(readme.begin(), readme.end(), row), end; it != end; ++it)
    in_readme.push_back((*it)[1]);
  // Sorting lets the two texts use different orders. Duplicates stay in, so an option listed twice
  // on one side only is still found.
  std::sort(in_help.begin(), in_help.end());
  std::sort(in_readme.begin(), in_readme.end());
  EXPECT_EQ(in_readme, in_help);
}

}  // namespace
