// Buffered streams: the mode rules of fopen, the reading loop in byte and
// line mode, where "fread: eof\n" is printed, feof against the size found
// at open time, and the calls that only check their stream.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_files.h"
#include "harness/guest_process.h"

using quoll::harness::GuestProcess;
using quoll::kernel::Call;
using quoll::kernel::CallResult;
using quoll::test::FakeFiles;

namespace {

// Guest arguments are 32-bit words, so a negative size travels as its bit pattern: -1 becomes
// 0xFFFFFFFF.
uint32_t u(int32_t v) { return static_cast<uint32_t>(v); }
const std::string kEof = "fread: eof\n";

// FT fields.
constexpr uint32_t kHandle = 0, kPos = 4, kBuffLen = 8, kBuffPos = 12, kFileSize = 16, kBuff = 20;

// One guest process with its scripted files. Tests build a new one for each case they must keep
// apart, since they rely on the first descriptor being 3 and the first kernel handle being 100.
struct Proc {
  GuestProcess p = GuestProcess::with_ulib();
  FakeFiles fs;
  Proc() { fs.install(p); }

  // Reads the result as signed, for functions that answer -1. Calls that return an address go
  // through p.call and stay unsigned.
  int32_t call(const char* fn, std::initializer_list<uint32_t> args = {}) {
    return static_cast<int32_t>(p.call(fn, args));
  }
  uint32_t fopen(const std::string& name, const std::string& mode) {
    return p.call("fopen", {p.str(name), p.str(mode)});
  }
  // Opens a stream on the given bytes, then wipes the console, the trace and the list of file
  // calls, so a test counts only what happens after fopen. The check is EXPECT_NE because an
  // ASSERT cannot be used in a function that returns a value.
  uint32_t stream_on(const std::string& data) {
    fs.files["/f"] = data;
    uint32_t ft = fopen("/f", "r");
    EXPECT_NE(ft, 0u);
    p.clear_console();
    p.clear_trace();
    fs.seen.clear();
    return ft;
  }
  // Signed, so that a negative read result kept in the record, such as -5, can be compared
  // directly.
  int32_t field(uint32_t ft, uint32_t off) const { return static_cast<int32_t>(p.u32(ft + off)); }
};

// Spells out CR and LF, so a failed comparison shows which line end was delivered: "A\r\n" becomes
// "A<CR><LF>".
std::string show(const std::string& s) {
  std::string r;
  for (unsigned char ch : s) {
    if (ch == 13) r += "<CR>";
    else if (ch == 10) r += "<LF>";
    else r += static_cast<char>(ch);
  }
  return r;
}

// --- fopen -----------------------------------------------------------------

TEST(Stream, ModeCharactersChooseTheOpenFlags) {
  // The order of the characters does not matter ("+w" equals "w+"), and "b", "t" or an unknown
  // letter changes nothing. "w" gives 3 with or without "+", while "a" adds no flag and only
  // decides where the stream starts.
  struct Case {
    const char* mode;
    uint32_t flags;
    bool at_end;
  } const cases[] = {
      {"", 0, false},   {"r", 0, false},  {"rb", 0, false}, {"rt", 0, false}, {"x", 0, false},
      {"r+", 2, false}, {"+", 2, false},  {"a+", 2, true},  {"a", 0, true},   {"ab", 0, true},
      {"w", 3, false},  {"wb", 3, false}, {"w+", 3, false}, {"+w", 3, false}, {"wa", 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("mode \"") + c.mode + "\"");
    Proc t;
    t.fs.files["/f"] = "0123456789";
    t.p.clear_trace();
    uint32_t ft = t.fopen("/f", c.mode);
    ASSERT_NE(ft, 0u);
    auto opens = t.p.calls(19);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].args[1], c.flags);
    // Mode "w" has flags 3, and 3 & 1 is set, so the size is 0; "a+" has flags 2, so all 10 bytes
    // remain and ftell starts at 10.
    int32_t size = (c.flags & 1) ? 0 : 10;  // flag 1 truncates in the scripted kernel
    EXPECT_EQ(t.field(ft, kFileSize), size);
    EXPECT_EQ(t.call("ftell", {ft}), c.at_end ? size : 0);
    // Each pair is the offset and the origin of one seek: {0, 2} goes to the end and {0, 0} to the
    // start. For "wa" the file is empty and ftell is 0 either way, so only this list shows that
    // the stream was left at the end.
    std::vector<std::vector<uint32_t>> seeks;
    for (auto& s : t.fs.seen)
      if (s.number == 23) seeks.push_back({s.words[1], s.words[2]});
    if (c.at_end)
      EXPECT_EQ(seeks, (std::vector<std::vector<uint32_t>>{{0, 2}})) << "left at the end";
    else
      EXPECT_EQ(seeks, (std::vector<std::vector<uint32_t>>{{0, 2}, {0, 0}})) << "to the end and back";
    EXPECT_TRUE(t.p.calls(21).empty()) << "fopen reads no data";
  }
}

