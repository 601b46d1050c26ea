// inflib.mod in a stand-in process: zlib, gzip and raw deflate data made
// here with the host's zlib, inflated by the module through its exports, with
// streams laid out as zlib 1.2.1 lays them out on i386 (56 bytes). Also the
// module image, its banner, its texts and its memory: every block it takes
// from ulib.mod's malloc goes back through free.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "harness/guest_process.h"
#include "guest_checks.h"
#include "pe/pe_image.h"

namespace {

using quoll::harness::GuestProcess;
using Bytes = std::vector<uint8_t>;

// Numbers by which p.calls() and p.override_call() pick out malloc and free.
constexpr uint32_t kMalloc = 7, kFree = 8;

// The 1.2.1 z_stream on i386.
enum : uint32_t {
  // Byte offsets of the guest's fields. Pointers, uInt and uLong all take 4 bytes there, so the
  // fields stand 4 apart and the reserved word at 52 rounds the struct off to 56. The host's own
  // z_stream may be laid out differently, so guest streams are reached through these offsets.
  kNextIn = 0, kAvailIn = 4, kTotalIn = 8, kNextOut = 12, kAvailOut = 16, kTotalOut = 20,
  kMsg = 24, kState = 28, kZalloc = 32, kZfree = 36, kOpaque = 40, kDataType = 44, kAdler = 48,
  kStreamSize = 56
};

// Guest arguments and results travel as 32-bit words. Window bits of -15 go out as 0xFFFFFFF1, and
// a result of 0xFFFFFFFD comes back through s32 as -3, Z_DATA_ERROR.
uint32_t w(int32_t v) { return static_cast<uint32_t>(v); }
int32_t s32(uint32_t v) { return static_cast<int32_t>(v); }

GuestProcess start() {
  auto o = quoll::harness::default_options();
  o.program = quoll::harness::build_sdk_lib_dir() + "/harness_inflib.exe";
  return GuestProcess::with_ulib(o);
}

// ---------------------------------------------------------------- test data

Bytes text_data(size_t n, uint32_t seed = 1) {
  // A vocabulary of 25 words makes repeats frequent, so deflate finds many matches in the text.
  static const char* words[] = {"the", "quoll", "runs", "at", "night", "over", "a", "rocky", "ridge", "and",
                                "eats", "insects", "while", "kernel", "module", "stream", "window", "of",
                                "inflate", "bits", "table", "code", "length", "distance", "literal"};
  // The C++ standard fixes the output of mt19937, so a given size and seed yield the same bytes on
  // any host and a failure can be repeated.
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    const char* wd = words[rng() % (sizeof words / sizeof *words)];
    out.insert(out.end(), wd, wd + std::strlen(wd));
    out.push_back(rng() % 11 == 0 ? '\n' : ' ');
  }
  // The last word usually overshoots, so the result is cut to exactly n bytes, possibly in
  // mid-word.
  out.resize(n);
  return out;
}

// Records of small numbers mixed with stretches of noise: matches at many
// distances, literals of every value.
Bytes binary_data(size_t n, uint32_t seed = 2) {
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    // About one turn in four adds 64 bytes of noise; the others add a 16-byte record.
    if (rng() % 4 == 0) {
      for (int i = 0; i < 64; ++i) out.push_back(static_cast<uint8_t>(rng()));
    } else {
      // The running size makes each record differ from the one before, while the small number, the
      // value between 0x400000 and 0x4003F0 and the zero word give partial matches.
      uint32_t rec[4] = {static_cast<uint32_t>(out.size()), static_cast<uint32_t>(rng() % 16),
                         static_cast<uint32_t>(0x00400000u + (rng() % 64) * 16), 0};
      const uint8_t* b = reinterpret_cast<const uint8_t*>(rec);
      out.insert(out.end(), b, b + sizeof rec);
    }
  }
  out.resize(n);
  return out;
}

// Noise with hardly any matches. It serves as damage, as input without a flush marker and as data
// for the checksums.
Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// ---------------------------------------------------------------- host side

struct Deflated {
  Bytes data;
  // Stays 0 when no flush was asked for. Otherwise the marker's four length bytes, 00 00 FF FF,
  // lie just before this offset, which is why the tests use flush_end - 4 and flush_end - 2.
  size_t flush_end = 0;  // bytes up to and including the full-flush marker
};

// Host deflate with window bits `wbits` (zlib's convention: negative raw,
// +16 gzip). With `flush_at`, the input up to there ends in a full flush.
Deflated host_deflate(const Bytes& in, int wbits, const Bytes* dict = nullptr, size_t flush_at = 0,
                      int level = 6) {
  // The zeroed struct leaves the allocation hooks null, which makes the host's zlib use its
  // default allocator.
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, wbits, 8, Z_DEFAULT_STRATEGY), Z_OK) << "window bits " << wbits;
  // The dictionary has to be set before the first deflate call. In a zlib stream its Adler-32 then
  // goes into the header; a raw stream carries no sign of it.
  if (dict) {
    EXPECT_EQ(deflateSetDictionary(&s, dict->data(), static_cast<uInt>(dict->size())), Z_OK);
  }
  Deflated d;
  // deflateBound counts on a single finishing call. A full flush can add bytes to that, and the
  // extra 64 leave room for them, so that both deflate calls below can complete in one go.
  d.data.resize(deflateBound(&s, in.size()) + 64);
  s.next_out = d.data.data();
  s.avail_out = static_cast<uInt>(d.data.size());
  // zlib declares next_in without const unless told otherwise; deflate reads the input and does
  // not write to it.
  s.next_in = const_cast<Bytef*>(in.data());
  if (flush_at) {
    s.avail_in = static_cast<uInt>(flush_at);
    EXPECT_EQ(deflate(&s, Z_FULL_FLUSH), Z_OK);
    // Taken right after the flush, while total_out still counts just the first part and its
    // marker.
    d.flush_end = s.total_out;
  }
  // The flush call has already moved next_in past the first part, so setting the count is enough.
  // Without a flush, flush_at is 0 and this is the whole input.
  s.avail_in = static_cast<uInt>(in.size() - flush_at);
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  d.data.resize(s.total_out);
  deflateEnd(&s);
  return d;
}

// The zlib trailer stores its Adler-32 with the highest byte first: 0x11223344 is appended as 11
// 22 33 44.
void put_be32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The gzip trailer stores its CRC-32 and length with the lowest byte first: 0x11223344 is appended
// as 44 33 22 11.
void put_le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Besides the header, the wrapper decides which check value ends the stream: Adler-32 for zlib,
// CRC-32 for gzip and none for raw data.
enum class Wrap { Zlib, Gzip, Raw };

// A stream for a window of 2^wbits. The host's deflate makes no streams for a
// 256-byte window (it promotes 8 to 9), but its raw data for 9 never reaches
// back more than 250 bytes; the 8-bit zlib and gzip streams wrap that by hand.
Bytes make_stream(const Bytes& in, Wrap f, int wbits) {
  if (wbits >= 9) {
    // For a window of 15 this gives 15 for zlib, 31 for gzip and -15 for raw.
    int ws = f == Wrap::Zlib ? wbits : f == Wrap::Gzip ? wbits + 16 : -wbits;
    return host_deflate(in, ws).data;
  }
  Bytes raw = host_deflate(in, -9).data;
  Bytes out;
  if (f == Wrap::Zlib) {
    // The high four bits hold the window size less 8 and the low four the method, 8 for deflate.
    // With wbits 8 the byte is 0x08.
    uint8_t cmf = static_cast<uint8_t>(((wbits - 8) << 4) | 8);
    uint8_t flg = static_cast<uint8_t>(2 << 6);
    // The two header bytes, read as a big-endian number, must be a multiple of 31. For 0x0880,
    // which is 2176, the remainder is 6, so 25 is added and the header becomes 0x0899, or 2201 =
    // 71 * 31. The outer % 31 adds nothing when the remainder is already 0.
    flg = static_cast<uint8_t>(flg + (31 - (cmf * 256 + flg) % 31) % 31);
    out = {cmf, flg};
    out.insert(out.end(), raw.begin(), raw.end());
    put_be32(out, static_cast<uint32_t>(adler32(1, in.data(), static_cast<uInt>(in.size()))));
  } else if (f == Wrap::Gzip) {
    // The fixed ten-byte gzip header. Its flag byte is 0, so no optional fields come between it
    // and the deflate data.
    out = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    out.insert(out.end(), raw.begin(), raw.end());
    // Both trailer values describe the uncompressed input: first its CRC-32, then its length.
    put_le32(out, static_cast<uint32_t>(crc32(0, in.data(), static_cast<uInt>(in.size()))));
    put_le32(out, static_cast<uint32_t>(in.size()));
  } else {
    out = raw;
  }
  return out;
}

// ---------------------------------------------------------------- guest side

