// cmp_wildcard on bounded patterns and names against a model of its rules:
// a used-up pattern matches what is left, '?' takes any one character, a
// '*' needs at least one character where it is reached and takes as few as
// it can, the character after a '*' is literal, and only a to z fold.
// Input: the pattern up to the first NUL, then the name. The guest's
// search backtracks, so inputs whose search the model finds too long are
// left out (lengths alone do not bound it).
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "guest_session.h"

using quoll::fuzz::finding;
using quoll::fuzz::show;

namespace {

constexpr size_t kMaxPattern = 32, kMaxName = 64;
constexpr uint64_t kMaxSteps = 20000;

char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// The answer at pattern position i and name position j, and the number of
// steps (matching attempts) the search takes from there.
struct Model {
  const std::string& w;
  const std::string& s;
  std::map<std::pair<size_t, size_t>, std::pair<bool, uint64_t>> memo;

  std::pair<bool, uint64_t> at(size_t i, size_t j) {
    auto key = std::make_pair(i, j);
    if (auto it = memo.find(key); it != memo.end()) return it->second;
    std::pair<bool, uint64_t> r;
    if (i == w.size()) r = {true, 1};
    else if (j == s.size()) r = {false, 1};
    else if (w[i] == '?') r = plus(at(i + 1, j + 1));
    else if (w[i] == '*') {
      if (i + 1 == w.size()) r = {true, 1};
      else {
        uint64_t steps = 1;
        bool ok = false;
        if (fold(w[i + 1]) == fold(s[j])) {
          auto a = at(i + 2, j + 1);
          steps += a.second;
          ok = a.first;
        }
        if (!ok) {
          auto b = at(i, j + 1);
          steps += b.second;
          ok = b.first;
        }
        r = {ok, steps};
      }
    } else if (fold(w[i]) != fold(s[j])) r = {false, 1};
    else r = plus(at(i + 1, j + 1));
    r.second = std::min<uint64_t>(r.second, kMaxSteps + 1);
    memo[key] = r;
    return r;
  }
  static std::pair<bool, uint64_t> plus(std::pair<bool, uint64_t> r) { return {r.first, r.second + 1}; }
};

struct State {
  quoll::fuzz::Session s;
  uint32_t w = 0, n = 0;
  State() {
    w = s.p->alloc(kMaxPattern + 1);
    n = s.p->alloc(kMaxName + 1);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State st;
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  if (!nul) return 0;
  std::string w(reinterpret_cast<const char*>(data), static_cast<size_t>(nul - data));
  std::string s(reinterpret_cast<const char*>(nul + 1), static_cast<size_t>(data + size - nul - 1));
  s = s.substr(0, s.find('\0'));
  if (w.size() > kMaxPattern || s.size() > kMaxName) return 0;
  Model m{w, s, {}};
  auto [want, steps] = m.at(0, 0);
  if (steps > kMaxSteps) return 0;
  auto& p = *st.s.p;
  p.write_str(st.w, w);
  p.write_str(st.n, s);
  const std::string what = "pattern " + show(w) + " and name " + show(s);
  uint32_t got = st.s.call("cmp_wildcard", {st.w, st.n}, what);
  if (got != (want ? 1u : 0u)) finding("cmp_wildcard gave " + std::to_string(got) + " for " + what);
  return 0;
}