TEST(Stream, FopenMakesARecordWithAnEmptyBuffer) {
  Proc t;
  t.fs.files["/f"] = "abc";
  t.p.clear_trace();
  uint32_t ft = t.fopen("/f", "r");
  ASSERT_NE(ft, 0u);
  auto mallocs = t.p.calls(7);
  ASSERT_EQ(mallocs.size(), 1u);
  // Five 4-byte fields take 20 bytes, and the 1024-byte buffer at kBuff follows them: 20 + 1024 =
  // 1044.
  EXPECT_EQ(mallocs[0].args[0], 1044u);
  // The record holds the process's descriptor, 3, and not the kernel handle behind it, which is
  // 100 in these tests.
  EXPECT_EQ(t.field(ft, kHandle), 3);
  EXPECT_EQ(t.field(ft, kPos), 0);
  EXPECT_EQ(t.field(ft, kBuffLen), 0);
  EXPECT_EQ(t.field(ft, kBuffPos), 0);
  EXPECT_EQ(t.field(ft, kFileSize), 3);
  auto buff = t.p.read(ft + kBuff, 1024);
  for (size_t i = 0; i < buff.size(); ++i) ASSERT_EQ(buff[i], 0) << "buffer byte " << i;
}

TEST(Stream, FopenRefusals) {
  Proc t;
  t.fs.files["/f"] = "abc";
  uint32_t name = t.p.str("/f"), mode = t.p.str("r"), missing = t.p.str("/none");
  struct Case {
    const char* what;
    uint32_t name, mode;
    // Opens that reach the kernel: a null pointer is refused before asking, while a missing file
    // is only found out by asking once.
    size_t opens;
  } const cases[] = {
      {"null name", 0, mode, 0}, {"null mode", name, 0, 0}, {"both null", 0, 0, 0}, {"missing file", missing, mode, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    t.p.clear_trace();
    EXPECT_EQ(t.p.call("fopen", {c.name, c.mode}), 0u);
    EXPECT_EQ(t.p.calls(19).size(), c.opens);
    EXPECT_TRUE(t.p.calls(7).empty()) << "no record made";
  }
  // A slot kept by the refused open of the missing file would push this descriptor past 3.
  EXPECT_EQ(t.call("open", {name, 0}), 3) << "no descriptor kept";
}

TEST(Stream, FopenWithoutMemoryClosesTheDescriptor) {
  Proc t;
  t.fs.files["/f"] = "abc";
  // The open has already succeeded when the allocation fails, so fopen has to undo it at both
  // levels: kernel handle 100 and slot 3 of the descriptor table.
  t.p.override_call(7, [](Call&) { return CallResult::of(0); });
  EXPECT_EQ(t.fopen("/f", "r"), 0u);
  EXPECT_EQ(t.fs.handles(20), std::vector<int32_t>{100});
  EXPECT_TRUE(t.fs.open.empty());
  EXPECT_EQ(t.call("get_proc_fd", {t.p.call("get_fd_tbl"), 3}), -1);
}

// --- fgets -----------------------------------------------------------------

// One fgets result: the line, or nullopt for null; and whether that call
// printed the end-of-file message.
struct Line {
  std::optional<std::string> text;
  // Can be true together with a text: the message belongs to the refill that finds nothing, and
  // that may happen while the last bytes are being delivered.
  bool eof_message;
};

// The lines are the results of successive fgets calls on one stream, each given the same size. The
// size includes the NUL, so 4 lets three characters through.
struct LinesCase {
  const char* name;
  std::string data;
  int32_t size;
  std::vector<Line> lines;
};

TEST(Stream, FgetsLineEnds) {
  // 1023 bytes and a CR fill the 1024-byte buffer exactly, so the LF is the first byte of the next
  // fill. 1500 bytes and a CR need two fills, 1024 and 477.
  const std::string k1023(1023, 'x'), k1500(1500, 'y');
  // After a CR the next byte is looked at and taken if it is an LF and there is room. That is why
  // "AB\r" at the end of the file prints the message, while a final CR LF ends its line without
  // another refill.
  const LinesCase cases[] = {
      {"CR LF ends a line", "AB\r\nCD", 100, {{"AB\r\n", false}, {"CD", true}, {std::nullopt, true}}},
      {"CR alone ends a line", "A\rB", 100, {{"A\r", false}, {"B", true}, {std::nullopt, true}}},
      {"LF alone ends nothing", "A\nB\r\n", 100, {{"A\nB\r\n", false}, {std::nullopt, true}}},
      {"cut by the size", "ABCDEF\r\n", 4, {{"ABC", false}, {"DEF", false}, {"\r\n", false}, {std::nullopt, true}}},
      {"CR and LF split by the size", "ABC\r\nD", 5, {{"ABC\r", false}, {"\nD", true}}},
      {"two CRs", "A\r\rB", 100, {{"A\r", false}, {"\r", false}, {"B", true}}},
      {"CR at the end of the file", "AB\r", 100, {{"AB\r", true}, {std::nullopt, true}}},
      {"CR LF across a refill", k1023 + "\r\nZ", 2000, {{k1023 + "\r\n", false}, {"Z", true}}},
      {"line longer than the buffer", k1500 + "\r", 2000, {{k1500 + "\r", true}}},
      {"size 2 takes one byte", "AB", 2, {{"A", false}, {"B", true}, {std::nullopt, true}}},
      {"empty file", "", 100, {{std::nullopt, true}, {std::nullopt, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Proc t;
    uint32_t ft = t.stream_on(c.data);
    // The 16 extra bytes of 0xEE let the check at buf + size notice a write beyond what the caller
    // offered.
    uint32_t buf = t.p.alloc(static_cast<uint32_t>(c.size) + 16, 0xEE);
    int32_t pos = 0;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(i + 1));
      const Line& want = c.lines[i];
      t.p.clear_console();
      uint32_t r = t.p.call("fgets", {buf, u(c.size), ft});
      EXPECT_EQ(t.p.console(), want.eof_message ? kEof : "");
      if (!want.text) {
        EXPECT_EQ(r, 0u);
        continue;
      }
      ASSERT_EQ(r, buf);
      EXPECT_EQ(show(t.p.read_str(buf, 4096)), show(*want.text));
      EXPECT_EQ(t.p.read(buf + c.size, 1)[0], 0xEE) << "nothing written past the buffer";
      pos += static_cast<int32_t>(want.text->size());
      // ftell counts the bytes handed out, not those already buffered: for "AB\r\nCD" it gives 4,
      // then 6, although one read fetched all six.
      EXPECT_EQ(t.call("ftell", {ft}), pos);
    }
  }
}

TEST(Stream, FgetsWithRoomForNoByteReadsNothing) {
  // Size 1 has room for the NUL alone, and even that is not written. INT32_MIN is the value for
  // which subtracting one for the NUL would overflow.
  for (int32_t size : {1, 0, -1, INT32_MIN}) {
    SCOPED_TRACE(size);
    Proc t;
    uint32_t ft = t.stream_on("abc");
    uint32_t buf = t.p.alloc(8, 0xEE);
    EXPECT_EQ(t.p.call("fgets", {buf, u(size), ft}), 0u);
    EXPECT_TRUE(t.p.calls(21).empty());
    EXPECT_EQ(t.p.read(buf, 1)[0], 0xEE);
  }
}

// --- fread and getc --------------------------------------------------------

TEST(Stream, FreadCountsBytesAndWritesNothingPastItsLimit) {
  struct Case {
    const char* name;
    std::string data;
    int32_t size, count;
    // Counts bytes, where standard fread counts whole items: 4 x 3 on 10 bytes gives 10, not 2.
    int32_t result;
    // The NUL appears only when the read falls short of size * count; a full read leaves the byte
    // after it alone, as a buffer of exactly that size requires.
    bool nul_after;     // a NUL follows the bytes delivered
    bool eof_message;
  } const cases[] = {
      {"4 x 3 on 10 bytes", "0123456789", 4, 3, 10, true, true},
      {"1 x 4 on 10 bytes", "0123456789", 1, 4, 4, false, false},
      {"request that empties the file", "0123", 2, 2, 4, false, true},
      {"3 x 1 on CR LF data", "\r\n\r\n", 3, 1, 3, false, false},
      {"empty file", "", 5, 1, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Proc t;
    uint32_t ft = t.stream_on(c.data);
    uint32_t limit = static_cast<uint32_t>(c.size * c.count);
    uint32_t buf = t.p.alloc(limit + 8, 0xEE);
    EXPECT_EQ(t.call("fread", {buf, u(c.size), u(c.count), ft}), c.result);
    auto bytes = t.p.read(buf, static_cast<size_t>(c.result));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.data.substr(0, static_cast<size_t>(c.result)));
    EXPECT_EQ(t.p.read(buf + c.result, 1)[0], c.nul_after ? 0 : 0xEE);
    EXPECT_EQ(t.p.console(), c.eof_message ? kEof : "");
    EXPECT_EQ(t.call("ftell", {ft}), c.result);
  }
}

TEST(Stream, BadReadArgumentsAreRefused) {
  Proc t;
  uint32_t ft = t.stream_on("abcdef");
  uint32_t buf = t.p.alloc(16, 0xEE);
  // 0x10000 * 0x10000 is 2^32, which wraps to 0 in 32 bits, and 2 * 0x40000000 is 2^31, one more
  // than a signed result can hold.
  struct Case {
    const char* name;
    uint32_t buf;
    int32_t size, count;
    uint32_t ft;
  } const cases[] = {
      {"null stream", buf, 1, 1, 0},       {"null buffer", 0, 1, 1, ft},
      {"size 0", buf, 0, 1, ft},           {"count 0", buf, 1, 0, ft},
      {"negative size", buf, -1, 1, ft},   {"negative count", buf, 1, -4, ft},
      {"product beyond 32 bits", buf, 0x10000, 0x10000, ft},
      {"product just beyond", buf, 2, 0x40000000, ft},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t.p.clear_trace();
    EXPECT_EQ(t.call("fread", {c.buf, u(c.size), u(c.count), c.ft}), -1);
    // The shared reading routine makes the same refusals when it is called directly.
    EXPECT_EQ(t.call("internal_xread", {c.buf, u(c.size), u(c.count), c.ft, 1}), -1);
    EXPECT_TRUE(t.p.calls(21).empty());
    EXPECT_EQ(t.p.read(buf, 1)[0], 0xEE) << "nothing written";
  }
  EXPECT_EQ(t.call("ftell", {ft}), 0);
}

TEST(Stream, GetcGivesBytesAsUnsignedValues) {
  Proc t;
  // The length 3 keeps the embedded NUL. "A" is added separately because it is a hex digit and
  // would otherwise join the \x80 escape.
  uint32_t ft = t.stream_on(std::string("\xFF\x00\x80", 3) + "A");
  // 0xFF has to come back as 255; sign-extended it would be -1 and look like the end of the file.
  for (int32_t want : {255, 0, 128}) {
    EXPECT_EQ(t.call("getc", {ft}), want);
    EXPECT_EQ(t.call("feof", {ft}), 0);
    EXPECT_EQ(t.p.console(), "");
  }
  EXPECT_EQ(t.call("getc", {ft}), 'A');
  EXPECT_EQ(t.p.console(), kEof) << "the last byte empties the buffer, whose refill finds nothing";
  EXPECT_EQ(t.call("feof", {ft}), 1);
  t.p.clear_console();
  EXPECT_EQ(t.call("getc", {ft}), -1);
  EXPECT_EQ(t.call("getc", {ft}), -1);
  EXPECT_EQ(t.p.console(), kEof + kEof) << "once per refill";
  EXPECT_EQ(t.call("ftell", {ft}), 4);
}

TEST(Stream, RefillsAreOneReadOfTheBufferSize) {
  Proc t;
  std::string data;
  // 1024 is not a multiple of 26, so a buffer repeated, skipped or swapped would break the letter
  // sequence.
  for (int i = 0; i < 3000; ++i) data += static_cast<char>('a' + i % 26);
  uint32_t ft = t.stream_on(data);
  uint32_t buf = t.p.alloc(3000);
  EXPECT_EQ(t.call("fread", {buf, 1, 3000, ft}), 3000);
  auto bytes = t.p.read(buf, 3000);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), data);
  std::vector<uint32_t> sizes;
  for (auto& s : t.fs.seen)
    if (s.number == 21) {
      sizes.push_back(s.words[2]);
      EXPECT_EQ(s.words[1], ft + kBuff);
      EXPECT_EQ(s.words[0], 100u);
    }
  // The 3000 bytes arrive as 1024, 1024 and 952. The fourth read comes as soon as the buffer is
  // empty, finds nothing and prints the one message.
  EXPECT_EQ(sizes, (std::vector<uint32_t>{1024, 1024, 1024, 1024}));
  EXPECT_EQ(t.p.console(), kEof);
}