uint32_t put(GuestProcess& p, const Bytes& b) {
  // At least one byte is asked for, so that empty input still has a guest address of its own. The
  // checksum test relies on this, because a null buffer means something else to adler32 and crc32.
  uint32_t a = p.alloc(static_cast<uint32_t>(std::max<size_t>(b.size(), 1)));
  p.write(a, b);
  return a;
}

// A zeroed stream: no input, null memory hooks.
uint32_t new_stream(GuestProcess& p) { return p.alloc(kStreamSize, 0); }

// The defaults are what a program built against the 1.2.1 header on i386 passes. Tests of other
// versions or sizes call the init exports directly.
int32_t init2(GuestProcess& p, uint32_t strm, int wbits, const char* version = "1.2.1", int size = 56) {
  return s32(p.call("inflateInit2_", {strm, w(wbits), p.str(version), w(size)}));
}

// A null msg field means that no error text is set and reads as an empty string.
std::string msg_of(GuestProcess& p, uint32_t strm) {
  uint32_t m = p.u32(strm + kMsg);
  return m ? p.read_str(m) : "";
}

// Feeds a stream in pieces and takes its output in pieces until the stream
// ends, fails, or gets stuck; the input and output buffers are guest memory.
struct Pump {
  // Holds a reference, so the process must outlive the pump.
  GuestProcess& p;
  uint32_t strm;
  // `in` is a guest address. `fed` counts bytes handed to the stream, of which the last avail_in
  // may still be unread.
  uint32_t in = 0, in_size = 0, fed = 0;
  // `out` is a guest address, `out_cap` the room behind it and `out_pos` the bytes inflate has
  // produced so far. A test may set out_pos back to 0 to drop what came before.
  uint32_t out = 0, out_cap = 0, out_pos = 0;

  Pump(GuestProcess& g, uint32_t s, const Bytes& input, uint32_t cap) : p(g), strm(s) {
    // Drops input left over from an earlier pump on the same stream. run() hands over a new piece
    // just when avail_in is 0, so a leftover would otherwise be inflated ahead of this input.
    p.set_u32(strm + kAvailIn, 0);
    in = put(p, input);
    in_size = static_cast<uint32_t>(input.size());
    out_cap = cap;
    // The spare byte keeps out + out_pos inside the block even when all of the room is used.
    out = p.alloc(cap + 1);
  }

  // Runs inflate until it ends, fails or needs what it cannot get. `piece`
  // gives the size of the next input piece; `out_piece` bounds each output
  // piece. `stop_after` limits the input fed in this run.
  int32_t run(const std::function<uint32_t()>& piece, uint32_t out_piece, uint32_t stop_after = ~0u) {
    for (uint32_t round = 0;; ++round) {
      // Bounds the loop should neither input nor output move. With 100 bytes in and room for 1000,
      // it gives up after 4500 rounds and reports a failure rather than hanging.
      if (round > 4 * (in_size + out_cap) + 100) {
        ADD_FAILURE() << "inflate makes no progress";
        return Z_STREAM_ERROR;
      }
      // A new piece is handed over once the last one is used up, so next_in is never moved past
      // bytes that inflate has not read.
      if (p.u32(strm + kAvailIn) == 0 && fed < std::min(in_size, stop_after)) {
        // The smallest of the wanted piece, the input left and the input left before the stop.
        // With pieces of 1000 and 4800 of 5000 bytes fed, 200 go in. The piece function must not
        // return 0, or nothing would be fed.
        uint32_t n = std::min({piece(), in_size - fed, stop_after - fed});
        p.set_u32(strm + kNextIn, in + fed);
        p.set_u32(strm + kAvailIn, n);
        fed += n;
      }
      // May be 0 once the buffer is full. inflate is still called then, since it can read the
      // trailer and end the stream without any output room.
      uint32_t give = std::min(out_piece, out_cap - out_pos);
      p.set_u32(strm + kNextOut, out + out_pos);
      p.set_u32(strm + kAvailOut, give);
      int32_t rc = s32(p.call("inflate", {strm, Z_NO_FLUSH}));
      // The bytes produced are the room offered less the room left over.
      out_pos += give - p.u32(strm + kAvailOut);
      // The end of the stream, a wanted dictionary and real errors stop the run. Z_BUF_ERROR is
      // kept apart because it just says that this call could not move, and the next round may
      // bring more input or room.
      if (rc == Z_STREAM_END || rc == Z_NEED_DICT || (rc < 0 && rc != Z_BUF_ERROR)) return rc;
      // True when inflate has read all the input this run may feed, which is the part up to
      // stop_after if that is smaller than the whole.
      bool input_done = p.u32(strm + kAvailIn) == 0 && fed >= std::min(in_size, stop_after);
      // Another round helps after a buffer error unless the input has run out or the output buffer
      // is full.
      if (rc == Z_BUF_ERROR && (input_done || out_pos == out_cap)) return rc;
      // Spare output room after the last input byte shows that inflate holds nothing back and
      // waits for input. With no room left, it may still have output pending, so the loop goes
      // round again.
      if (rc == Z_OK && input_done && give > 0 && p.u32(strm + kAvailOut) > 0) return rc;
    }
  }

  Bytes output() const { return p.read(out, out_pos); }
};

// A size beyond the whole input, such as 1 << 20 here, feeds everything at once, because run()
// cuts the piece to what is left.
std::function<uint32_t()> fixed(uint32_t n) {
  return [n] { return n; };
}
// Pieces of 1 to max bytes, never 0. The generator sits behind a shared pointer, so copies of the
// function advance one common sequence.
std::function<uint32_t()> random_pieces(uint32_t seed, uint32_t max) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng, max] { return 1 + (*rng)() % max; };
}

// Heap blocks of ulib.mod taken and given back since it was made.
struct HeapWatch {
  GuestProcess& p;
  size_t live0;
  // The live count is taken and the call trace cleared together, so blocks from before this point
  // count neither as taken nor as leaked. Memory from p.alloc is not part of this heap: tests
  // allocate streams and buffers after this and still expect live() to be 0.
  explicit HeapWatch(GuestProcess& g) : p(g), live0(g.process().heap->live_blocks()) { p.clear_trace(); }
  // A multiset, because the heap may hand out an address again after it is freed. Refused calls,
  // which return 0, are left out.
  std::multiset<uint32_t> taken() const {
    std::multiset<uint32_t> s;
    for (auto& e : p.calls(kMalloc))
      if (e.result) s.insert(static_cast<uint32_t>(e.result));
    return s;
  }
  // The addresses passed to free. When the two multisets are equal, each block went back exactly
  // as often as it was taken.
  std::multiset<uint32_t> given_back() const {
    std::multiset<uint32_t> s;
    for (auto& e : p.calls(kFree)) s.insert(e.args[0]);
    return s;
  }
  // The subtraction is unsigned: fewer live blocks than at the start give a huge number, which
  // fails a comparison with 0 just as a leak does.
  size_t live() const { return p.process().heap->live_blocks() - live0; }
};

// Refuses the malloc calls numbered in `refuse` (1 is the first from now on).
void refuse_mallocs(GuestProcess& p, std::set<int> refuse) {
  // The counter is shared by all copies of the callback and goes up on refused calls too. With
  // {2}, the first malloc goes through, the second returns null and later ones go through again.
  auto n = std::make_shared<int>(0);
  p.override_call(kMalloc, [n, refuse](quoll::kernel::Call&) -> std::optional<quoll::kernel::CallResult> {
    if (refuse.count(++*n)) return quoll::kernel::CallResult::of(0);
    // No result here means that the real malloc handles the call.
    return std::nullopt;
  });
}

// ---------------------------------------------------------------- the image

quoll::pe::Image inflib_image() {
  return quoll::pe::Image::load_file(quoll::harness::build_mod_dir() + "/inflib.mod");
}

TEST(InflateModule, FollowsTheModuleImageRules) { quoll::testing::expect_module_image_rules(inflib_image(), "inflib.mod"); }

TEST(InflateModule, ExportsTheTwentyNamesWithTheirOrdinals) {
  // Listed in ordinal order, starting at 1: adler32 is 1 and zlibVersion is 20.
  const char* want[] = {"adler32", "crc32", "get_crc_table", "inflate", "inflateBack", "inflateBackEnd",
                        "inflateBackInit_", "inflateCopy", "inflateEnd", "inflateInit2_", "inflateInit_",
                        "inflateReset", "inflateSetDictionary", "inflateSync", "inflateSyncPoint", "uncompress",
                        "zError", "zlibCompileFlags", "zlibCopyright", "zlibVersion"};
  auto img = inflib_image();
  std::map<std::string, uint32_t> got;
  for (auto& e : img.exports()) got[e.name] = e.ordinal;
  EXPECT_EQ(got.size(), 20u) << "no other exports";
  for (uint32_t i = 0; i < 20; ++i) {
    ASSERT_TRUE(got.count(want[i])) << "missing export " << want[i];
    EXPECT_EQ(got[want[i]], i + 1) << want[i];
  }
  std::vector<std::string> order;
  for (auto& e : img.exports()) order.push_back(e.name);
  // Import by name relies on a name table sorted by byte value. That puts inflateInit2_ before
  // inflateInit_, because '2' is below '_', and zError before zlibCompileFlags.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "exports by name in ascending order";
}

