// A scripted file system for the guest tests of descriptors, files and
// streams: it answers the file calls (19 to 24, 39 to 41) from host strings,
// gives out kernel handles from 100 on, and records the kernel handle each
// call received, so tests can see the descriptor mapping and steer the
// kernel's answers (refusals, short reads, odd results).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness/guest_process.h"

namespace quoll::test {

// The installed handlers capture this object's address, so it must stay in place and outlive the
// guest calls made after install.
struct FakeFiles {
  struct Handle {
    std::string name;
    uint32_t pos = 0;
    bool dir = false;
    size_t next_entry = 0;
  };
  struct Entry {
    std::string name, alt;
    uint32_t info = 0;
  };
  struct Seen {
    uint32_t number;
    int32_t handle;  // the kernel handle the call named (-1 for calls without one)
    std::vector<uint32_t> words;  // the argument block of gate 0x50 calls
  };

  std::map<std::string, std::string> files;
  std::map<std::string, std::vector<Entry>> dirs;
  // Keyed by kernel handle. A close erases the entry, so a test finds leaked handles by checking
  // that this is empty, and it may plant an entry by hand for a handle the fake did not give out.
  std::map<int32_t, Handle> open;
  std::vector<Seen> seen;
  // Counts up on successful opens and is not wound back, so a closed handle does not become valid
  // again when another file opens.
  int32_t next_handle = 100;
  // Per-call hooks that may replace the answer after it was recorded.
  std::function<std::optional<int32_t>(uint32_t number, const Seen&)> answer;