TEST(Stream, AFailedReadIsTriedAgainNextTime) {
  Proc t;
  uint32_t ft = t.stream_on("abc");
  bool fail = true;
  // Returning nullopt leaves the call to the scripted files. The flag is captured by reference, so
  // clearing it later lets reads through again.
  t.fs.answer = [&](uint32_t n, const FakeFiles::Seen&) -> std::optional<int32_t> {
    if (n == 21 && fail) return -5;
    return std::nullopt;
  };
  uint32_t buf = t.p.alloc(8);
  EXPECT_EQ(t.call("fread", {buf, 1, 2, ft}), 0);
  EXPECT_EQ(t.p.console(), kEof);
  // The error is stored as the buffer length. With no bytes left to hand out, the next fread asks
  // the kernel again, so the failure does not stick.
  EXPECT_EQ(t.field(ft, kBuffLen), -5);
  fail = false;
  t.fs.open[100].pos = 0;
  EXPECT_EQ(t.call("fread", {buf, 1, 2, ft}), 2);
  EXPECT_EQ(t.p.read_str(buf, 2), "ab");
}

TEST(Stream, KernelClaimingMoreThanTheBufferIsHeldToIt) {
  Proc t;
  uint32_t ft = t.stream_on(std::string(5000, 'q'));
  t.fs.answer = [](uint32_t n, const FakeFiles::Seen&) -> std::optional<int32_t> {
    if (n == 21) return 5000;
    return std::nullopt;
  };
  uint32_t buf = t.p.alloc(2000);
  // With the claimed 5000 held to 1024, 1500 bytes need two fills: 1024 from the first and 476
  // from the second, which is where the buffer position ends.
  EXPECT_EQ(t.call("fread", {buf, 1, 1500, ft}), 1500);
  EXPECT_EQ(t.field(ft, kBuffLen), 1024);
  EXPECT_EQ(t.field(ft, kBuffPos), 1500 - 1024);
}