TEST(InflateModule, ImportsExactlyMallocFreeAndPrintfFromUlib) {
  auto img = inflib_image();
  // An assertion, since the lines below index the first entry.
  ASSERT_EQ(img.imports().size(), 1u);
  EXPECT_EQ(img.imports()[0].module, "ulib.mod");
  std::set<std::string> names;
  for (auto& f : img.imports()[0].funcs) {
    EXPECT_FALSE(f.by_ordinal) << "by name";
    names.insert(f.name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"free", "malloc", "printf"}));
}

TEST(InflateModule, LoadingPrintsOneBannerLineAfterUlibs) {
  GuestProcess p = start();
  std::string c = p.console();
  const std::string ulib = "Quoll Standard C Library.\n";
  // Stops the test if ulib.mod's line is not first, because the rest is cut off by that line's
  // length.
  ASSERT_EQ(c.compare(0, ulib.size(), ulib), 0) << c;
  std::string rest = c.substr(ulib.size());
  ASSERT_FALSE(rest.empty());
  // rfind with position 0 can match at the start alone, so this tests for a prefix.
  EXPECT_EQ(rest.rfind("ZLIB version 1.2.1", 0), 0u) << rest;
  // One newline, together with the check below that it is the last character, means exactly one
  // complete line.
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << rest;
  EXPECT_EQ(rest.back(), '\n') << rest;
  // This name is not among the twenty exports, yet p.call reaches it. It gives the release of the
  // zlib code inside, while zlibVersion keeps answering with the interface version 1.2.1.
  std::string release = p.read_str(p.call("inflib_zlib_release"));
  EXPECT_EQ(release.rfind("1.", 0), 0u) << release;
  EXPECT_NE(release, "1.2.1") << "the release carried, not the interface's version";
  EXPECT_NE(rest.find("zlib " + release), std::string::npos) << "names the zlib release it carries: " << rest;
}

// ---------------------------------------------------------------- texts

TEST(InflateTexts, VersionCopyrightAndCompileFlags) {
  GuestProcess p = start();
  EXPECT_EQ(p.read_str(p.call("zlibVersion")), "1.2.1");
  uint32_t c = p.call("zlibCopyright");
  // Compares guest addresses, so a new copy of the same text would fail too.
  EXPECT_EQ(p.call("zlibCopyright"), c) << "always the same text";
  std::string text = p.read_str(c);
  EXPECT_NE(text.find("Jean-loup Gailly"), std::string::npos) << text;
  EXPECT_NE(text.find("Mark Adler"), std::string::npos) << text;
  // Two bits each for the sizes of uInt, uLong, voidpf and z_off_t: 32 bits.
  EXPECT_EQ(p.call("zlibCompileFlags") & 0xFFu, 0x55u);
}

TEST(InflateTexts, ErrorTextsAreZlibs) {
  struct Case { int code; const char* text; };
  // The zlib codes run from 2 down to -6, so 3 and -7 are the nearest ones outside. zlib finds its
  // text at index 2 - code, which would overflow for the most negative value.
  const Case cases[] = {{Z_NEED_DICT, "need dictionary"},   {Z_STREAM_END, "stream end"},
                        {Z_OK, ""},                          {Z_ERRNO, "file error"},
                        {Z_STREAM_ERROR, "stream error"},    {Z_DATA_ERROR, "data error"},
                        {Z_MEM_ERROR, "insufficient memory"}, {Z_BUF_ERROR, "buffer error"},
                        {Z_VERSION_ERROR, "incompatible version"},
                        // Codes of no zlib meaning: one fixed text, not a
                        // read outside zlib's table.
                        {Z_NEED_DICT + 1, "unknown error"},   {Z_VERSION_ERROR - 1, "unknown error"},
                        {0x40000000, "unknown error"},        {-0x40000000, "unknown error"},
                        {INT32_MIN, "unknown error"},         {INT32_MAX, "unknown error"}};
  GuestProcess p = start();
  for (const Case& c : cases) EXPECT_EQ(p.read_str(p.call("zError", {w(c.code)})), c.text) << "zError(" << c.code << ")";
}

// ---------------------------------------------------------------- set-up

TEST(InflateInit, AcceptsThe121StreamAndRefusesOthers) {
  struct Case { const char* version; int size; int32_t rc; };
  // zlib compares just the first character of the version, so 1.2.13 and a bare 1 pass while 2.0.0
  // and 0.9 do not. The size must be exactly 56; one field more or less is refused.
  const Case cases[] = {{"1.2.1", 56, Z_OK}, {"1.2.13", 56, Z_OK}, {"1", 56, Z_OK},
                        {"2.0.0", 56, Z_VERSION_ERROR}, {"0.9", 56, Z_VERSION_ERROR},
                        {"1.2.1", 60, Z_VERSION_ERROR}, {"1.2.1", 52, Z_VERSION_ERROR}};
  GuestProcess p = start();
  for (const Case& c : cases) {
    HeapWatch h(p);
    uint32_t strm = new_stream(p);
    int32_t rc = s32(p.call("inflateInit_", {strm, p.str(c.version), w(c.size)}));
    EXPECT_EQ(rc, c.rc) << "version " << c.version << ", size " << c.size;
    // Only a successful init leaves a state to be ended; a refused one must have taken nothing,
    // which the live count below checks.
    if (rc == Z_OK) {
      EXPECT_EQ(s32(p.call("inflateEnd", {strm})), Z_OK);
    }
    EXPECT_EQ(h.live(), 0u) << "version " << c.version << ", size " << c.size;
  }
  // With a good version and size, the null stream is what gets reported; a null version counts as
  // a wrong version.
  EXPECT_EQ(s32(p.call("inflateInit_", {0, p.str("1.2.1"), 56})), Z_STREAM_ERROR) << "null stream";
  EXPECT_EQ(s32(p.call("inflateInit_", {new_stream(p), 0, 56})), Z_VERSION_ERROR) << "null version";
}

// (0, 16 and 32, "the window size of the header", are this zlib's own.)
TEST(InflateInit, RefusesWindowBitsOutsideZlibsRange) {
  // Valid values are 8 to 15, the same plus 16 for gzip or plus 32 for detection, and -8 to -15
  // for raw. So 7, -7 and 23 fall one short, and -16 and 48 lie one beyond.
  const int bad[] = {7, -7, -16, 23, 48, 64, -1, -100};
  GuestProcess p = start();
  for (int wb : bad) EXPECT_EQ(init2(p, new_stream(p), wb), Z_STREAM_ERROR) << "window bits " << wb;
}

// ---------------------------------------------------------------- formats

struct FormatCase {
  // make_bits is the plain window size for make_stream, while inflate_bits is what init2 gets,
  // with the format folded in.
  std::string name;
  Wrap wrap;
  int make_bits;
  int inflate_bits;
};

std::vector<FormatCase> format_cases() {
  std::vector<FormatCase> v;
  // Eight window sizes in three formats give 24 cases, and the four below bring the total to 28.
  for (int b = 8; b <= 15; ++b) {
    v.push_back({"zlib, window " + std::to_string(b), Wrap::Zlib, b, b});
    v.push_back({"gzip, window " + std::to_string(b), Wrap::Gzip, b, b + 16});
    v.push_back({"raw, window " + std::to_string(b), Wrap::Raw, b, -b});
  }
  // Adding 32 lets inflate tell zlib from gzip by the header: 32 + 15 is 47.
  v.push_back({"zlib (window 15), automatic header detection", Wrap::Zlib, 15, 32 + 15});
  v.push_back({"gzip (window 15), automatic header detection", Wrap::Gzip, 15, 32 + 15});
  v.push_back({"zlib (window 9), automatic header detection", Wrap::Zlib, 9, 32 + 15});
  // The window given to init is an upper limit, so a stream made for a smaller one inflates as
  // well.
  v.push_back({"zlib (window 12) inflated with a larger window", Wrap::Zlib, 12, 15});
  return v;
}

