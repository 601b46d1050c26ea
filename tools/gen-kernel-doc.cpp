// gen-kernel-doc: prints docs/kernel-calls.md, the stand-in kernel's kernel
// calls, from the call table (quoll::kernel::kCalls, made from
// <quoll/kernel_calls.def>), the dispatcher's list of served calls, and the
// notes below, one for every call number of the table.
//
//   gen-kernel-doc > docs/kernel-calls.md
//
// A call in the table without a note here, or a note for a number that is
// no call, stops the tool with an error: the document cannot fall behind
// the table. The test kernel_doc compares the document with this output.
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "kernel/calls.h"
#include "kernel/kernel.h"
#include "util/text.h"

namespace {

using quoll::kernel::ArgKind;
using quoll::kernel::kCalls;
using quoll::kernel::kMaxCall;
using quoll::lower;

// What the stand-in kernel does for each call, keyed by call number.
const std::map<int, std::string_view> kNotes = {
    {1, "Prints the text at the cursor of the 80x25 screen (the rules are in <quoll/console.h>). Answers the "
        "number of bytes printed; -1 for an unreadable string."},
    {2, "Ends the calling process with the exit code: every thread stops, its open files and directories close, "
        "its kernel objects are released, and a parent waiting in wait or waitpid gets the code. quoll-run's exit "
        "status is the low 8 bits of the code of the process it started. No result."},
    {3, "Registers the library's R3_EXPORT record (scheduler entry, thread-start entry, user-area address): the "
        "kernel copies the three words. The kernel enters user code only through these two entries. Answers 0."},
    {4, "A yield: the calling thread stays runnable and the scheduler runs the next thread. Answers 0."},
    {5, "Waits for the next key and answers its code (the codes are in <quoll/console.h>). When no key can come any more "
        "(the key script is used up, the terminal's input ended, or there is no key source) the process is ended "
        "with -1 and one warning line says why."},
    {6, "As call 5, and stores the key's control-key state (1 Shift, 2 Ctrl, 4 Alt) through the pointer; a null "
        "pointer asks for no state, a bad one gives -1."},
    {7, "Allocates a block of the process's heap (kernel memory at or above 0x80000000, mapped readable and "
        "writable) and answers its address, or 0 when there is no room."},
    {8, "Releases a block that call 7 gave out and answers 0 (0 too for a null pointer); an address that is not a "
        "live block is refused with one warning line and -1."},
    {9, "Starts a thread of the calling process in the registered thread-start entry with the function and its "
        "parameter on a new stack of the given size (rounded up to whole pages, at least 16 KiB, at most 64 MiB) with a page below it that belongs to no stack (kernel calls refuse it; the stacks of a process's threads share a few large mappings, so a thread's overflow into it is not caught as a fault). "
        "Answers the thread id, or -1 before call 3 registered an entry. The state argument is not used: every "
        "thread starts at once, and the process snapshot shows whether a thread runs or waits."},
    {10, "Ends a thread: 0 or the caller's own id ends the caller (exit code 0, no result); another live thread "
         "of the process ends with exit code -1 and the answer is 0; -1 for no such thread."},
    {11, "Answers the calling thread's id. Thread and process ids come from one counter, so an id names at most "
         "one of either."},
    {12, "Makes a named block of zeroed shared memory (1 byte to 64 MiB, mapped in whole pages) and answers its "
         "id, or -1 for a name in use, a bad name or size."},
    {13, "Gives up a shared-memory id, removing every mapping made through it; 0, or -1 for an id the process "
         "does not hold."},
    {14, "Maps the block into the calling process at an address of its own and stores that address at the "
         "pointer; 0, or -1 (bad id, pointer not writable, no room)."},
    {15, "Removes the mapping at the address that call 14 stored for this id; 0, or -1."},
    {16, "Answers a new id of the existing block with that name, or -1."},
    {17, "Takes the block's lock, waiting while another thread holds it. Not recursive: the holder asking again "
         "gets -1. A lock whose holder ended is free."},
    {18, "Frees the block's lock; -1 for any thread but the holder."},
    {19, "Opens a file of the sandbox (flags 0 read, 1 create or empty, 2 write) and answers a kernel handle "
         "(from 100 on), or a negative error. Names resolve beneath quoll-run's root; nothing leads outside it. "
         "Details in <quoll/kfiles.h>."},
    {20, "Closes a file or directory handle; closing the console handles 0 to 2 succeeds and changes nothing. "
         "0, or QK_EBADF."},
    {21, "Reads up to the count into the buffer and answers the bytes read, 0 at the end of the file. Handle 0 "
         "reads quoll-run's standard input when that is neither a terminal nor replaced by a key script; "
         "otherwise it gives QK_EBADF (the console's input is the keyboard)."},
    {22, "Writes the buffer and answers the bytes written. Handles 1 and 2 print on the console; a file opened "
         "without write access gives QK_EBADF."},
    {23, "Moves the position (origin 0 start, 1 current, 2 end) and answers the new position from the start of "
         "the file; positions below 0 or above 0x7FFFFFFF are refused with QK_EINVAL."},
    {24, "Renames or moves a file or directory within the sandbox; an existing new name gives QK_EEXIST. 0 or a "
         "negative error."},
    {25, "Waits the given number of milliseconds on the run's clock (quoll-run --clock). Virtual: when every "
         "thread waits, the clock jumps to the earliest deadline, so a delay costs no real time. Real: the delay "
         "takes that much real time, the run sleeping while every thread waits. 0 returns at once. Answers 0."},
    {26, "Waits until a signal with a valid handler is pending and no other thread of the process is in the "
         "library's signal scan (at once when one is pending already), then runs the scan in this thread on its "
         "way back; the other threads in pause go on waiting, so one raise runs its handler once. A raise that "
         "leaves nothing to deliver (no valid handler) ends the wait of every thread in pause without a scan. "
         "quoll-run raises signal 2 on Ctrl-C and waits for it while a thread of the process Ctrl-C reaches is in "
         "pause, even when nothing else can run. Answers 0."},
    {27, "Makes a counting semaphore (maximum at least 1, initial count 0 to the maximum) under a name not in "
         "use (\"\" for an unnamed one); answers its handle or -1."},
    {28, "Answers a new handle of the existing semaphore with that name, or -1."},
    {29, "Closes a semaphore handle; 0 or -1."},
    {30, "Adds the amount (0 counts as 1) to the count; -1 and no change when that would pass the maximum."},
    {31, "Takes one from the count, waiting without limit while it is 0; waiters are served in the order they "
         "came. 0, or -1 for a bad handle or one closed during the wait."},
    {34, "Stores the cursor's column and row at the two pointers; 0, or -1 for a bad pointer."},
    {35, "Moves the cursor to the column (0-79) and row (0-24); 0, or -1 outside the screen."},
    {36, "Makes the process the foreground one, which Ctrl-C reaches under quoll-run (once it has ended, the "
         "first process again): 0, or -1 for an id that is no live process."},
    {37, "Answers 1 when a key is waiting, else 0. A program that keeps asking after the keys have run out is "
         "ended after a million answers of 0 in a row, with a warning line."},
    {38, "Shows the text on the screen from the cell at the column and row on, row after row, without moving "
         "the cursor or scrolling; 0, or -1 outside the screen."},
    {39, "Opens a directory and takes its listing (names in byte order, without \".\" and \"..\"); answers a "
         "handle or a negative error."},
    {40, "Fills the 328-byte entry record (name, dwInfo with bit 31 for a directory and the size in the low 31 "
         "bits, an 8.3 name) with the next entry and answers 0, or QK_ENOENT when none is left."},
    {41, "Closes a directory handle; 0 or QK_EBADF."},
    {42, "Blanks the row from the column to its end; 0, or -1 outside the screen."},
    {43, "Copies the calling process (memory, the semaphore, event and shared-memory handles, open files); the "
         "child's one thread continues from this call with 0, the parent gets the child's id, or -1."},
    {44, "Waits for any child process to end and stores its exit code at the pointer (null: not stored); "
         "answers the child's id, or -1 when the process has no child left to wait for."},
    {45, "As call 44 for the child with that id (-1: any child)."},
    {46, "Starts the program file of the sandbox with the argument and environment vectors (at most 1024 "
         "strings of 4096 bytes each) as a new child process that runs beside its parent, and answers its id. "
         "Negative: QK_EINVAL for a bad name or vector, the file error, or -8 for a file that is no loadable "
         "program (with a warning line naming the reason)."},
    {47, "Answers 0: the console is a text screen."},
    {48, "Answers the address of the process's KEXECVE_PARAM record: the argument count, argument vector and "
         "environment vector that main receives, with their strings, in kernel memory of the process."},
    {49, "Fills the eight-word time record (year, month, day, hour, minute, second, millisecond, day of the "
         "week) from the run's clock: with the real clock (quoll-run's default on a terminal) the host's local "
         "time; with the virtual one that clock from 2000-01-01 00:00:00.000, so runs repeat exactly. 0, or -1 "
         "for a bad pointer."},
    {50, "Takes note of the foreground thread: 0, or -1 for an id that is no live thread."},
    {51, "Sets a thread's alias (at most 31 characters; 0 names the caller), shown in the snapshot; 0 or -1."},
    {52, "Sets the alias of the process of the thread named (0: the caller's), or of the process with that id; "
         "0 or -1."},
    {53, "Answers the calling process's id."},
    {54, "Copies the R3_EXPORT record registered with call 3 to the pointer; 0, or -1 before registration."},
    {55, "Waits for a thread of the calling process to end and stores its exit code; answers its id, or -1 for "
         "no such thread or the caller itself."},
    {56, "Builds the process snapshot (every process that has not ended and its live threads, the layout of "
         "<quoll/proc.h>) in a new heap block of the caller and answers its address, or 0."},
    {57, "Opens sound device 0 or 1 for the process, with an event handle (0: none) raised once for each "
         "buffer played to its end; answers the sound handle, or -1 while the device is open."},
    {58, "Plays out what is still queued (without waiting), finishes the device's WAV file and releases the "
         "device; 0 or -1."},
    {59, "Queues the bytes as one buffer (at most 16 MiB waiting in all) and answers the count, or -1. Devices "
         "play on the run's clock; under quoll-run --sound-dir what a device plays goes to a WAV file there, "
         "named p<pid>-<device>-<n>.wav, which ends with the last frame played."},
    {60, "Pauses the device, or lets a paused one play on: answers 1 when now paused, 0 when playing."},
    {61, "Drops every queued byte not yet played (those buffers raise no event); answers 0."},
    {62, "Sets the place in the sound, in frames, where the next frame played goes (up to the larger of what has "
         "been played and the declared length); 0, or -1 beyond."},
    {63, "Stores the name of device 0 or 1 (\"wave0\", \"wave1\") with its NUL; 0, or -1 for another index."},
    {64, "Sets the format before the first write: sample rate 1 to 384000 Hz, 8, 16, 24 or 32 bits, 1 to 8 "
         "channels, and the sound's length in frames (0: not known; a place snd_seek may reach, no silence written). Default 44100 Hz, 16 bits, 2 channels. 0, "
         "or -1 after a write or for values outside those ranges."},
    {65, "Answers a handle of the event with that name, making it when there is none (\"\" makes an unnamed "
         "event); the handle is never 0; -1 for a bad name."},
    {66, "Closes an event handle; answers 0."},
    {67, "Takes one raise of the event, waiting at most the time-out in milliseconds on the run's clock (0: "
         "do not wait; 0xFFFFFFFF: no limit). 0 when a raise was taken, 1 when the time ran out, -1 for a bad "
         "handle."},
    {68, "Raises the event once: the first waiting thread goes on, or the next wait returns at once. Answers 0."},
    {69, "Answers the lowest id among live processes with that alias, or -1 (the empty alias names none)."},
    {70, "Answers the processor's use in percent (0 to 100) since the last nonzero flag (or the start of the "
         "run); a nonzero flag then starts a new measure. Under --clock real, the share of host time spent running "
         "threads and serving their calls rather than waiting with every thread idle; under the virtual clock, "
         "whose time is not host time, always 0."},
};

std::string_view kind_name(ArgKind k) {
  switch (k) {
    case ArgKind::INT: return "INT";
    case ArgKind::WORD: return "WORD";
    case ArgKind::HALF: return "HALF";
    case ArgKind::PTR: return "PTR";
    case ArgKind::STR: return "STR";
    case ArgKind::BLK1: return "BLK1";
    case ArgKind::BLK2: return "BLK2";
    case ArgKind::BLK3: return "BLK3";
  }
  return "?";
}

}  // namespace