// --- feof, ftell, fclose, putc --------------------------------------------

TEST(Stream, FeofComparesThePositionWithTheSizeAtOpen) {
  Proc t;
  uint32_t ft = t.stream_on("abc");
  uint32_t buf = t.p.alloc(8);
  EXPECT_EQ(t.call("feof", {ft}), 0);
  ASSERT_EQ(t.call("fread", {buf, 1, 2, ft}), 2);
  EXPECT_EQ(t.call("feof", {ft}), 0);
  // The third byte empties the buffer, and its refill now finds "more", so no message is printed.
  // feof still answers 1, because position 3 equals the stored size 3.
  t.fs.files["/f"] += "more";  // grows after the stream learnt its size
  ASSERT_EQ(t.call("fread", {buf, 1, 1, ft}), 1);
  EXPECT_EQ(t.call("feof", {ft}), 1) << "at the size found by fopen";
  EXPECT_EQ(t.p.console(), "") << "before any refill failed";
}

TEST(Stream, AppendStreamStartsAtTheEnd) {
  Proc t;
  t.fs.files["/f"] = "0123456";
  uint32_t ft = t.fopen("/f", "a");
  ASSERT_NE(ft, 0u);
  EXPECT_EQ(t.call("ftell", {ft}), 7);
  // The position already equals the size, so feof is true before anything has been read.
  EXPECT_EQ(t.call("feof", {ft}), 1);
  t.p.clear_console();
  EXPECT_EQ(t.call("getc", {ft}), -1);
  EXPECT_EQ(t.p.console(), kEof);
}