TEST(InflateFormats, ZlibGzipAndRawForEveryWindowSize) {
  // At 40000 bytes the data is longer than the largest window, 32768, so the window wraps for
  // every size tested.
  const Bytes data[] = {text_data(40000, 3), binary_data(40000, 4)};
  for (const FormatCase& c : format_cases()) {
    for (int d = 0; d < 2; ++d) {
      SCOPED_TRACE(c.name + (d ? ", binary data" : ", text data"));
      GuestProcess p = start();
      HeapWatch h(p);
      uint32_t strm = new_stream(p);
      ASSERT_EQ(init2(p, strm, c.inflate_bits), Z_OK);
      Bytes comp = make_stream(data[d], c.wrap, c.make_bits);
      Pump pump(p, strm, comp, static_cast<uint32_t>(data[d].size()) + 100);
      ASSERT_EQ(pump.run(fixed(8192), 4096), Z_STREAM_END) << msg_of(p, strm);
      EXPECT_EQ(pump.output(), data[d]);
      EXPECT_EQ(p.u32(strm + kTotalOut), data[d].size());
      // The count includes header and trailer, so this also shows that the check value was read.
      EXPECT_EQ(p.u32(strm + kTotalIn), comp.size());
      uint32_t check = c.wrap == Wrap::Gzip ? crc32(0, data[d].data(), static_cast<uInt>(data[d].size()))
                                            : adler32(1, data[d].data(), static_cast<uInt>(data[d].size()));
      // A raw stream has no check value to compare.
      if (c.wrap != Wrap::Raw) {
        EXPECT_EQ(p.u32(strm + kAdler), check) << "the check value of the wrapper";
      }
      EXPECT_EQ(s32(p.call("inflateEnd", {strm})), Z_OK);
      EXPECT_EQ(h.live(), 0u) << "every block given back";
      EXPECT_EQ(h.taken(), h.given_back());
    }
  }
}

TEST(InflateFormats, ASmallerWindowThanTheStreamsIsRefused) {
  struct Case { const char* name; Wrap wrap; int make_bits, inflate_bits; };
  // The zlib header states the window size, so each of these is refused on reading the header,
  // before any data is inflated.
  const Case cases[] = {{"zlib 15 into 9", Wrap::Zlib, 15, 9}, {"zlib 9 into 8", Wrap::Zlib, 9, 8},
                        {"zlib 12 into 11", Wrap::Zlib, 12, 11}};
  Bytes data = text_data(5000, 9);
  for (const Case& c : cases) {
    GuestProcess p = start();
    uint32_t strm = new_stream(p);
    ASSERT_EQ(init2(p, strm, c.inflate_bits), Z_OK) << c.name;
    Pump pump(p, strm, make_stream(data, c.wrap, c.make_bits), 6000);
    EXPECT_EQ(pump.run(fixed(1000), 6000), Z_DATA_ERROR) << c.name;
    EXPECT_EQ(msg_of(p, strm), "invalid window size") << c.name;
    // A stream that failed still owns its state and must be ended as usual.
    EXPECT_EQ(s32(p.call("inflateEnd", {strm})), Z_OK) << c.name;
  }
}

// ---------------------------------------------------------------- pieces

