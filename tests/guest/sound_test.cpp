// Sound devices: the library's wrappers, and the stand-in's devices that
// play on the virtual clock into WAV files of the sound directory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness/guest_process.h"

using quoll::harness::GuestProcess;
using quoll::kernel::CallResult;

namespace {

namespace fs = std::filesystem;

// Guest calls take and return raw 32-bit words. These two casts let a test pass and compare
// negative numbers, so 0xFFFFFFFF reads as -1.
int32_t s32(uint32_t v) { return static_cast<int32_t>(v); }
uint32_t w(int32_t v) { return static_cast<uint32_t>(v); }
// As the timeout of wait_event, it means the wait ends only when the event is raised. A timeout of
// 0 polls, and a result of 1 means nothing was raised in time.
constexpr uint32_t kForever = 0xFFFFFFFFu;

// A fresh sound directory, removed with the test.
struct SoundDir {
  // Tests declare the directory before the process that writes into it. Locals are destroyed in
  // reverse order, so the process is gone before the directory is removed.
  fs::path path;
  SoundDir() {
    std::string t = (fs::temp_directory_path() / "quoll-sound-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer of a named
    // string.
    path = mkdtemp(t.data());
  }
  ~SoundDir() { fs::remove_all(path); }
  std::vector<fs::path> files() const {
    std::vector<fs::path> r;
    for (auto& e : fs::directory_iterator(path)) r.push_back(e.path());
    return r;
  }
};

// The disk quota defaults to the kernel's ordinary limit, and a test passes a smaller one to run
// into it.
GuestProcess start(const SoundDir& d, uint64_t disk = quoll::kernel::Limits{}.disk) {
  auto o = quoll::harness::default_options();
  o.machine.sound_dir = d.path.string();
  o.machine.limits.disk = disk;
  return GuestProcess::with_ulib(o);
}

// A file that can't be opened gives an empty vector, which the size check in read_wav then
// reports.
std::vector<uint8_t> slurp(const fs::path& f) {
  std::ifstream in(f, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  // The bytes are promoted to int before the shift. The top byte is made unsigned first, because
  // 0x80 << 24 doesn't fit a signed int. The caller must make sure that four bytes exist at the
  // offset.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint32_t le16(const std::vector<uint8_t>& b, size_t at) { return b[at] | b[at + 1] << 8; }

struct Wav {
  uint32_t channels = 0, rate = 0, byte_rate = 0, align = 0, bits = 0;
  // Holds the samples alone, without the header or the pad byte.
  std::vector<uint8_t> data;
};

// Reads the one WAV file of the directory, checking its frame.
Wav read_wav(const SoundDir& d) {
  auto files = d.files();
  EXPECT_EQ(files.size(), 1u);
  // EXPECT_EQ records a failure and carries on, and ASSERT_EQ can't be used in a function that
  // returns a value. This guard is what keeps files[0] from being read on an empty list.
  if (files.empty()) return {};
  auto b = slurp(files[0]);
  Wav wv;
  EXPECT_GE(b.size(), 44u);
  // 44 bytes are the RIFF header (12), the fmt chunk (24) and the data chunk's header (8). Every
  // fixed offset read below lies inside them, so a shorter file must stop here.
  if (b.size() < 44) return wv;
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  // The RIFF size counts what follows its own field, hence the 8 bytes less than the file.
  EXPECT_EQ(le32(b, 4), b.size() - 8) << "RIFF size";
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(le32(b, 16), 16u);
  EXPECT_EQ(le16(b, 20), 1u) << "PCM";
  wv.channels = le16(b, 22);
  wv.rate = le32(b, 24);
  wv.byte_rate = le32(b, 28);
  wv.align = le16(b, 32);
  wv.bits = le16(b, 34);
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
  uint32_t n = le32(b, 40);
  // Chunks are padded to an even length, but the size field leaves the pad out. With 999 bytes of
  // samples the field says 999 and the file has 44 + 999 + 1 = 1044 bytes.
  EXPECT_EQ(b.size(), 44u + n + (n & 1)) << "data and its pad byte";
  if (b.size() >= 44u + n) wv.data.assign(b.begin() + 44, b.begin() + 44 + n);
  return wv;
}

// Copies the bytes into newly allocated guest memory and returns the guest address, which is what
// the calls under test expect as a buffer.
uint32_t put(GuestProcess& p, const std::vector<uint8_t>& bytes) {
  uint32_t a = p.alloc(static_cast<uint32_t>(bytes.size()));
  p.write(a, bytes);
  return a;
}

std::vector<uint8_t> bytes(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

TEST(SoundWrappers, PassTheirArgumentsInOrderAndReturnTheKernelsResult) {
  struct Case {
    const char* fn;
    std::vector<uint32_t> args;
    // The kernel call the wrapper must make. It also gives the faked result, so each number has
    // its own: call 57 returns 0x5000 + 57.
    uint32_t number;
    std::vector<uint32_t> reaching;  // empty: the arguments as given
  };
  // The last two rows show which arguments are narrowed. Bits and channels are cut to 16 bits
  // without sign extension, so 0x12340010 arrives as 0x10 and 0xFFFF as 0xFFFF. The rate and the
  // length arrive whole.
  const Case cases[] = {
      {"snd_open", {1, 9}, 57, {}},
      {"snd_close", {4}, 58, {}},
      {"snd_write", {4, 0x1000, 512}, 59, {}},
      {"snd_pause", {4}, 60, {}},
      {"snd_clear", {4}, 61, {}},
      {"snd_seek", {4, 300}, 62, {}},
      {"snd_enum", {0x1000, 1}, 63, {}},
      {"snd_set_param", {4, 22050, 16, 2, 1000}, 64, {}},
      {"snd_set_param", {4, 22050, 0xFFFF, 0xFFFF, 7}, 64, {}},
      {"snd_set_param", {4, 0x12345678, 0x12340010, 0xFFFF0002, 0x9ABCDEF0}, 64,
       {4, 0x12345678, 0x10, 2, 0x9ABCDEF0}},
  };
  GuestProcess p = GuestProcess::with_ulib();
  for (const Case& c : cases) {
    // The override answers in place of the kernel, so handles and addresses in the table needn't
    // exist. The number is captured by value because the callback outlives this pass of the loop.
    p.override_call(static_cast<int>(c.number), [n = c.number](quoll::kernel::Call&) {
      return std::optional<CallResult>(CallResult::of(static_cast<int32_t>(0x5000 + n)));
    });
    p.clear_trace();
    uint32_t r = p.call(c.fn, std::span<const uint32_t>(c.args));
    std::string what = std::string(c.fn) + " with " + std::to_string(c.args.size()) + " arguments, first " +
                       std::to_string(c.args[0]) + (c.reaching.empty() ? "" : " (high bits set)");
    EXPECT_EQ(r, 0x5000 + c.number) << what;
    auto calls = p.calls(c.number);
    ASSERT_EQ(calls.size(), 1u) << what;
    // The traced count is one above the number of arguments, 3 for the two of snd_open, while
    // args[0] is still the first argument.
    EXPECT_EQ(calls[0].count, c.args.size() + 1) << what;
    const auto& want = c.reaching.empty() ? c.args : c.reaching;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(calls[0].args[i], want[i]) << what << ", argument " << i;
  }
}

TEST(Sound, EnumNamesTheTwoDevices) {
  GuestProcess p = GuestProcess::with_ulib();
  struct Case {
    int32_t index;
    int32_t want;
    const char* name;
  };
  const Case cases[] = {{0, 0, "wave0"}, {1, 0, "wave1"}, {2, -1, ""}, {-1, -1, ""}};
  for (const Case& c : cases) {
    // Each index gets its own buffer, so a name left by an earlier case can't pass for the result
    // of a refused one.
    uint32_t buf = p.alloc(32);
    EXPECT_EQ(s32(p.call("snd_enum", {buf, w(c.index)})), c.want) << "index " << c.index;
    EXPECT_EQ(p.read_str(buf), c.name) << "index " << c.index;
  }
  EXPECT_EQ(s32(p.call("snd_enum", {0x10, 0})), -1) << "unmapped name buffer";
}

TEST(Sound, ATonePlaysOnTheClockAndBecomesAWavFile) {
  SoundDir dir;
  GuestProcess p = start(dir);
  uint32_t ev = p.call("create_event", {p.str("")});
  uint32_t h = p.call("snd_open", {0, ev});
  ASSERT_GT(s32(h), 0);
  // 800 frames of 16-bit mono are 1600 bytes. Cut in four, each buffer has 400 bytes, or 200
  // frames.
  constexpr uint32_t kRate = 8000, kFrames = 800, kBuffers = 4;
  ASSERT_EQ(s32(p.call("snd_set_param", {h, kRate, 16, 1, 0})), 0);
  std::vector<uint8_t> tone;
  for (uint32_t i = 0; i < kFrames; ++i) {
    auto v = static_cast<int16_t>(std::lround(10000 * std::sin(2 * M_PI * 440 * i / kRate)));
    // Samples are stored low byte first. The value goes through uint16_t so that the shift for the
    // high byte works on an unsigned bit pattern for negative samples too.
    tone.push_back(static_cast<uint8_t>(v)), tone.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
  }
  uint32_t at = put(p, tone);
  uint32_t per = static_cast<uint32_t>(tone.size()) / kBuffers;
  // Taken before the first write, so the times below also show that queueing four buffers costs no
  // playing time. The clock is virtual, which is why they can be compared exactly.
  uint64_t t0 = p.machine().now_ms();
  for (uint32_t k = 0; k < kBuffers; ++k)
    EXPECT_EQ(s32(p.call("snd_write", {h, at + k * per, per})), s32(per)) << "buffer " << k;
  // 200 frames at 8000 Hz: each buffer takes 25 ms to play.
  for (uint32_t k = 0; k < kBuffers; ++k) {
    EXPECT_EQ(s32(p.call("wait_event", {ev, kForever})), 0) << "buffer " << k;
    EXPECT_EQ(p.machine().now_ms() - t0, 25u * (k + 1)) << "buffer " << k << " played to its end";
  }
  // The four waits above used up four raises. A fifth would make this poll return 0.
  EXPECT_EQ(s32(p.call("wait_event", {ev, 0})), 1) << "one raise a buffer";
  EXPECT_EQ(s32(p.call("snd_close", {h})), 0);
  auto files = dir.files();
  ASSERT_EQ(files.size(), 1u);
  // rfind with start position 0 can match only at the beginning, so this tests for a prefix and
  // leaves the rest of the name open.
  EXPECT_EQ(files[0].filename().string().rfind("p" + std::to_string(p.process().pid) + "-wave0-", 0), 0u)
      << files[0];
  EXPECT_EQ(files[0].extension(), ".wav");
  Wav wv = read_wav(dir);
  EXPECT_EQ(wv.channels, 1u);
  EXPECT_EQ(wv.rate, kRate);
  EXPECT_EQ(wv.byte_rate, 2 * kRate);
  EXPECT_EQ(wv.align, 2u);
  EXPECT_EQ(wv.bits, 16u);
  EXPECT_EQ(wv.data, tone) << "the samples as written";
}

TEST(Sound, PauseHoldsThePlayingUntilTheNextPause) {
  SoundDir dir;
  GuestProcess p = start(dir);
  uint32_t ev = p.call("create_event", {p.str("")});
  uint32_t h = p.call("snd_open", {1, ev});
  // At 1000 Hz with 8-bit mono samples, one byte is one frame and lasts one millisecond, so buffer
  // sizes can be read as times.
  ASSERT_EQ(s32(p.call("snd_set_param", {h, 1000, 8, 1, 0})), 0);
  ASSERT_EQ(s32(p.call("snd_write", {h, put(p, bytes(100, 0x90)), 100})), 100);  // 100 ms
  p.call("delay", {30});
  EXPECT_EQ(s32(p.call("snd_pause", {h})), 1) << "paused";
  // Only 70 ms of sound are left, so a device still playing would raise the event well within
  // these 500 ms.
  EXPECT_EQ(s32(p.call("wait_event", {ev, 500})), 1) << "nothing plays while paused";
  EXPECT_EQ(s32(p.call("snd_pause", {h})), 0) << "playing again";
  uint64_t t0 = p.machine().now_ms();
  EXPECT_EQ(s32(p.call("wait_event", {ev, kForever})), 0);
  EXPECT_EQ(p.machine().now_ms() - t0, 70u) << "the 70 ms left";
  EXPECT_EQ(s32(p.call("snd_close", {h})), 0);
  // The pause leaves no gap in the file, which holds the 100 bytes and no silence for the 500 ms.
  EXPECT_EQ(read_wav(dir).data, bytes(100, 0x90));
}

TEST(Sound, ClearDropsWhatIsNotPlayedYet) {
  SoundDir dir;
  GuestProcess p = start(dir);
  uint32_t ev = p.call("create_event", {p.str("")});
  uint32_t h = p.call("snd_open", {0, ev});
  ASSERT_EQ(s32(p.call("snd_set_param", {h, 1000, 8, 1, 0})), 0);
  ASSERT_EQ(s32(p.call("snd_write", {h, put(p, bytes(100, 0x10)), 100})), 100);
  p.call("delay", {40});
  EXPECT_EQ(s32(p.call("snd_clear", {h})), 0);
  // Written right after the clear, this buffer starts at once. It ends after its own 20 ms, not
  // after the 60 ms that were left of the first one.
  ASSERT_EQ(s32(p.call("snd_write", {h, put(p, bytes(20, 0x20)), 20})), 20);
  uint64_t t0 = p.machine().now_ms();
  EXPECT_EQ(s32(p.call("wait_event", {ev, kForever})), 0) << "the second buffer";
  EXPECT_EQ(p.machine().now_ms() - t0, 20u);
  EXPECT_EQ(s32(p.call("wait_event", {ev, 0})), 1) << "the dropped buffer raised nothing";
  EXPECT_EQ(s32(p.call("snd_close", {h})), 0);
  // Of the first buffer the 40 frames played before the clear stay in the file, followed directly
  // by the 20 of the second.
  std::vector<uint8_t> want = bytes(40, 0x10);
  want.insert(want.end(), 20, 0x20);
  EXPECT_EQ(read_wav(dir).data, want);
}

TEST(Sound, SeekPlacesWhatPlaysNextAndTheLengthIsKept) {
  SoundDir dir;
  GuestProcess p = start(dir);
  uint32_t ev = p.call("create_event", {p.str("")});
  uint32_t h = p.call("snd_open", {0, ev});
  ASSERT_EQ(s32(p.call("snd_set_param", {h, 1000, 8, 1, 100})), 0);  // 100 frames long
  EXPECT_EQ(s32(p.call("snd_seek", {h, 101})), -1) << "beyond the length";
  EXPECT_EQ(s32(p.call("snd_seek", {h, 50})), 0);
  p.call("snd_write", {h, put(p, bytes(10, 0x30)), 10});
  // Frames 50 to 59 have been played once this returns, so the seek back to 10 can't move them.
  EXPECT_EQ(s32(p.call("wait_event", {ev, kForever})), 0);
  EXPECT_EQ(s32(p.call("snd_seek", {h, 10})), 0);
  p.call("snd_write", {h, put(p, bytes(5, 0x40)), 5});
  EXPECT_EQ(s32(p.call("snd_close", {h})), 0);
  // Up to the last frame played: the declared length adds no silence.
  std::vector<uint8_t> want = bytes(60, 0x80);  // unsigned 8-bit silence
  // The last frame played is 59, which makes the file 60 frames long. The second buffer fills
  // frames 10 to 14, and frames that were never played hold silence.
  std::fill(want.begin() + 10, want.begin() + 15, 0x40);
  std::fill(want.begin() + 50, want.begin() + 60, 0x30);
  EXPECT_EQ(read_wav(dir).data, want);
}

// Sound files draw on the run's disk quota: past it a file keeps no more,
// with one warning, and playing goes on.
TEST(Sound, AFileKeepsNoMoreThanTheDiskQuota) {
  SoundDir dir;
  GuestProcess p = start(dir, 1000);
  uint32_t ev = p.call("create_event", {p.str("")});
  uint32_t h = p.call("snd_open", {0, ev});
  ASSERT_EQ(s32(p.call("snd_set_param", {h, 1000, 8, 1, 0})), 0);
  // Four buffers of 400 bytes come to 1600, past the quota of 1000. Each write must still report
  // its full size and each buffer must still raise the event.
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(s32(p.call("snd_write", {h, put(p, bytes(400, 0x30)), 400})), 400) << "buffer " << k;
    EXPECT_EQ(s32(p.call("wait_event", {ev, kForever})), 0) << "buffer " << k;
  }
  EXPECT_EQ(s32(p.call("snd_close", {h})), 0);
  uint64_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) total += e.file_size();
  EXPECT_LE(total, 1000u);
}

// A declared length of 4 G frames, closed with nothing played, is a
// header alone: a sound file grows with what is played.
TEST(Sound, ADeclaredLengthWritesNothingByItself) {
  SoundDir dir;
  GuestProcess p = start(dir);
  // Each open makes a file of its own, so three rounds leave three. Were the declared length
  // written out, each would need 4 bytes for every one of 0xFFFFFFFF frames.
  for (int round = 0; round < 3; ++round) {
    uint32_t h = p.call("snd_open", {0, 0});
    ASSERT_EQ(s32(p.call("snd_set_param", {h, 44100, 16, 2, 0xFFFFFFFF})), 0) << "round " << round;
    EXPECT_EQ(s32(p.call("snd_close", {h})), 0) << "round " << round;
  }
  uint64_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) total += e.file_size();
  EXPECT_EQ(total, 3u * 44) << "three headers, no samples";
}

TEST(Sound, CloseFinishesWhatIsQueued) {
  SoundDir dir;
  GuestProcess p = start(dir);
  uint32_t h = p.call("snd_open", {0, 0});
  ASSERT_EQ(s32(p.call("snd_set_param", {h, 44100, 8, 1, 0})), 0);
  std::vector<uint8_t> odd;
  // The value wraps at 256, and since 7 is odd it takes all 256 values before it repeats. A lost
  // or shifted sample therefore shows in the comparison.
  for (int i = 0; i < 999; ++i) odd.push_back(static_cast<uint8_t>(i * 7));
  ASSERT_EQ(s32(p.call("snd_write", {h, put(p, odd), 999})), 999);
  // Called straight after the write, while about 23 ms of sound are still to play, so the close
  // itself has to bring them into the file.
  EXPECT_EQ(s32(p.call("snd_close", {h})), 0);
  Wav wv = read_wav(dir);  // checks the pad byte of the odd size
  EXPECT_EQ(wv.data, odd);
  EXPECT_EQ(wv.rate, 44100u);
}

TEST(Sound, DefaultFormatAndNoFileWithoutADirectory) {
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t h = p.call("snd_open", {0, 0});
  ASSERT_GT(s32(h), 0) << "devices play into nothing";
  EXPECT_EQ(s32(p.call("snd_write", {h, put(p, bytes(8, 1)), 8})), 8);
  EXPECT_EQ(s32(p.call("snd_close", {h})), 0);

  SoundDir dir;
  GuestProcess q = start(dir);
  h = q.call("snd_open", {1, 0});
  // No snd_set_param comes before this write, so the header shows the format a device starts with.
  // Its 8 bytes are two frames of 4 bytes.
  q.call("snd_write", {h, put(q, bytes(8, 1)), 8});
  q.call("snd_close", {h});
  Wav wv = read_wav(dir);
  EXPECT_EQ(wv.rate, 44100u);
  EXPECT_EQ(wv.bits, 16u);
  EXPECT_EQ(wv.channels, 2u);
  EXPECT_EQ(wv.align, 4u);
}

TEST(Sound, RefusesBadDevicesHandlesAndParameters) {
  SoundDir dir;
  GuestProcess p = start(dir);
  uint32_t ev = p.call("create_event", {p.str("")});
  // This device is never written to, so its format may still be set and each refused parameter
  // below fails for its own sake. The other device gets a write, which fixes its format.
  uint32_t h = p.call("snd_open", {0, ev});
  uint32_t started = p.call("snd_open", {1, 0});
  ASSERT_GT(s32(h), 0);
  ASSERT_GT(s32(started), 0);
  uint32_t buf = put(p, bytes(16, 0));
  ASSERT_EQ(s32(p.call("snd_write", {started, buf, 4})), 4);
  // A page with nothing mapped after it.
  auto& mem = *p.process().memory;
  // Two pages are allocated together to find a free run, then released. One page is placed again
  // at the same address, which leaves the page after it unmapped.
  uint32_t two = *mem.allocate(2 * 4096, quoll::cpu::kRead | quoll::cpu::kWrite, "test pages");
  mem.release(two);
  uint32_t end = *mem.allocate(4096, quoll::cpu::kRead | quoll::cpu::kWrite, "test page", 4096, two) + 4096;
  ASSERT_FALSE(mem.valid(end, 1));
  struct Case {
    const char* fn;
    std::vector<uint32_t> args;
    const char* why;
  };
  const Case cases[] = {
      {"snd_open", {2, 0}, "no device 2"},
      {"snd_open", {w(-1), 0}, "no device -1"},
      {"snd_open", {0, 0}, "device 0 is open"},
      {"snd_set_param", {h, 0, 16, 2, 0}, "rate 0"},
      {"snd_set_param", {h, 400000, 16, 2, 0}, "rate above 384000"},
      {"snd_set_param", {h, 8000, 12, 2, 0}, "12-bit samples"},
      {"snd_set_param", {h, 8000, 16, 0, 0}, "no channel"},
      {"snd_set_param", {h, 8000, 16, 9, 0}, "9 channels"},
      {"snd_set_param", {started, 8000, 16, 2, 0}, "after the first write"},
      {"snd_write", {h, buf, w(-1)}, "negative size"},
      {"snd_write", {h, 0x10, 16}, "unmapped buffer"},
      {"snd_write", {h, end - 8, 16}, "buffer runs past mapped memory"},
      {"snd_write", {ev, buf, 4}, "an event handle"},
      {"snd_pause", {ev}, "an event handle"},
      {"snd_clear", {999}, "never issued"},
      {"snd_seek", {999, 0}, "never issued"},
      {"snd_seek", {h, 1}, "beyond the sound (nothing played, no length)"},
      {"snd_close", {ev}, "an event handle"},
  };
  // None of these calls may change anything, since both devices must still be open for the closes
  // below.
  for (const Case& c : cases) EXPECT_EQ(s32(p.call(c.fn, std::span<const uint32_t>(c.args))), -1) << c.fn << ": " << c.why;
  uint32_t other = p.call("create_event", {p.str("")});
  p.call("close_event", {other});
  // Device 1 has to be free first. Otherwise the open below would be refused because the device is
  // in use, and would say nothing about the closed event.
  EXPECT_EQ(s32(p.call("snd_close", {started})), 0);
  EXPECT_EQ(s32(p.call("snd_open", {1, other})), -1) << "a closed event";
  EXPECT_EQ(s32(p.call("snd_close", {h})), 0);
  EXPECT_EQ(s32(p.call("snd_close", {h})), -1) << "closed twice";
  EXPECT_GT(s32(p.call("snd_open", {0, 0})), 0) << "free again";
}

}  // namespace
