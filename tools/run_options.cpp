/*
 * Turns quoll-run's command line into a RunOptions value and prints the help for it, both from one
 * table, so an option that parses is also described. Parsing looks an argument up in the table,
 * takes a value if the row names one, and hands it to the row's function, which checks it and
 * stores it or answers an error text. The first error ends the parse and comes back as text in the
 * result, so nothing is printed here. The first argument that is no option is the program, and
 * what follows it belongs to the program unread. The run's clock stays unset unless an option
 * chose it; the caller fills it in with the default given at the end.
 */
#include "run_options.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <type_traits>

#include "console/keys.h"
#include "kernel/ports.h"
#include "util/text.h"

namespace quoll::run {

namespace {

// What an option does with its value (empty for an option without one):
// an error text, empty when the value is taken.
using Apply = std::string (*)(RunOptions&, const std::string& value);

// One row of the option table. Whether `value` is empty decides more than the help's wording:
// parse takes the next argument only when it is not. `help` is a function because some texts are
// put together from key names or default limits when they are asked for.
struct Option {
  std::string_view name;       // "--root"
  std::string_view alias;      // another name, or ""
  std::string_view value;      // what the value is called in the help ("DIR"), "" for no value
  std::string_view needs;      // what a missing value is ("a directory")
  std::string (*help)();       // the help text, one paragraph
  Apply apply;
};

// Answers why `dir` cannot be used as a directory, or an empty string when it can. The status call
// follows symbolic links, so a link to a directory is accepted, and it reports failure through
// `ec` instead of throwing.
std::string directory_problem(const std::string& dir) {
  std::error_code ec;
  auto st = std::filesystem::status(dir, ec);
  if (!std::filesystem::exists(st)) return "no such directory";
  if (!std::filesystem::is_directory(st)) return "not a directory";
  return {};
}

// The named keys are joined from key_names(), so the help lists the names that function gives and
// needs no edit here when they change.
std::string key_help() {
  std::string names;
  for (std::string_view n : key_names()) names += (names.empty() ? "" : ", ") + std::string(n);
  return "take the keyboard's keys from FILE, a key script: its characters are typed one key each, a line "
         "break is Enter, {Name} a named key (" +
         names +
         "), {Ctrl+a}, {Shift+Tab} or {Alt+x} a key with modifiers, {Left*3} a key repeated, {0xA2} a raw "
         "code, {{ a brace; without it keys come from the terminal, if standard input is one; otherwise "
         "standard input is what programs read from descriptor 0";
}

// The value of a limit option: a whole number from 1 to `Most` in the
// option's unit, stored in the run's limits as that many units of
// 2^`Shift` (MiB: 20).
template <auto Field, uint64_t Most, int Shift = 0>
std::string set_limit(RunOptions& o, const std::string& v) {
  auto n = parse_number(v);
  if (!n) return "not a number";
  // Zero is refused, so no limit can be switched off or set to nothing this way. The bound is
  // checked in the option's own unit, before the shift.
  if (*n == 0 || *n > Most) return "not from 1 to " + std::to_string(Most);
  // `Field` is a pointer to a member of Limits, so one template serves limits of different integer
  // types; the cast below takes its type from the member.
  auto& field = o.machine.limits.*Field;
  // Widening comes before the shift: --max-process-memory 4096 gives 4096 << 20 = 4294967296,
  // which no longer fits in 32 bits.
  field = static_cast<std::remove_reference_t<decltype(field)>>(uint64_t(*n) << Shift);
  return {};
}

// Limits as they stand with no option given. The help texts quote these, so a changed default
// shows up in the help by itself.
constexpr kernel::Limits kDefaults{};

// The order of the rows is the order of the help. A row's function runs as soon as its option is
// read, so a repeated option overwrites its earlier value, except --mod-dir and --env, which add
// to a list. The lambdas wrap their literals in std::string because every return of a lambda must
// have the same type, the one Apply names.
const Option kOptions[] = {
    {"--mod-dir", "", "DIR", "a directory",
     [] { return std::string("where modules such as ulib.mod are found (may be repeated; default: the "
                             "kit's, beside quoll-run: ../lib/quoll/mod when installed, ../mod in the build "
                             "tree)"); },
     [](RunOptions& o, const std::string& v) {
       if (auto why = directory_problem(v); !why.empty()) return why;
       // Directories keep their command-line order. The caller adds the kit's own directory only
       // when this list is empty, so a single --mod-dir replaces the default instead of adding to
       // it.
       o.mod_dirs.push_back(v);
       return std::string();
     }},
    {"--root", "", "DIR", "a directory",
     [] { return std::string("the host directory that programs see as \"/\" (default: the current "
                             "directory); no name leads outside it"); },
     [](RunOptions& o, const std::string& v) {
       if (auto why = directory_problem(v); !why.empty()) return why;
       o.machine.root = v;
       return std::string();
     }},
    {"--ports", "", "LIST", "a list of ports",
     [] { return std::string("open I/O ports to the program: comma-separated ports or ranges, decimal or 0x "
                             "hex (\"0x60,0x3f8-0x3ff,0xe9\"); an opened port reads back the last value "
                             "written to it, and bytes written to 0xe9 go to standard error; any other port "
                             "access ends the program with a fault report"); },
     [](RunOptions& o, const std::string& v) {
       // A bad list is reported by an exception, which must become an error text here so that
       // parse can put the option's name before it.
       try {
         o.machine.ports = std::make_shared<kernel::PortSet>(kernel::PortSet::parse(v));
       } catch (const std::exception& e) {
         return std::string(e.what());
       }
       return std::string();
     }},
    {"--sound-dir", "", "DIR", "a directory",
     [] { return std::string("sound devices write what programs play to WAV files in DIR, an existing "
                             "directory (default: nothing is kept)"); },
     [](RunOptions& o, const std::string& v) {
       // The directory has to exist already; it is not created.
       if (auto why = directory_problem(v); !why.empty()) return why;
       o.machine.sound_dir = v;
       return std::string();
     }},
    {"--env", "", "NAME=VALUE", "NAME=VALUE",
     [] { return std::string("put NAME=VALUE in the program's environment vector (may be repeated; the "
                             "host's own environment is not passed in)"); },
     [](RunOptions& o, const std::string& v) {
       // The first = ends the name, so A=b=c is the name A with the value b=c, and A= is accepted
       // with an empty value.
       size_t eq = v.find('=');
       if (eq == std::string::npos) return std::string("not NAME=VALUE");
       if (eq == 0) return std::string("no NAME before the =");
       o.env.push_back(v);
       return std::string();
     }},
    {"--keys", "", "FILE", "a file", key_help,
     [](RunOptions& o, const std::string& v) {
       std::error_code ec;
       // The type is tested first, so only a regular file is opened; opening a FIFO could wait for
       // a writer. The stream just proves that the file can be read and closes at once, and only
       // the name is kept.
       if (!std::filesystem::is_regular_file(v, ec) || !std::ifstream(v)) return std::string("cannot be read");
       o.keys_file = v;
       return std::string();
     }},
    {"--max-memory", "", "MIB", "a number of MiB",
     [] { return "the most guest memory one run maps, in MiB: the images, heaps, stacks and shared memory of all "
                 "its processes and the copies fork makes (default: " + std::to_string(kDefaults.memory >> 20) +
                 "); a call that would pass it fails: malloc gives 0, shmem_create, fork and create_thread -1, "
                 "execve -8"; },
     &set_limit<&kernel::Limits::memory, 1u << 20, 20>},
    {"--max-process-memory", "", "MIB", "a number of MiB",
     [] { return "the most memory one process maps, in MiB, its shared-memory windows included (default: " +
                 std::to_string(kDefaults.process_memory >> 20) + "); past it, calls fail as for --max-memory "
                 "and shmem_attach gives -1"; },
     &set_limit<&kernel::Limits::process_memory, 4096, 20>},
    {"--max-processes", "", "N", "a number",
     [] { return "the most processes of one run alive at once (default: " + std::to_string(kDefaults.processes) +
                 "); past it fork gives -1 and execve -8"; },
     &set_limit<&kernel::Limits::processes, 1u << 16>},
    {"--max-threads", "", "N", "a number",
     [] { return "the most threads of one run alive at once, of all its processes (default: " +
                 std::to_string(kDefaults.threads) + "); past it create_thread and fork give -1"; },
     &set_limit<&kernel::Limits::threads, 1u << 20>},
    {"--max-disk", "", "MIB", "a number of MiB",
     [] { return "the most bytes one run writes, in MiB, into files of the sandbox and the sound directory "
                 "together (default: " + std::to_string(kDefaults.disk >> 20) + "); past it write gives what "
                 "fitted, then QK_EIO, and sound files keep no more"; },
     &set_limit<&kernel::Limits::disk, 1u << 24, 20>},
    // The clock and the scheduler.
    {"--clock", "", "real|virtual", "real or virtual",
     [] { return std::string("real: delays and time-outs take real time (the run sleeps while every thread "
                             "waits) and get_time gives the host's local time; virtual: the clock moves on "
                             "a millisecond a quantum of running code and jumps to the next deadline when "
                             "every thread waits, so delays cost no time and runs repeat exactly, from "
                             "2000-01-01 00:00 (default: real when the console is shown on a terminal, "
                             "virtual otherwise)"); },
     [](RunOptions& o, const std::string& v) {
       if (v == "real") o.clock = kernel::ClockMode::Real;
       else if (v == "virtual") o.clock = kernel::ClockMode::Virtual;
       else return std::string("not real or virtual");
       return std::string();
     }},
    {"--sched-seed", "", "N", "a number",
     [] { return std::string("chaos scheduling, to find races: quanta of random length that end at random "
                             "instructions, drawn from the seed N (0 to 2^32-1); the same seed and input "
                             "give the same run again on the virtual clock (default: fixed quanta that end "
                             "between blocks)"); },
     [](RunOptions& o, const std::string& v) {
       auto n = parse_number(v);
       if (!n) return std::string("not a number");
       // The seed must fit in 32 bits: 4294967295 is taken, 4294967296 is refused.
       if (*n > 0xFFFFFFFFu) return std::string("not from 0 to 4294967295");
       o.machine.sched_seed = *n;
       return std::string();
     }},
    // The CPU engine.
    {"--cpu", "", "ENGINE", "an engine",
     [] { return std::string("the CPU engine guest code runs on: unicorn (the default: emulated, and "
                             "deterministic), native (the host processor itself, in a sandboxed process "
                             "that can make no system call; needs ptrace and seccomp) or auto (native "
                             "where this host allows it, else unicorn); the QUOLL_CPU environment variable "
                             "gives the default"); },
     [](RunOptions& o, const std::string& v) {
       // Only the spelling is checked here, not whether this host can run the engine.
       if (v != "unicorn" && v != "native" && v != "auto") return std::string("not unicorn, native or auto");
       o.machine.engine.name = v;
       return std::string();
     }},
    {"--verbose", "", "", "",
     [] { return std::string("say on standard error which CPU engine runs the program, and for --cpu auto "
                             "why it is not the native one when it is not"); },
     [](RunOptions& o, const std::string&) {
       o.verbose = true;
       return std::string();
     }},
    {"--trace", "", "", "",
     [] { return std::string("write every kernel call to standard error as pid:tid caller name(args) -> "
                             "result, the caller as its address and module!symbol+offset"); },
     [](RunOptions& o, const std::string&) {
       o.trace = true;
       return std::string();
     }},
    {"--brief-faults", "", "", "",
     [] { return std::string("report a fault in one line (the fault, the address, the code as "
                             "module!symbol+offset and file:line) without the registers and the backtrace "
                             "that follow it by default"); },
     [](RunOptions& o, const std::string&) {
       o.machine.fault_details = false;
       return std::string();
     }},
    {"--filter", "", "", "",
     [] { return std::string("run the program as a filter: the bytes it writes to descriptor 1 go to "
                             "standard output unchanged, and all console text (the module banners, printf, "
                             "descriptor 2) to standard error; when standard output is a terminal, both stay "
                             "console text"); },
     [](RunOptions& o, const std::string&) {
       o.filter = true;
       return std::string();
     }},
    // Debugging with GDB.
    {"--gdb", "", "PORT", "a port number",
     [] { return std::string("wait for GDB's remote protocol on 127.0.0.1:PORT (0: any free port, named on "
                             "standard error) and stop the program before its first instruction; see "
                             "docs/debugging.md"); },
     [](RunOptions& o, const std::string& v) {
       auto n = parse_number(v);
       if (!n || *n > 65535) return std::string("not a port number from 0 to 65535");
       // Port 0 is a real request, for any free port, so it must stay distinct from no request:
       // the caller reads a negative gdb_port as not given.
       o.gdb_port = static_cast<int>(*n);
       return std::string();
     }},
    {"--gdb-on-fault", "", "", "",
     [] { return std::string("run without a debugger until a thread faults, then wait for GDB there (on "
                             "the --gdb port, else any free port, named on standard error) with the faulting "
                             "state kept"); },
     [](RunOptions& o, const std::string&) {
       o.gdb_on_fault = true;
       return std::string();
     }},
    {"--help", "-h", "", "",
     [] { return std::string("show this text"); },
     [](RunOptions& o, const std::string&) {
       o.help = true;
       return std::string();
     }},
    {"--version", "", "", "",
     [] { return std::string("show the kit's name and version"); },
     [](RunOptions& o, const std::string&) {
       o.version = true;
       return std::string();
     }},
};

// Finds the row whose name or alias is exactly `a`, or answers null. The text is compared whole,
// so --root=DIR matches nothing; the value has to be the next argument. The test for an empty
// alias matters: without it an empty argument would equal the empty alias of the first row and be
// taken for --mod-dir.
const Option* find_option(std::string_view a) {
  for (const Option& o : kOptions)
    if (a == o.name || (!o.alias.empty() && a == o.alias)) return &o;
  return nullptr;
}

// `text` wrapped to lines of at most `width` characters, each after `indent`
// spaces but the first, which continues `first`.
std::string wrap(std::string first, std::string_view text, size_t indent, size_t width = 79) {
  std::string out;
  std::string line = std::move(first);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(at, end - at);
    // A line no longer than the indent holds no words yet, so the next word needs no space before
    // it. This also covers a `first` padded exactly to the indent, as usage() passes it.
    bool empty = line.size() <= indent;
    // The 1 is the space before the word: at width 79 a line of 70 characters still takes a word
    // of 8, but one of 9 starts a new line. A word too long for any line is never split; it stands
    // on a line of its own and runs past the width.
    if (!empty && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.assign(indent, ' ');
      empty = true;
    }
    if (!empty) line += ' ';
    line += word;
    // Steps over the space. After the last word this is one past the end of the text, which ends
    // the loop.
    at = end + 1;
  }
  return out + line + "\n";
}

// Where the help text starts on each line: option heads are padded to this width, and wrapped
// lines are indented by it.
constexpr size_t kHelpColumn = 21;

}  // namespace