  void install(harness::GuestProcess& p) {
    using kernel::Call;
    using kernel::CallResult;
    // n and fn are copied into the handler because it runs after install has returned. The answer
    // hook changes just the number handed back: with -9 for call 20, the handle is still erased
    // from open.
    auto on = [&](int n, std::function<int32_t(Call&, Seen&)> fn) {
      p.override_call(n, [this, n, fn](Call& c) -> std::optional<CallResult> {
        Seen s{static_cast<uint32_t>(n), -1, {}};
        int32_t r = fn(c, s);
        seen.push_back(s);
        if (answer)
          if (auto a = answer(static_cast<uint32_t>(n), s)) r = *a;
        return CallResult::of(r);
      });
    };
    // Word 0 of such a call is the guest address of an argument block, so the arguments are read
    // from guest memory, 4 bytes apart, and kept for the test.
    auto block = [](Call& c, Seen& s, int words) {
      for (int i = 0; i < words; ++i) s.words.push_back(c.memory().read32(c.word(0) + 4u * i));
    };
    on(19, [this](Call& c, Seen&) -> int32_t {
      auto name = c.string(0);
      if (!name) return -1;
      uint32_t flags = c.word(1);
      // Bit 0 creates the file, and empties one that exists. Without it an unknown name is refused
      // on the next line.
      if (flags & 1) files[*name] = "";
      if (!files.count(*name)) return -1;
      open[next_handle] = {*name, 0, false, 0};
      return next_handle++;
    });
    on(20, [this, block](Call& c, Seen& s) -> int32_t {
      block(c, s, 1);
      s.handle = static_cast<int32_t>(s.words[0]);
      return open.erase(s.handle) ? 0 : -1;
    });
    on(21, [this, block](Call& c, Seen& s) -> int32_t {
      block(c, s, 3);
      s.handle = static_cast<int32_t>(s.words[0]);
      auto h = open.find(s.handle);
      if (h == open.end() || h->second.dir) return -1;
      const std::string& data = files[h->second.name];
      int32_t want = static_cast<int32_t>(s.words[2]);
      if (want < 0) return -1;
      // The count is cut to the bytes left: 32 wanted at position 5 of a 20-byte file gives 15.
      uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(want), static_cast<uint32_t>(data.size()) - std::min<uint32_t>(h->second.pos, static_cast<uint32_t>(data.size())));
      std::vector<uint8_t> bytes(data.begin() + h->second.pos, data.begin() + h->second.pos + n);
      c.memory().write(s.words[1], bytes);
      h->second.pos += n;
      return static_cast<int32_t>(n);
    });
    on(22, [this, block](Call& c, Seen& s) -> int32_t {
      block(c, s, 3);
      s.handle = static_cast<int32_t>(s.words[0]);
      auto h = open.find(s.handle);
      if (h == open.end() || h->second.dir) return -1;
      std::vector<uint8_t> bytes(s.words[2]);
      c.memory().read(s.words[1], bytes);
      std::string& data = files[h->second.name];
      // The string must reach the end of the write before replace overwrites it in place. Writing
      // 3 bytes at position 12 of a 10-byte file grows it to 15, with bytes 10 and 11 zero.
      if (data.size() < h->second.pos + bytes.size()) data.resize(h->second.pos + bytes.size());
      data.replace(h->second.pos, bytes.size(), std::string(bytes.begin(), bytes.end()));
      h->second.pos += static_cast<uint32_t>(bytes.size());
      return static_cast<int32_t>(bytes.size());
    });
    on(23, [this, block](Call& c, Seen& s) -> int32_t {
      block(c, s, 3);
      s.handle = static_cast<int32_t>(s.words[0]);
      auto h = open.find(s.handle);
      if (h == open.end()) return -1;
      int64_t base = s.words[2] == 0 ? 0 : s.words[2] == 1 ? h->second.pos : static_cast<int64_t>(files[h->second.name].size());
      // The 64-bit sum keeps a negative offset usable and lets the next line see a position before
      // the start. An offset of -5 from the end of a 20-byte file gives 15.
      int64_t at = base + static_cast<int32_t>(s.words[1]);
      if (at < 0) return -1;
      h->second.pos = static_cast<uint32_t>(at);
      return static_cast<int32_t>(at);
    });
    // Records the two name addresses and leaves files as it was.
    on(24, [block](Call& c, Seen& s) -> int32_t {
      block(c, s, 2);
      return 0;
    });
    on(39, [this](Call& c, Seen&) -> int32_t {
      auto name = c.string(0);
      if (!name || !dirs.count(*name)) return -1;
      open[next_handle] = {*name, 0, true, 0};
      return next_handle++;
    });
    on(40, [this](Call& c, Seen& s) -> int32_t {
      s.handle = c.integer(1);
      auto h = open.find(s.handle);
      if (h == open.end() || !h->second.dir) return -1;
      auto& list = dirs[h->second.name];
      if (h->second.next_entry >= list.size()) return -1;
      const Entry& e = list[h->second.next_entry++];
      // The name takes bytes 4 to 263, info 264 to 267 and alt 272 to 327, with the gaps left
      // zero. A name of 260 bytes fills its field without a NUL.
      std::vector<uint8_t> rec(328, 0);
      std::copy(e.name.begin(), e.name.begin() + std::min<size_t>(e.name.size(), 260), rec.begin() + 4);
      for (int i = 0; i < 4; ++i) rec[264 + i] = static_cast<uint8_t>(e.info >> (8 * i));
      std::copy(e.alt.begin(), e.alt.begin() + std::min<size_t>(e.alt.size(), 56), rec.begin() + 272);
      c.memory().write(c.word(0), rec);
      return 0;
    });
    // Answers 0 for an unknown handle as well, unlike call 20.
    on(41, [this](Call& c, Seen& s) -> int32_t {
      s.handle = c.integer(0);
      open.erase(s.handle);
      return 0;
    });
  }

  // The handles named by calls of this number, in order.
  std::vector<int32_t> handles(uint32_t number) const {
    std::vector<int32_t> r;
    for (auto& s : seen)
      if (s.number == number) r.push_back(s.handle);
    return r;
  }
};

}  // namespace quoll::test

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace quoll::test {

// A fresh host directory for the real sandbox, removed again at the end.
struct HostDir {
  std::filesystem::path path;
  HostDir() {
    static std::atomic<int> n{0};
    // The process number and the counter keep the directories of parallel test processes, and of
    // several objects in one process, apart.
    path = std::filesystem::temp_directory_path() /
           ("quoll-files-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~HostDir() {
    // The error_code form is used because a destructor must not throw; a failed removal is
    // ignored.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  void put(const std::string& name, const std::string& data) const {
    // Binary mode keeps \r\n as given, and the temporary stream closes at the end of the
    // statement, before the guest looks for the data.
    std::ofstream(path / name, std::ios::binary) << data;
  }
  std::string get(const std::string& name) const {
    std::ifstream in(path / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  harness::Options options() const {
    harness::Options o = harness::default_options();
    o.machine.root = path.string();
    return o;
  }
};

}  // namespace quoll::test