TEST(Stream, FcloseAndFtellCheckTheirStream) {
  Proc t;
  // A record made by hand, so that its descriptor can be set to values fopen does not leave in
  // these tests. Zero counts as invalid too, and the position 5 shows that ftell answers -1 and
  // not the stored field.
  uint32_t fake = t.p.alloc(1044);
  for (int32_t fd : {0, -1, INT32_MIN}) {
    SCOPED_TRACE(fd);
    t.p.set_u32(fake + kHandle, u(fd));
    t.p.set_u32(fake + kPos, 5);
    t.p.clear_trace();
    EXPECT_EQ(t.call("fclose", {fake}), -1);
    EXPECT_EQ(t.call("ftell", {fake}), -1);
    EXPECT_TRUE(t.p.trace().empty()) << "nothing closed or released";
  }
  EXPECT_EQ(t.call("fclose", {0}), -1);
  EXPECT_EQ(t.call("ftell", {0}), -1);
}

TEST(Stream, FcloseClosesTheDescriptorAndReleasesTheRecord) {
  // The record must be released whether or not the close succeeds, or a failing close would leak
  // its 1044 bytes.
  for (int32_t close_answer : {0, -1}) {
    SCOPED_TRACE(close_answer);
    Proc t;
    uint32_t ft = t.stream_on("abc");
    t.fs.answer = [close_answer](uint32_t n, const FakeFiles::Seen&) -> std::optional<int32_t> {
      if (n == 20) return close_answer;
      return std::nullopt;
    };
    EXPECT_EQ(t.call("fclose", {ft}), 0) << "close's result is not looked at";
    EXPECT_EQ(t.fs.handles(20), std::vector<int32_t>{100});
    auto frees = t.p.calls(8);
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(frees[0].args[0], ft);
  }
}