std::string mib(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// The limits the kernel enforces, with their defaults as the kernel has
// them, and the quoll-run option that sets each (if any).
void limits_section(std::ostream& o) {
  const quoll::kernel::Limits l{};
  struct Row {
    const char* what;
    std::string value;
    const char* field;
    const char* option;
    const char* beyond;
  };
  const Row rows[] = {
      {"all guest memory of one run: images, heaps, stacks, shared memory, fork copies", mib(l.memory), "memory",
       "`--max-memory MIB`",
       "the call that would map more fails: `malloc` 0, `shmem_create`, `create_thread`, `fork` -1, `execve` -8"},
      {"all memory one process maps, its shared-memory windows included", mib(l.process_memory),
       "process_memory", "`--max-process-memory MIB`", "as above; `shmem_attach` -1"},
      {"processes of one run alive at once", std::to_string(l.processes), "processes", "`--max-processes N`",
       "`fork` -1, `execve` -8"},
      {"threads of one run alive at once", std::to_string(l.threads), "threads", "`--max-threads N`",
       "`create_thread` -1, `fork` -1"},
      {"bytes one run writes into files of the sandbox and the sound directory", mib(l.disk), "disk",
       "`--max-disk MIB`", "`write` writes what fits, then gives `QK_EIO`; a sound file keeps no more"},
      {"the position a `write` may leave in a file", "0x7FFFFFFF", "-", "",
       "the whole `write` is refused with `QK_EINVAL`, so `lseek` can answer every position"},
      {"the heap of one process", mib(l.heap), "heap", "", "`malloc` 0"},
      {"one shared-memory block", mib(l.shared_block), "shared_block", "", "`shmem_create` -1"},
      {"the stack of a process's first thread", mib(l.main_stack), "main_stack", "",
       "a stack fault (a guard page lies below)"},
      {"the stack `create_thread` gives", mib(l.thread_stack), "thread_stack", "", "`create_thread` -1"},
      {"a program's arguments and environment, with their vectors", mib(l.exec_args), "exec_args", "",
       "the program does not start (`execve` -8)"},
      {"entries of `execve`'s `argv` or `envp`", std::to_string(l.exec_vector), "exec_vector", "", "`execve` -22"},
      {"characters of one of those strings", std::to_string(l.exec_string), "exec_string", "", "`execve` -22"},
      {"a program file `execve` reads", mib(l.program_file), "program_file", "", "`execve` -8"},
      {"modules importing modules", std::to_string(l.import_depth) + " deep", "import_depth", "",
       "the program does not load"},
  };
  o << "\n## Limits\n\n"
       "What the stand-in kernel refuses beyond these, checked before the host\n"
       "allocates anything; each is a field of `MachineOptions::limits`\n"
       "(`sim/kernel/kernel.h`), and `quoll-run` sets those with an option.\n\n"
       "| limit | default | field | quoll-run | beyond it |\n"
       "|---|---|---|---|---|\n";
  for (const Row& r : rows)
    o << "| " << r.what << " | " << r.value << " | " << (r.field == std::string("-") ? "-" : "`" + std::string(r.field) + "`") << " | " << (*r.option ? r.option : "-") << " | "
      << r.beyond << " |\n";
}

int main() {
  for (const auto& [n, note] : kNotes) {
    if (n < 1 || n > kMaxCall || !kCalls[static_cast<size_t>(n)].present()) {
      std::cerr << "gen-kernel-doc: a note for call " << n << ", which the call table does not have\n";
      return 1;
    }
  }
  quoll::kernel::Dispatcher d;
  quoll::kernel::register_all_calls(d);

  std::ostringstream o;
  o << "# Kernel calls of the stand-in kernel\n\n"
       "<!-- Generated by tools/gen-kernel-doc.cpp from the call table; do not edit.\n"
       "     Regenerate with: cmake --build build --target kernel-doc -->\n\n"
       "Quoll programs reach the kernel only through `ulib.mod`, which issues the\n"
       "calls below through two software-interrupt gates. This page says, for each\n"
       "call, how it is issued and what the stand-in kernel (`quoll-run`, `sim/`)\n"
       "does with it. The library functions that issue them are described in\n"
       "`sdk/include/quoll/*.h`.\n\n"
       "## How a call arrives\n\n"
       "- **Gate 0x50** takes the address of a 16-byte record in EAX: call number,\n"
       "  one parameter, the result (written by the kernel), and a word that is 0. The\n"
       "  parameter is a value, or (`BLK1` to `BLK3`) the address of a block of one to\n"
       "  three argument words.\n"
       "- **Gate 0x52** takes the call number and its arguments on the caller's stack;\n"
       "  the argument count comes from the caller's stack clean-up after the call.\n"
       "  The count includes the number word, so it is one more than the argument\n"
       "  count below.\n"
       "- A number outside the table, a call through the other gate, or a gate 0x52\n"
       "  call with another count gets one warning line on standard error and the\n"
       "  result -1; so does a call whose arguments point outside the process's\n"
       "  memory, or one the host cannot complete (out of memory). A program never\n"
       "  faults in the kernel, and nothing a call meets on the host ends the run.\n"
       "- `quoll-run --trace` writes one line a call to standard error:\n"
       "  `pid:tid caller name(args) -> result`, the caller as `module!symbol+offset`.\n"
       "  A call that waits is written when it completes.\n\n"
       "## The console under quoll-run\n\n"
       "Printed text goes to standard output as printed; when standard output is a\n"
       "terminal, the 80x25 screen is drawn on it instead. Keys come from the key\n"
       "script given with `--keys`, else from the terminal when standard input is\n"
       "one (in raw mode). When standard input is neither, it is the byte stream that\n"
       "reading handle 0 (descriptor 0) gives, and the keyboard has no keys. Time is\n"
       "virtual: it moves on when every thread waits.\n\n"
       "Argument kinds: `INT` signed word, `WORD` unsigned word, `HALF` a 16-bit value\n"
       "widened to a word, `PTR` an address, `STR` the address of a NUL-terminated\n"
       "text, `BLK1`, `BLK2`, `BLK3` the address of a block of 1, 2 or 3 words.\n"
       "Negative file results are the `QK_` errors of `<quoll/kfiles.h>`.\n\n"
       "## The calls\n\n"
       "| # | name | gate | arguments | the stand-in kernel |\n"
       "|---|---|---|---|---|\n";
  for (const auto& c : kCalls) {
    if (!c.present()) continue;
    auto it = kNotes.find(c.number);
    if (it == kNotes.end()) {
      std::cerr << "gen-kernel-doc: call " << c.number << " (" << c.name << ") has no note; add one to kNotes\n";
      return 1;
    }
    std::string args = std::to_string(c.argc);
    if (c.argc > 0) {
      args += ": ";
      for (int i = 0; i < c.argc; ++i) {
        if (i) args += ", ";
        args += kind_name(c.kinds[static_cast<size_t>(i)]);
      }
    }
    char gate[8];
    std::snprintf(gate, sizeof gate, "0x%X", c.gate);
    o << "| " << c.number << " | `SCTYPE_" << c.name << "` (" << lower(c.name) << ") | " << gate << " | " << args
      << " | ";
    if (!d.served(c.number)) o << "**Not served**: one warning line, result -1. ";
    o << it->second << " |\n";
  }
  o << "\nNumbers 32 and 33 are no calls of Quoll: they get the warning and -1 like\n"
       "any number outside the table.\n";
  limits_section(o);
  std::cout << o.str();
  return 0;
}
