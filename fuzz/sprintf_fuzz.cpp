// The guest's sprintf on random formats and slots against the model of its
// rules that the format tests use. Input: the format up to its first NUL,
// then four bytes a slot; a string slot takes its first byte as the choice
// of a string (the null pointer among them). Fields wider than a bound are
// left out, so that the text fits the buffer.
#include <cstring>

#include "format_model.h"
#include "guest_session.h"

using quoll::fuzz::finding;
using quoll::fuzz::show;

namespace {

constexpr uint32_t kBuf = 8192;
constexpr size_t kMaxFormat = 512;

struct State {
  quoll::fuzz::Session s;
  uint32_t buf = 0, fmt = 0;
  std::vector<std::string> pool = {"", "a", "hello", "Quoll", "with space", std::string(45, 'L'), "%d%s", "\xE9t\xE9"};
  std::vector<uint32_t> pool_at;
  State() {
    buf = s.p->alloc(kBuf);
    fmt = s.p->alloc(kMaxFormat + 1);
    for (auto& t : pool) pool_at.push_back(s.p->str(t));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State st;
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  size_t flen = nul ? static_cast<size_t>(nul - data) : size;
  if (flen > kMaxFormat) return 0;
  std::string fmt(reinterpret_cast<const char*>(data), flen);
  const uint8_t* rest = nul ? nul + 1 : data + size;
  size_t rest_n = static_cast<size_t>(data + size - rest);

  // Which slots the format takes, and of what kind.
  std::vector<uint32_t> zero(fmt.size() + 1, 0);
  std::vector<std::string> empty(fmt.size() + 1);
  quoll::testing::FormatModel probe{zero, empty};
  probe.width_limit = 2000;
  probe.run(fmt);
  if (probe.too_wide) return 0;

  std::vector<uint32_t> slots, words;
  std::vector<std::string> strings;
  for (size_t k = 0; k < probe.conversions.size(); ++k) {
    uint32_t v = 0;
    for (size_t b = 0; b < 4; ++b)
      if (4 * k + b < rest_n) v |= static_cast<uint32_t>(rest[4 * k + b]) << (8 * b);
    if (probe.conversions[k] == 's') {
      size_t pick = v % (st.pool.size() + 1);
      bool null = pick == st.pool.size();
      slots.push_back(null ? 0u : st.pool_at[pick]);
      strings.push_back(null ? "(null)" : st.pool[pick]);
    } else {
      slots.push_back(v);
      strings.emplace_back();
    }
  }
  quoll::testing::FormatModel m{slots, strings};
  std::string want = m.run(fmt);
  if (want.size() + 1 > kBuf - 16) return 0;

  auto& p = *st.s.p;
  p.write_str(st.fmt, fmt);
  p.write(st.buf, std::vector<uint8_t>(want.size() + 16, 0xEE));
  std::vector<uint32_t> args = {st.buf, st.fmt};
  args.insert(args.end(), slots.begin(), slots.end());
  auto r = p.try_call(p.address_of("sprintf"), args);
  if (!r) finding("sprintf ended the process on format " + show(fmt) + ": " + p.process().fault_report);
  std::string got = p.read_str(st.buf, kBuf);
  if (got != want) finding("sprintf of " + show(fmt) + " gave " + show(got) + ", the model " + show(want));
  if (static_cast<int32_t>(*r) != static_cast<int32_t>(want.size()))
    finding("sprintf of " + show(fmt) + " counted " + std::to_string(static_cast<int32_t>(*r)));
  auto after = p.read(st.buf + static_cast<uint32_t>(want.size()) + 1, 15);
  for (uint8_t b : after)
    if (b != 0xEE) finding("sprintf of " + show(fmt) + " wrote past its NUL");
  return 0;
}