// Reads options up to the program name, then takes the rest as the program's arguments. On an
// error the options read so far stay in the result, so a caller must look at the error first.
Parsed parse(const std::vector<std::string>& args) {
  Parsed r;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // Steps past the -- so that `i` names the program, which may then begin with a dash: `-- -x`
      // runs a program called -x.
      ++i;
      break;
    }
    const Option* o = find_option(a);
    if (!o) {
      // A lone dash or an empty argument is no option and ends the loop as the program name.
      // Anything longer that begins with a dash must be in the table.
      if (a.size() > 1 && a[0] == '-') {
        r.error = "unknown option " + a;
        return r;
      }
      break;
    }
    std::string value;
    if (!o->value.empty()) {
      if (i + 1 >= args.size()) {
        r.error = std::string(o->name) + " needs " + std::string(o->needs);
        return r;
      }
      // The next argument is the value whatever it looks like, even another option's name. Moving
      // `i` on keeps the loop from reading it a second time.
      value = args[++i];
    }
    // The message names the option, its value if it takes one, and the reason, as in
    // "--max-threads 0: not from 1 to 1048576".
    if (std::string why = o->apply(r.options, value); !why.empty()) {
      r.error = std::string(o->name) + (o->value.empty() ? "" : " " + value) + ": " + why;
      return r;
    }
    // Returns before a program is asked for; otherwise --help alone would end in "no program
    // given". Arguments after it are not checked.
    if (r.options.help || r.options.version) return r;
  }
  // Reached when every argument was an option or a value, or when -- came last.
  if (i >= args.size()) {
    r.error = "no program given";
    return r;
  }
  r.options.program = args[i];
  // A program that is there but no file (a directory, a FIFO that would
  // wait for a writer, a device) is refused before anything runs; a missing
  // one is the loader's to report.
  {
    std::error_code ec;
    auto st = std::filesystem::status(args[i], ec);
    if (std::filesystem::exists(st) && !std::filesystem::is_regular_file(st)) {
      r.error = args[i] + ": not a regular file";
      return r;
    }
  }
  // `i` is below the size here, so the start is at most end(), and a program named last gets an
  // empty list.
  r.options.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  return r;
}