TEST(InflatePieces, InputAndOutputInPieces) {
  // `bits` is the plain window size here; the loop turns it into the value init2 wants for the
  // format.
  struct Case {
    const char* name;
    Wrap wrap;
    int bits;
    size_t size;
    std::function<uint32_t()> in;
    uint32_t out_piece;
  };
  const Case cases[] = {
      {"zlib, 1-byte input pieces, 64-byte output", Wrap::Zlib, 15, 6000, fixed(1), 64},
      {"gzip, 1-byte input pieces, 100-byte output", Wrap::Gzip, 15, 6000, fixed(1), 100},
      {"raw, 1-byte input pieces, 1000-byte output", Wrap::Raw, 12, 6000, fixed(1), 1000},
      {"zlib, random input pieces, 7-byte output", Wrap::Zlib, 15, 12000, random_pieces(5, 300), 7},
      {"gzip, random input pieces, 1-byte output", Wrap::Gzip, 10, 3000, random_pieces(6, 50), 1},
      {"raw, random input pieces, random-ish 333-byte output", Wrap::Raw, 15, 60000, random_pieces(7, 4000), 333},
      {"zlib, whole input, 1-byte output", Wrap::Zlib, 15, 3000, fixed(1u << 20), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = c.wrap == Wrap::Raw ? binary_data(c.size, 11) : text_data(c.size, 12);
    GuestProcess p = start();
    uint32_t strm = new_stream(p);
    int bits = c.wrap == Wrap::Zlib ? c.bits : c.wrap == Wrap::Gzip ? c.bits + 16 : -c.bits;
    ASSERT_EQ(init2(p, strm, bits), Z_OK);
    // The room is exactly the size of the data, so the end of the stream may have to be read with
    // no output room left.
    Pump pump(p, strm, make_stream(data, c.wrap, c.bits), static_cast<uint32_t>(data.size()));
    ASSERT_EQ(pump.run(c.in, c.out_piece), Z_STREAM_END) << msg_of(p, strm);
    EXPECT_EQ(pump.output(), data);
    EXPECT_EQ(s32(p.call("inflateEnd", {strm})), Z_OK);
  }
}

TEST(InflatePieces, TruncatedInputEndsInBufferError) {
  Bytes data = text_data(8000, 13);
  Bytes comp = make_stream(data, Wrap::Zlib, 15);
  GuestProcess p = start();
  uint32_t strm = new_stream(p);
  ASSERT_EQ(init2(p, strm, 15), Z_OK);
  Pump pump(p, strm, comp, 9000);
  // The missing 10 bytes are the 4-byte check value and the last 6 bytes of deflate data. Room for
  // 9000 bytes exceeds the 8000 of data, so it is the input that runs out.
  EXPECT_EQ(pump.run(fixed(500), 9000, static_cast<uint32_t>(comp.size() - 10)), Z_OK) << "waits for more";
  EXPECT_LT(pump.out_pos, data.size());
  // The stream now has no input, so a further call cannot move. The error is not final, and
  // inflateEnd still succeeds.
  EXPECT_EQ(s32(p.call("inflate", {strm, Z_NO_FLUSH})), Z_BUF_ERROR) << "no progress possible";
  EXPECT_EQ(s32(p.call("inflate", {strm, Z_FINISH})), Z_BUF_ERROR) << "no progress possible";
  EXPECT_EQ(s32(p.call("inflateEnd", {strm})), Z_OK);
}

// ---------------------------------------------------------------- dictionary

TEST(InflateDictionary, NeedDictThenSetDictionary) {
  Bytes dict = text_data(2000, 20);
  Bytes data = text_data(20000, 21);
  // The dictionary's Adler-32 is in the stream's header, so inflate can ask for the dictionary by
  // that value.
  Bytes comp = host_deflate(data, 15, &dict).data;
  uint32_t dict_id = static_cast<uint32_t>(adler32(1, dict.data(), static_cast<uInt>(dict.size())));
  struct Case { const char* name; Bytes dict; int32_t set_rc; };
  Bytes wrong = dict;
  // A single flipped bit changes the Adler-32, which is how inflateSetDictionary tells the wrong
  // dictionary from the right one.
  wrong[0] ^= 1;
  const Case cases[] = {{"the right dictionary", dict, Z_OK}, {"a dictionary with another Adler-32", wrong, Z_DATA_ERROR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuestProcess p = start();
    HeapWatch h(p);
    uint32_t strm = new_stream(p);
    ASSERT_EQ(init2(p, strm, 15), Z_OK);
    Pump pump(p, strm, comp, static_cast<uint32_t>(data.size()));
    // The run stops after the header with the rest of its 100-byte piece still in avail_in.
    ASSERT_EQ(pump.run(fixed(100), 4096), Z_NEED_DICT);
    EXPECT_EQ(p.u32(strm + kAdler), dict_id) << "the dictionary's Adler-32 is in the adler field";
    EXPECT_EQ(pump.out_pos, 0u);
    uint32_t d = put(p, c.dict);
    EXPECT_EQ(s32(p.call("inflateSetDictionary", {strm, d, static_cast<uint32_t>(c.dict.size())})), c.set_rc);
    if (c.set_rc == Z_OK) {
      // The same pump goes on: the unread rest of the piece is inflated first, then feeding
      // resumes at `fed`.
      ASSERT_EQ(pump.run(fixed(100), 4096), Z_STREAM_END) << msg_of(p, strm);
      EXPECT_EQ(pump.output(), data);
    }
    EXPECT_EQ(s32(p.call("inflateEnd", {strm})), Z_OK);
    EXPECT_EQ(h.live(), 0u);
  }
}

TEST(InflateDictionary, RawStreamTakesItsDictionaryUpFront) {
  Bytes dict = text_data(3000, 22);
  Bytes data = text_data(10000, 23);
  Bytes comp = host_deflate(data, -15, &dict).data;
  GuestProcess p = start();
  uint32_t strm = new_stream(p);
  ASSERT_EQ(init2(p, strm, -15), Z_OK);
  uint32_t d = put(p, dict);
  // A raw stream has no header that could ask for the dictionary, so it has to be in place before
  // the first inflate call.
  ASSERT_EQ(s32(p.call("inflateSetDictionary", {strm, d, static_cast<uint32_t>(dict.size())})), Z_OK);
  Pump pump(p, strm, comp, static_cast<uint32_t>(data.size()));
  ASSERT_EQ(pump.run(fixed(1000), 4096), Z_STREAM_END) << msg_of(p, strm);
  EXPECT_EQ(pump.output(), data);
  EXPECT_EQ(s32(p.call("inflateEnd", {strm})), Z_OK);
}

// ---------------------------------------------------------------- sync

// Raw data whose first part ends in a full flush, with the first part damaged:
// inflate stops with a data error, inflateSync finds the flush point, and the
// rest inflates to the second part.
TEST(InflateSync, SkipsDamagedDataToAFullFlushPoint) {
  Bytes part1 = text_data(7000, 30), part2 = binary_data(9000, 31);
  Bytes data = part1;
  data.insert(data.end(), part2.begin(), part2.end());
  struct Case { const char* name; size_t at; Bytes garbage; };
  // The cases starting at 0 set the lowest three bits of the first byte, which gives block type 3,
  // undefined in deflate. The noise case breaks the stream after some good data.
  const Case cases[] = {{"invalid block type at the start", 0, {0xFF, 0xFF, 0xFF}},
                        {"noise in the middle of the first part", 200, random_bytes(64, 32)},
                        {"invalid block type, then noise", 0, {0x07, 0x01, 0x02, 0x03, 0xFE, 0xFD}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Flushing after part1 puts the marker between the parts. A full flush also clears deflate's
    // history, so part2 holds no matches reaching into the damaged part.
    Deflated d = host_deflate(data, -15, nullptr, part1.size());
    Bytes comp = d.data;
    // Overwrites bytes in place, so the length and flush_end still hold for the damaged copy.
    std::copy(c.garbage.begin(), c.garbage.end(), comp.begin() + c.at);
    GuestProcess p = start();
    HeapWatch h(p);
    uint32_t strm = new_stream(p);
    ASSERT_EQ(init2(p, strm, -15), Z_OK);
    Pump pump(p, strm, comp, static_cast<uint32_t>(data.size() * 2));
    // All the input goes in at once, because inflateSync searches just what avail_in still holds.
    // The output room of twice the data keeps a full buffer from ending the run before the error
    // shows.
    int32_t rc = pump.run(fixed(static_cast<uint32_t>(comp.size())), static_cast<uint32_t>(data.size() * 2));
    ASSERT_EQ(rc, Z_DATA_ERROR) << "the damage is seen";
    // Whatever came out of the damaged part is dropped, and the next run writes from the start of
    // the buffer.
    pump.out_pos = 0;
    ASSERT_EQ(s32(p.call("inflateSync", {strm})), Z_OK);
    EXPECT_EQ(p.u32(strm + kNextIn), pump.in + d.flush_end) << "input taken up to the flush point";
    // The input after the flush point is still in avail_in from the first run, so this run feeds
    // nothing new.
    ASSERT_EQ(pump.run(fixed(1u << 20), 4096), Z_STREAM_END) << msg_of(p, strm);
    EXPECT_EQ(pump.output(), part2);
    EXPECT_EQ(s32(p.call("inflateEnd", {strm})), Z_OK);
    EXPECT_EQ(h.live(), 0u);
  }
}

TEST(InflateSync, NoFlushPointGivesDataErrorAndNoInputBufError) {
  GuestProcess p = start();
  uint32_t strm = new_stream(p);
  ASSERT_EQ(init2(p, strm, -15), Z_OK);
  EXPECT_EQ(s32(p.call("inflateSync", {strm})), Z_BUF_ERROR) << "no input";
  Bytes noise = random_bytes(5000, 33);
  // Breaks up each pair of zeros that could begin a marker. A pair within the last three bytes may
  // stay, since the four-byte marker no longer fits there.
  for (size_t i = 0; i + 3 < noise.size(); ++i)
    if (noise[i] == 0 && noise[i + 1] == 0) noise[i + 1] = 1;  // no 00 00 FF FF anywhere
  uint32_t in = put(p, noise);
  p.set_u32(strm + kNextIn, in);
  p.set_u32(strm + kAvailIn, static_cast<uint32_t>(noise.size()));
  EXPECT_EQ(s32(p.call("inflateSync", {strm})), Z_DATA_ERROR);
  EXPECT_EQ(p.u32(strm + kAvailIn), 0u) << "all of it searched";
  EXPECT_EQ(s32(p.call("inflateEnd", {strm})), Z_OK);
  EXPECT_EQ(s32(p.call("inflateSync", {0})), Z_STREAM_ERROR);
}

TEST(InflateSync, SyncPointIsTrueJustAfterAFlushMarker) {
  Bytes part1 = text_data(5000, 34), part2 = text_data(5000, 35);
  Bytes data = part1;
  data.insert(data.end(), part2.begin(), part2.end());
  Deflated d = host_deflate(data, 15, nullptr, part1.size());
  struct Case { const char* name; size_t fed; int32_t want; };
  // A flush marker is an empty stored block: its header, padded to a whole byte, then four length
  // bytes. The sync point holds just between the two, at flush_end - 4. With two length bytes
  // read, or all four, it is already past.
  const Case cases[] = {{"nothing read", 0, 0},
                        {"header read", 2, 0},
                        {"up to the flush marker's length bytes", d.flush_end - 4, 1},
                        {"two of the length bytes read", d.flush_end - 2, 0},
                        {"all of the flush marker", d.flush_end, 0},
                        {"whole stream", d.data.size(), 0}};
  for (const Case& c : cases) {
    GuestProcess p = start();
    uint32_t strm = new_stream(p);
    ASSERT_EQ(init2(p, strm, 15), Z_OK);
    Pump pump(p, strm, d.data, static_cast<uint32_t>(data.size()));
    // With nothing to feed, inflate is not called at all, so the first case sees a stream that has
    // merely been set up.
    if (c.fed) pump.run(fixed(1u << 20), static_cast<uint32_t>(data.size()), static_cast<uint32_t>(c.fed));
    EXPECT_EQ(s32(p.call("inflateSyncPoint", {strm})), c.want) << c.name;
    if (c.want) {
      // The flush pushed out all of the first part ahead of its marker, so it is complete here.
      EXPECT_EQ(pump.output(), part1) << c.name;
    }
    EXPECT_EQ(s32(p.call("inflateEnd", {strm})), Z_OK);
  }
  GuestProcess p = start();
  EXPECT_EQ(s32(p.call("inflateSyncPoint", {0})), Z_STREAM_ERROR);
}

// ---------------------------------------------------------------- copy, reset

TEST(InflateCopy, CopyInMidStreamContinuesToTheSameOutput) {
  struct Case { const char* name; Wrap wrap; int bits; size_t copy_at; };
  Bytes data = text_data(50000, 40);
  // copy_at is a byte count except for two codes: 0 means the middle of the stream and 1 means 20
  // bytes before its end.
  const Case cases[] = {{"zlib, after the header", Wrap::Zlib, 15, 2},
                        {"zlib, in the middle", Wrap::Zlib, 15, 0},
                        {"gzip, in the middle, window 10", Wrap::Gzip, 10, 0},
                        {"raw, near the end", Wrap::Raw, 15, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes comp = make_stream(data, c.wrap, c.bits);
    uint32_t at = c.copy_at == 0 ? static_cast<uint32_t>(comp.size() / 2)
                  : c.copy_at == 1 ? static_cast<uint32_t>(comp.size() - 20)
                                   : static_cast<uint32_t>(c.copy_at);
    int bits = c.wrap == Wrap::Zlib ? c.bits : c.wrap == Wrap::Gzip ? c.bits + 16 : -c.bits;
    GuestProcess p = start();
    HeapWatch h(p);
    uint32_t a = new_stream(p), b = new_stream(p);
    ASSERT_EQ(init2(p, a, bits), Z_OK);
    Pump pa(p, a, comp, static_cast<uint32_t>(data.size()));
    // Ends with the first `at` bytes read and avail_in at 0, so both streams can go on from the
    // same value of `fed`.
    ASSERT_EQ(pa.run(fixed(997), 1500, at), Z_OK);
    // The copy delivers only what follows this point, so its output is compared with the data from
    // here on.
    uint32_t before = pa.out_pos;
    ASSERT_EQ(s32(p.call("inflateCopy", {b, a})), Z_OK);
    EXPECT_NE(p.u32(b + kState), p.u32(a + kState)) << "a state of its own";
    // The copy goes on from the same place into its own output buffer.
    Pump pb(p, b, {}, static_cast<uint32_t>(data.size()));
    // The pump was made with empty input; these lines point it at the source's guest buffer and
    // position.
    pb.in = pa.in;
    pb.in_size = pa.in_size;
    pb.fed = pa.fed;
    // The source runs to its end first. A copy that shared its window would then find later data
    // there and go wrong.
    ASSERT_EQ(pa.run(fixed(997), 1500), Z_STREAM_END) << msg_of(p, a);
    EXPECT_EQ(pa.output(), data);
    ASSERT_EQ(pb.run(fixed(1999), 777), Z_STREAM_END) << msg_of(p, b);
    EXPECT_EQ(pb.output(), Bytes(data.begin() + before, data.end()));
    EXPECT_EQ(s32(p.call("inflateEnd", {a})), Z_OK);
    EXPECT_EQ(s32(p.call("inflateEnd", {b})), Z_OK);
    EXPECT_EQ(h.live(), 0u) << "both states and windows given back";
    EXPECT_EQ(h.taken(), h.given_back());
  }
}

TEST(InflateCopy, RefusedMemoryGivesMemErrorAndLeaksNothing) {
  Bytes data = text_data(20000, 41);
  Bytes comp = make_stream(data, Wrap::Zlib, 15);
  // The copy takes a state, then a window (the source has one by now).
  for (int refused : {1, 2}) {
    GuestProcess p = start();
    uint32_t a = new_stream(p), b = new_stream(p);
    ASSERT_EQ(init2(p, a, 15), Z_OK);
    Pump pa(p, a, comp, static_cast<uint32_t>(data.size()));
    // Inflating half of the stream in pieces makes the source take its window, so that the copy
    // needs two blocks.
    ASSERT_EQ(pa.run(fixed(1000), 4096, static_cast<uint32_t>(comp.size() / 2)), Z_OK);
    // Set after the source has its blocks, so the live count covers the copy alone.
    HeapWatch h(p);
    refuse_mallocs(p, {refused});
    EXPECT_EQ(s32(p.call("inflateCopy", {b, a})), Z_MEM_ERROR) << "malloc " << refused << " refused";
    // Lifted before the source goes on, so its remaining work runs with the normal malloc.
    p.clear_overrides();
    EXPECT_EQ(h.live(), 0u) << "malloc " << refused << " refused";
    ASSERT_EQ(pa.run(fixed(1000), 4096), Z_STREAM_END) << "the source goes on";
    EXPECT_EQ(pa.output(), data);
    EXPECT_EQ(s32(p.call("inflateEnd", {a})), Z_OK);
  }
}

TEST(InflateReset, ResetStreamInflatesAnotherStream) {
  Bytes one = text_data(9000, 50), two = binary_data(12000, 51);
  GuestProcess p = start();
  HeapWatch h(p);
  uint32_t strm = new_stream(p);
  ASSERT_EQ(init2(p, strm, 15), Z_OK);
  Pump p1(p, strm, make_stream(one, Wrap::Zlib, 15), static_cast<uint32_t>(one.size()));
  ASSERT_EQ(p1.run(fixed(700), 4096), Z_STREAM_END);
  EXPECT_EQ(p1.output(), one);
  // A further call repeats the end result; it does not start on another stream.
  EXPECT_EQ(s32(p.call("inflate", {strm, Z_NO_FLUSH})), Z_STREAM_END) << "stays ended until reset";
  ASSERT_EQ(s32(p.call("inflateReset", {strm})), Z_OK);
  EXPECT_EQ(p.u32(strm + kTotalIn), 0u);
  EXPECT_EQ(p.u32(strm + kTotalOut), 0u);
  EXPECT_EQ(p.u32(strm + kMsg), 0u);
  Pump p2(p, strm, make_stream(two, Wrap::Zlib, 15), static_cast<uint32_t>(two.size()));
  ASSERT_EQ(p2.run(fixed(700), 4096), Z_STREAM_END) << msg_of(p, strm);
  EXPECT_EQ(p2.output(), two);
  // A reset also clears an error.
  Bytes bad = make_stream(one, Wrap::Zlib, 15);
  // The first byte was 0x78. Raising it by one changes the method bits and also breaks the rule
  // that the header is a multiple of 31.
  bad[0] = 0x79;
  ASSERT_EQ(s32(p.call("inflateReset", {strm})), Z_OK);
  Pump p3(p, strm, bad, 100);
  EXPECT_EQ(p3.run(fixed(100), 100), Z_DATA_ERROR);
  ASSERT_EQ(s32(p.call("inflateReset", {strm})), Z_OK);
  Pump p4(p, strm, make_stream(one, Wrap::Zlib, 15), static_cast<uint32_t>(one.size()));
  ASSERT_EQ(p4.run(fixed(700), 4096), Z_STREAM_END);
  EXPECT_EQ(p4.output(), one);
  EXPECT_EQ(s32(p.call("inflateEnd", {strm})), Z_OK);
  // One init and one end cover all four streams, as a reset keeps the state.
  EXPECT_EQ(h.live(), 0u);
  EXPECT_EQ(s32(p.call("inflateReset", {0})), Z_STREAM_ERROR);
}

// ---------------------------------------------------------------- inflateBack

// Guest callbacks (cdecl). in(desc, &buf): desc is {pointer, bytes left,
// piece}; gives up to a piece and advances. out(desc, buf, len): desc is
// {pointer, room}; copies, or returns 1 when there is no room.
const uint8_t kInFunc[] = {0x8b, 0x4c, 0x24, 0x04, 0x8b, 0x54, 0x24, 0x08, 0x8b, 0x01, 0x89, 0x02,
                           0x8b, 0x41, 0x04, 0x3b, 0x41, 0x08, 0x76, 0x03, 0x8b, 0x41, 0x08, 0x01,
                           0x01, 0x29, 0x41, 0x04, 0xc3};
// Guest machine code; it must keep to the descriptor layout that inflate_back writes.
const uint8_t kOutFunc[] = {0x56, 0x57, 0x8b, 0x54, 0x24, 0x0c, 0x8b, 0x74, 0x24, 0x10, 0x8b, 0x4c,
                            0x24, 0x14, 0x3b, 0x4a, 0x04, 0x77, 0x0e, 0x29, 0x4a, 0x04, 0x8b, 0x3a,
                            0x01, 0x0a, 0xfc, 0xf3, 0xa4, 0x31, 0xc0, 0xeb, 0x05, 0xb8, 0x01, 0x00,
                            0x00, 0x00, 0x5f, 0x5e, 0xc3};

// When set-up fails, `rc` is the result of inflateBackInit_ and the other fields stay empty.
struct BackRun {
  int32_t rc;
  Bytes out;
  std::string msg;
  uint32_t in_left;
};

BackRun inflate_back(GuestProcess& p, int bits, const Bytes& comp, uint32_t piece, uint32_t room) {
  // Copies the callbacks' code into the guest, where their addresses serve as function pointers.
  uint32_t in_fn = p.code(kInFunc), out_fn = p.code(kOutFunc);
  uint32_t in = put(p, comp), out = p.alloc(room + 1);
  uint32_t in_desc = p.alloc(12), out_desc = p.alloc(8);
  p.set_u32(in_desc, in);
  p.set_u32(in_desc + 4, static_cast<uint32_t>(comp.size()));
  p.set_u32(in_desc + 8, piece);
  p.set_u32(out_desc, out);
  p.set_u32(out_desc + 4, room);
  uint32_t strm = new_stream(p);
  // The caller supplies the window, 256 bytes for 8 bits and 32768 for 15. inflateBack writes its
  // output there and passes it to the output function.
  uint32_t window = p.alloc(1u << bits);
  BackRun r{};
  r.rc = s32(p.call("inflateBackInit_", {strm, w(bits), window, p.str("1.2.1"), 56}));
  EXPECT_EQ(r.rc, Z_OK);
  if (r.rc != Z_OK) return r;
  // The stream starts with no input of its own, so the data comes in through the input function.
  r.rc = s32(p.call("inflateBack", {strm, in_fn, in_desc, out_fn, out_desc}));
  // The output function moves the descriptor's pointer forward, so its distance from the start is
  // the number of bytes delivered.
  r.out = p.read(out, p.u32(out_desc) - out);
  r.msg = msg_of(p, strm);
  r.in_left = p.u32(in_desc + 4) + p.u32(strm + kAvailIn);
  EXPECT_EQ(s32(p.call("inflateBackEnd", {strm})), Z_OK);
  return r;
}

TEST(InflateBack, GuestInputAndOutputFunctions) {
  struct Case { const char* name; int bits; size_t size; uint32_t piece; };
  // The data is longer than the window in all but the first case, so the window is handed out and
  // reused several times.
  const Case cases[] = {{"window 15, pieces of 1 byte", 15, 4000, 1},
                        {"window 15, pieces of 1000", 15, 80000, 1000},
                        {"window 8, pieces of 77", 8, 20000, 77},
                        {"window 11, one piece", 11, 30000, 1u << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = binary_data(c.size, 60);
    GuestProcess p = start();
    HeapWatch h(p);
    // inflateBack takes raw deflate data, hence the raw format here. The room matches the data
    // exactly, so one byte too many would make the output function refuse.
    BackRun r = inflate_back(p, c.bits, make_stream(data, Wrap::Raw, c.bits), c.piece, static_cast<uint32_t>(c.size));
    EXPECT_EQ(r.rc, Z_STREAM_END) << r.msg;
    EXPECT_EQ(r.out, data);
    EXPECT_EQ(h.live(), 0u);
    EXPECT_EQ(h.taken(), h.given_back());
  }
}

TEST(InflateBack, FailuresOfInputOutputAndData) {
  Bytes data = text_data(20000, 61);
  Bytes comp = make_stream(data, Wrap::Raw, 15);
  Bytes damaged = comp;
  damaged[0] = 0xFF;
  Bytes truncated(comp.begin(), comp.begin() + comp.size() / 2);
  struct Case { const char* name; Bytes in; uint32_t room; int32_t rc; };
  // Room for 5000 of the 20000 bytes makes the output function return 1, and exhausted input makes
  // the input function return 0. Both come back as Z_BUF_ERROR, while bad data keeps its own code.
  const Case cases[] = {{"output function refuses", comp, 5000, Z_BUF_ERROR},
                        {"input runs out", truncated, 20000, Z_BUF_ERROR},
                        {"damaged data", damaged, 20000, Z_DATA_ERROR},
                        {"no input at all", {}, 20000, Z_BUF_ERROR}};
  for (const Case& c : cases) {
    GuestProcess p = start();
    HeapWatch h(p);
    BackRun r = inflate_back(p, 15, c.in, 4096, c.room);
    EXPECT_EQ(r.rc, c.rc) << c.name << ": " << r.msg;
    EXPECT_EQ(h.live(), 0u) << c.name;
  }
}

TEST(InflateBack, RefusesBadSetUp) {
  GuestProcess p = start();
  uint32_t window = p.alloc(1u << 15);
  struct Case { const char* name; uint32_t strm; int bits; uint32_t window; const char* version; int size; int32_t rc; };
  // Each case has one thing wrong, so the result can be traced to it. Unlike inflateInit2_, this
  // call takes window bits from 8 to 15 and no gzip or raw variants.
  const Case cases[] = {{"window bits 7", new_stream(p), 7, window, "1.2.1", 56, Z_STREAM_ERROR},
                        {"window bits 16", new_stream(p), 16, window, "1.2.1", 56, Z_STREAM_ERROR},
                        {"null window", new_stream(p), 15, 0, "1.2.1", 56, Z_STREAM_ERROR},
                        {"null stream", 0, 15, window, "1.2.1", 56, Z_STREAM_ERROR},
                        {"version 2", new_stream(p), 15, window, "2.0", 56, Z_VERSION_ERROR},
                        {"another stream size", new_stream(p), 15, window, "1.2.1", 64, Z_VERSION_ERROR}};
  for (const Case& c : cases)
    EXPECT_EQ(s32(p.call("inflateBackInit_", {c.strm, w(c.bits), c.window, p.str(c.version), w(c.size)})), c.rc)
        << c.name;
}

// ---------------------------------------------------------------- uncompress

TEST(InflateUncompress, ExactLengthShortDestinationAndDamage) {
  Bytes data = text_data(30000, 70);
  Bytes comp = make_stream(data, Wrap::Zlib, 15);
  Bytes bad_check = comp;
  bad_check.back() ^= 0x40;
  Bytes bad_header = comp;
  // Flipping the lowest bit of the second byte breaks the header's multiple-of-31 rule.
  bad_header[1] ^= 1;
  Bytes truncated(comp.begin(), comp.end() - 30);
  Bytes empty_comp = make_stream({}, Wrap::Zlib, 15);
  struct Case { const char* name; Bytes in; uint32_t room; int32_t rc; uint32_t len; };
  // Running out of room gives Z_BUF_ERROR, but running out of input with room to spare gives
  // Z_DATA_ERROR, since uncompress is handed the whole stream and no more can come. With no room
  // at all, a bad header is still reported and an empty stream still succeeds.
  const Case cases[] = {
      {"room to spare", comp, 40000, Z_OK, 30000},
      {"exact room", comp, 30000, Z_OK, 30000},
      {"a byte short", comp, 29999, Z_BUF_ERROR, 0},
      {"no room", comp, 0, Z_BUF_ERROR, 0},
      {"no room, damaged header", bad_header, 0, Z_DATA_ERROR, 0},
      {"no room, empty stream", empty_comp, 0, Z_OK, 0},
      {"damaged check value", bad_check, 40000, Z_DATA_ERROR, 0},
      {"damaged header", bad_header, 40000, Z_DATA_ERROR, 0},
      {"truncated", truncated, 40000, Z_DATA_ERROR, 0},
      {"empty stream", empty_comp, 100, Z_OK, 0},
      {"gzip data is not zlib data", make_stream(data, Wrap::Gzip, 15), 40000, Z_DATA_ERROR, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuestProcess p = start();
    HeapWatch h(p);
    // One byte more than the stated room, filled with 0xCC, so a write past the end shows in the
    // last byte.
    uint32_t dest = p.alloc(c.room + 1, 0xCC), len = p.alloc(4);
    // The length word goes both ways: the room on entry, the bytes produced on success.
    p.set_u32(len, c.room);
    uint32_t src = put(p, c.in);
    EXPECT_EQ(s32(p.call("uncompress", {dest, len, src, static_cast<uint32_t>(c.in.size())})), c.rc);
    if (c.rc == Z_OK) {
      EXPECT_EQ(p.u32(len), c.len) << "destination length set to the bytes produced";
      EXPECT_EQ(p.read(dest, c.len), Bytes(data.begin(), data.begin() + c.len));
    }
    // Checked after failures as well, because a refused or damaged stream must not overrun the
    // buffer either.
    EXPECT_EQ(p.read(dest + c.room, 1)[0], 0xCC) << "nothing written past the destination";
    EXPECT_EQ(h.live(), 0u) << "its own stream is ended";
    EXPECT_EQ(h.taken(), h.given_back());
  }
}

// ---------------------------------------------------------------- checksums

TEST(InflateChecksums, Adler32AndCrc32MatchTheHosts) {
  struct Case { const char* name; Bytes data; uint32_t start_adler, start_crc; };
  const Case cases[] = {{"empty", {}, 1, 0},
                        {"one byte", {0x61}, 1, 0},
                        {"text", text_data(10000, 80), 1, 0},
                        {"binary, odd length", binary_data(70001, 81), 1, 0},
                        {"all 0xFF (Adler-32 sums near the modulus)", Bytes(6000, 0xFF), 1, 0},
                        {"continuing other values", random_bytes(3333, 82), 0x12345678u, 0xDEADBEEFu}};
  GuestProcess p = start();
  for (const Case& c : cases) {
    // Even the empty case gets a non-null address, so its result should be the starting value
    // passed in.
    uint32_t buf = put(p, c.data);
    uint32_t n = static_cast<uint32_t>(c.data.size());
    EXPECT_EQ(p.call("adler32", {c.start_adler, buf, n}), adler32(c.start_adler, c.data.data(), n)) << c.name;
    EXPECT_EQ(p.call("crc32", {c.start_crc, buf, n}), crc32(c.start_crc, c.data.data(), n)) << c.name;
    // In pieces: the same value.
    uint32_t a = c.start_adler, r = c.start_crc;
    // Each result is the starting value of the next call. 3333 bytes go as three pieces of 1000
    // and one of 333; empty data skips the loop and keeps the starting value.
    for (uint32_t at = 0; at < n; at += 1000) {
      uint32_t k = std::min(1000u, n - at);
      a = p.call("adler32", {a, buf + at, k});
      r = p.call("crc32", {r, buf + at, k});
    }
    EXPECT_EQ(a, adler32(c.start_adler, c.data.data(), n)) << c.name << ", in pieces";
    EXPECT_EQ(r, crc32(c.start_crc, c.data.data(), n)) << c.name << ", in pieces";
  }
  // The starting value passed is 0, but Adler-32 begins at 1, so this is the fixed initial value
  // and not the argument handed back.
  EXPECT_EQ(p.call("adler32", {0, 0, 0}), 1u) << "a null buffer gives the initial value";
  EXPECT_EQ(p.call("crc32", {0, 0, 0}), 0u) << "a null buffer gives the initial value";
}

TEST(InflateChecksums, CrcTableIsTheStandardOne) {
  GuestProcess p = start();
  uint32_t t = p.call("get_crc_table");
  ASSERT_NE(t, 0u);
  // The entry type differs between zlib releases, hence auto. In the guest each entry takes 4
  // bytes.
  const auto* host = get_crc_table();
  for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(p.u32(t + 4 * i), host[i]) << "entry " << i;
  EXPECT_EQ(p.call("get_crc_table"), t);
}

// ---------------------------------------------------------------- memory

TEST(InflateMemory, NullHooksTakeBlocksFromUlibAndEndGivesThemBack) {
  Bytes data = binary_data(50000, 90);
  Bytes comp = make_stream(data, Wrap::Zlib, 15);
  GuestProcess p = start();
  HeapWatch h(p);
  uint32_t strm = new_stream(p);
  ASSERT_EQ(init2(p, strm, 15), Z_OK);
  EXPECT_FALSE(p.calls(kMalloc).empty()) << "the state comes from ulib.mod's malloc";
  EXPECT_NE(p.u32(strm + kZalloc), 0u) << "the default hooks are filled in";
  EXPECT_NE(p.u32(strm + kZfree), 0u);
  Pump pump(p, strm, comp, static_cast<uint32_t>(data.size()));
  ASSERT_EQ(pump.run(fixed(4000), 4000), Z_STREAM_END);
  // init takes the state, and the window follows while inflating, since output delivered in pieces
  // has to be kept for later matches.
  EXPECT_EQ(h.taken().size(), 2u) << "a state and a window";
  EXPECT_TRUE(h.given_back().empty()) << "nothing freed before the end call";
  EXPECT_EQ(s32(p.call("inflateEnd", {strm})), Z_OK);
  EXPECT_EQ(h.taken(), h.given_back()) << "every block taken is given back by inflateEnd";
  EXPECT_EQ(h.live(), 0u);
  EXPECT_EQ(p.u32(strm + kState), 0u);
  // The first end cleared the state field, which is how the second one can tell that there is
  // nothing to free.
  EXPECT_EQ(s32(p.call("inflateEnd", {strm})), Z_STREAM_ERROR) << "a second end finds no state";
}

TEST(InflateMemory, DefaultAllocationHookRefusesAnOverflowingProduct) {
  struct Case { uint32_t count, size; bool asks; uint32_t bytes; };
  // 0x10000 * 0x10000 is 2^32 and would wrap to 0, and 0xFFFFFFFF * 2 would wrap to 0xFFFFFFFE.
  // 0x10001 * 0xFFFF is 0xFFFFFFFF, the largest product that still fits, so it must reach malloc.
  const Case cases[] = {{0x10000, 0x10000, false, 0}, {0xFFFFFFFFu, 2, false, 0}, {2, 0x80000000u, false, 0},
                        {0x10001, 0xFFFF, true, 0xFFFFFFFFu}, {3, 5, true, 15}, {1, 7000, true, 7000}};
  GuestProcess p = start();
  for (const Case& c : cases) {
    p.clear_trace();
    // The first argument of a zlib allocation hook is the opaque pointer; 0x1234 merely fills that
    // place.
    uint32_t r = p.call("zcalloc", {0x1234, c.count, c.size});
    auto m = p.calls(kMalloc);
    std::string what = std::to_string(c.count) + " x " + std::to_string(c.size);
    if (!c.asks) {
      EXPECT_EQ(r, 0u) << what;
      EXPECT_TRUE(m.empty()) << what << ": refused without asking malloc";
      continue;
    }
    ASSERT_EQ(m.size(), 1u) << what;
    EXPECT_EQ(m[0].args[0], c.bytes) << what;
    EXPECT_EQ(r, static_cast<uint32_t>(m[0].result)) << what;
    // malloc may well turn down the request for nearly 4 GB, and then there is no block to give
    // back.
    if (r) {
      p.clear_trace();
      p.call("zcfree", {0x1234, r});
      ASSERT_EQ(p.calls(kFree).size(), 1u) << what;
      EXPECT_EQ(p.calls(kFree)[0].args[0], r) << what;
    }
  }
}

TEST(InflateMemory, ARefusedMallocGivesMemError) {
  Bytes data = text_data(20000, 91);
  Bytes comp = make_stream(data, Wrap::Zlib, 15);
  struct Case { const char* name; int refused; int32_t init_rc; int32_t inflate_rc; };
  // The first malloc belongs to init and the second to a later inflate call, so refusing the
  // window shows up during the run and not at set-up.
  const Case cases[] = {{"the state", 1, Z_MEM_ERROR, 0}, {"the window", 2, Z_OK, Z_MEM_ERROR}};
  for (const Case& c : cases) {
    GuestProcess p = start();
    HeapWatch h(p);
    refuse_mallocs(p, {c.refused});
    uint32_t strm = new_stream(p);
    ASSERT_EQ(init2(p, strm, 15), c.init_rc) << c.name;
    if (c.init_rc == Z_OK) {
      Pump pump(p, strm, comp, static_cast<uint32_t>(data.size()));
      EXPECT_EQ(pump.run(fixed(1000), 4000), c.inflate_rc) << c.name;
      // The state taken by init is still held after the failed inflate and has to be given back.
      EXPECT_EQ(s32(p.call("inflateEnd", {strm})), Z_OK) << c.name;
    }
    EXPECT_EQ(h.live(), 0u) << c.name;
  }
  GuestProcess p = start();
  // uncompress sets up a stream of its own, so its first malloc is the one for the state.
  refuse_mallocs(p, {1});
  uint32_t dest = p.alloc(20000), len = p.alloc(4), src = put(p, comp);
  p.set_u32(len, 20000);
  EXPECT_EQ(s32(p.call("uncompress", {dest, len, src, static_cast<uint32_t>(comp.size())})), Z_MEM_ERROR)
      << "uncompress";
}

// ---------------------------------------------------------------- robustness

TEST(InflateRobustness, DamagedAndRandomInputNeverFaults) {
  Bytes data = binary_data(20000, 100);
  struct Source { const char* name; Bytes comp; int bits; };
  const Source sources[] = {{"zlib", make_stream(data, Wrap::Zlib, 15), 15},
                            {"gzip", make_stream(data, Wrap::Gzip, 15), 31},
                            {"raw", make_stream(data, Wrap::Raw, 15), -15},
                            {"raw window 8", make_stream(data, Wrap::Raw, 8), -8},
                            {"automatic", make_stream(data, Wrap::Gzip, 15), 47}};
  // One generator with a fixed seed serves all sources, so adding or reordering them changes the
  // input of the later rounds.
  std::mt19937 rng(101);
  for (const Source& s : sources) {
    GuestProcess p = start();
    HeapWatch h(p);
    uint32_t dest = p.alloc(30000), len = p.alloc(4);
    // Rounds 0 to 3 use random bytes and rounds 4 to 11 a good stream with flipped bits.
    for (int round = 0; round < 12; ++round) {
      Bytes in;
      std::string what = std::string(s.name) + ", round " + std::to_string(round);
      if (round < 4) {
        in = random_bytes(2000 + rng() % 3000, rng());
        what += ", random bytes";
      } else {
        in = s.comp;
        // Flips 5 bits in round 4 and up to 12 in round 11. A flip can hit the same bit twice or a
        // place that does not matter, so a normal end is accepted too.
        for (int k = 0; k < 1 + round; ++k) in[rng() % in.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        what += ", flipped bits";
      }
      uint32_t strm = new_stream(p);
      ASSERT_EQ(init2(p, strm, s.bits), Z_OK) << what;
      // Room for 30000 bytes against 20000 of data. Damage can make a stream produce more than
      // that, which then ends in Z_BUF_ERROR.
      Pump pump(p, strm, in, 30000);
      int32_t rc = pump.run(random_pieces(rng(), 3000), 2048);
      // Z_STREAM_ERROR is not on the list, so a run that the pump gives up on for lack of progress
      // fails here too.
      EXPECT_TRUE(rc == Z_DATA_ERROR || rc == Z_BUF_ERROR || rc == Z_STREAM_END || rc == Z_NEED_DICT)
          << what << ": " << rc;
      EXPECT_EQ(s32(p.call("inflateEnd", {strm})), Z_OK) << what;
      // The same through uncompress.
      p.set_u32(len, 30000);
      // Reuses the input already in the guest. uncompress expects a zlib header, so sources in
      // other formats mostly test how it refuses them.
      int32_t urc = s32(p.call("uncompress", {dest, len, pump.in, static_cast<uint32_t>(in.size())}));
      EXPECT_TRUE(urc == Z_DATA_ERROR || urc == Z_BUF_ERROR || urc == Z_OK) << what << ": uncompress " << urc;
    }
    // Checked after all twelve rounds, so a block lost in any one of them shows up.
    EXPECT_EQ(h.live(), 0u) << s.name;
  }
  GuestProcess p = start();
  EXPECT_EQ(s32(p.call("inflate", {0, Z_NO_FLUSH})), Z_STREAM_ERROR) << "null stream";
}

}  // namespace