TEST(Stream, PutcIsNotThere) {
  Proc t;
  uint32_t ft = t.stream_on("abc");
  EXPECT_EQ(t.call("putc", {'x', ft}), -1);
  // A null stream gets the same message and result as an open one.
  EXPECT_EQ(t.call("putc", {0, 0}), -1);
  EXPECT_EQ(t.p.console(), "[ERR] putc() is not implemented!\n[ERR] putc() is not implemented!\n");
  EXPECT_TRUE(t.fs.seen.empty()) << "no file call";
}

// --- on the stand-in kernel's sandbox --------------------------------------

TEST(Stream, SandboxLinesOfAFile) {
  quoll::test::HostDir dir;
  // These 28 bytes outnumber the 17 written below, so a file that was not emptied would show
  // leftovers at its end.
  dir.put("text.txt", "old contents that are longer");
  GuestProcess p = GuestProcess::with_ulib(dir.options());
  uint32_t name = p.str("/text.txt");
  // "w" empties the file and gives write access.
  uint32_t ft = p.call("fopen", {name, p.str("w")});
  ASSERT_NE(ft, 0u);
  EXPECT_EQ(static_cast<int32_t>(p.u32(ft + kFileSize)), 0);
  const std::string text = "alpha\r\nbeta\rgamma";
  // The text goes through write on the stream's own descriptor, since putc writes nothing. The
  // descriptor is fetched before fclose releases the record.
  int32_t fd = static_cast<int32_t>(p.u32(ft + kHandle));
  ASSERT_EQ(static_cast<int32_t>(p.call("write", {u(fd), p.str(text), u(static_cast<int32_t>(text.size()))})),
            static_cast<int32_t>(text.size()));
  ASSERT_EQ(p.call("fclose", {ft}), 0u);
  EXPECT_EQ(dir.get("text.txt"), text);

  ft = p.call("fopen", {name, p.str("rb")});
  ASSERT_NE(ft, 0u);
  EXPECT_EQ(static_cast<int32_t>(p.u32(ft + kFileSize)), static_cast<int32_t>(text.size()));
  uint32_t buf = p.alloc(64);
  std::vector<std::string> lines;
  // Only messages from the reading loop should be counted.
  p.clear_console();
  while (p.call("fgets", {buf, 64, ft}) != 0) lines.push_back(show(p.read_str(buf, 64)));
  EXPECT_EQ(lines, (std::vector<std::string>{"alpha<CR><LF>", "beta<CR>", "gamma"}));
  // One message comes with "gamma", whose last byte empties the buffer, and one from the call that
  // returns null and ends the loop.
  EXPECT_EQ(p.console(), kEof + kEof);
  EXPECT_EQ(p.call("feof", {ft}), 1u);
  EXPECT_EQ(p.call("ftell", {ft}), text.size());
  EXPECT_EQ(p.call("fclose", {ft}), 0u);
}

}  // namespace