// Builds the help text from the table, one entry for each row, then adds the paragraph on Ctrl-C.
std::string usage() {
  std::string u =
      "usage: quoll-run [OPTION]... [--] PROGRAM [ARG]...\n"
      "Runs the Quoll program PROGRAM (a PE32 i386 image built with quoll-cc) on the\n"
      "stand-in kernel. The exit status is the program's exit code (its low 8 bits).\n"
      "\n"
      "options:\n";
  for (const Option& o : kOptions) {
    std::string head = "  ";
    if (!o.alias.empty()) head += std::string(o.alias) + ", ";
    head += o.name;
    if (!o.value.empty()) head += " " + std::string(o.value);
    // The head always gets at least one space after it, and short ones are padded to the column.
    head.resize(std::max(head.size() + 1, kHelpColumn), ' ');
    // A head too long for the column gets a line of its own, without the added space, and its text
    // starts on the next. "  --max-process-memory MIB" is 26 characters, 27 with the space, so it
    // goes this way; "  -h, --help" is 12 and shares its line.
    if (head.size() > kHelpColumn) {
      u += head.substr(0, head.size() - 1) + "\n";
      head.assign(kHelpColumn, ' ');
    }
    u += wrap(head, o.help(), kHelpColumn);
  }
  u += "\n";
  // With no head and an indent of 0 the paragraph runs over the full width.
  u += wrap("",
            "Ctrl-C, or SIGINT from another process, raises signal 2 in the foreground process: the program, "
            "or a process it made the foreground one (see quoll/signal.h). A handler for it runs when a "
            "thread returns from pause; a program without one goes on. A Ctrl-C while the signal of the last "
            "one is still pending, or one before the program registered its user area, ends that process "
            "with status 130 (the program with every process it started). While a thread of the foreground "
            "process waits in pause, the run waits for Ctrl-C even when nothing else can run.",
            0);
  return u;
}

// The clock for a run without --clock. The caller passes whether the stream that carries the
// console is a terminal, which is standard error when --filter keeps the program's data apart.
kernel::ClockMode default_clock(bool console_on_terminal) {
  return console_on_terminal ? kernel::ClockMode::Real : kernel::ClockMode::Virtual;
}

}  // namespace quoll::run
