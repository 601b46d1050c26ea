// qsort: results, the exact number and form of the comparison calls, the
// one scratch entry, and a nesting depth that grows only with log n.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "harness/guest_process.h"

using quoll::harness::GuestProcess;
using quoll::kernel::Call;
using quoll::kernel::CallResult;

namespace {

constexpr int kMalloc = 7, kFree = 8;

void push_u32(std::vector<uint8_t>& c, uint32_t v) {
  for (int i = 0; i < 4; ++i) c.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A guest comparison function on the signed 32-bit key at the start of each
// entry. It counts its calls, records the lowest ESP it runs on and logs its
// two pointers while the log has room.
struct Comparator {
  uint32_t fn = 0, count = 0, min_esp = 0, log_ptr = 0, log_end = 0, log = 0;

  Comparator(GuestProcess& p, uint32_t log_pairs) {
    uint32_t vars = p.alloc(16);
    count = vars, min_esp = vars + 4, log_ptr = vars + 8, log_end = vars + 12;
    log = p.alloc(log_pairs * 8 + 8);
    reset(p, log_pairs);
    std::vector<uint8_t> c;
    c.insert(c.end(), {0xFF, 0x05}), push_u32(c, count);          // inc dword [count]
    c.insert(c.end(), {0x39, 0x25}), push_u32(c, min_esp);        // cmp [min_esp], esp
    c.insert(c.end(), {0x76, 0x06});                              // jbe +6
    c.insert(c.end(), {0x89, 0x25}), push_u32(c, min_esp);        // mov [min_esp], esp
    c.insert(c.end(), {0x8B, 0x44, 0x24, 0x04});                  // mov eax, [esp+4]
    c.insert(c.end(), {0x8B, 0x4C, 0x24, 0x08});                  // mov ecx, [esp+8]
    c.insert(c.end(), {0x8B, 0x15}), push_u32(c, log_ptr);        // mov edx, [log_ptr]
    c.insert(c.end(), {0x3B, 0x15}), push_u32(c, log_end);        // cmp edx, [log_end]
    c.insert(c.end(), {0x73, 0x0C});                              // jae +12
    c.insert(c.end(), {0x89, 0x02});                              // mov [edx], eax
    c.insert(c.end(), {0x89, 0x4A, 0x04});                        // mov [edx+4], ecx
    c.insert(c.end(), {0x83, 0x05}), push_u32(c, log_ptr), c.push_back(8);  // add dword [log_ptr], 8
    c.insert(c.end(), {0x8B, 0x10});                              // mov edx, [eax]
    c.insert(c.end(), {0x8B, 0x09});                              // mov ecx, [ecx]
    c.insert(c.end(), {0x31, 0xC0});                              // xor eax, eax
    c.insert(c.end(), {0x39, 0xCA});                              // cmp edx, ecx
    c.insert(c.end(), {0x0F, 0x9F, 0xC0});                        // setg al
    c.insert(c.end(), {0x0F, 0x9C, 0xC2});                        // setl dl
    c.insert(c.end(), {0x0F, 0xB6, 0xD2});                        // movzx edx, dl
    c.insert(c.end(), {0x29, 0xD0});                              // sub eax, edx
    c.push_back(0xC3);
    fn = p.code(c);
  }
  void reset(GuestProcess& p, uint32_t log_pairs) {
    p.set_u32(count, 0);
    p.set_u32(min_esp, 0xFFFFFFFF);
    p.set_u32(log_ptr, log);
    p.set_u32(log_end, log + log_pairs * 8);
  }
  uint32_t calls(GuestProcess& p) const { return p.u32(count); }
  std::vector<std::pair<uint32_t, uint32_t>> pairs(GuestProcess& p) const {
    std::vector<std::pair<uint32_t, uint32_t>> v;
    for (uint32_t a = log; a < p.u32(log_ptr); a += 8) v.emplace_back(p.u32(a), p.u32(a + 4));
    return v;
  }
};

// An array of entries: a 32-bit key, then a tag filling the rest.
struct Array {
  uint32_t base = 0;
  int size = 8;
  int n = 0;
};

Array put(GuestProcess& p, const std::vector<int32_t>& keys, int size = 8) {
  Array a{p.alloc(static_cast<uint32_t>(keys.size() * size + 1)), size, static_cast<int>(keys.size())};
  for (int i = 0; i < a.n; ++i) {
    std::vector<uint8_t> e(static_cast<size_t>(size));
    for (int b = 0; b < 4; ++b) e[b] = static_cast<uint8_t>(static_cast<uint32_t>(keys[i]) >> (8 * b));
    for (int b = 4; b < size; ++b) e[b] = static_cast<uint8_t>(i >> (8 * ((b - 4) % 4)));  // the tag: the index
    p.write(a.base + static_cast<uint32_t>(i * size), e);
  }
  return a;
}

// The (key, original index) of every entry, in array order.
std::vector<std::pair<int32_t, int>> entries(GuestProcess& p, const Array& a) {
  std::vector<std::pair<int32_t, int>> v;
  for (int i = 0; i < a.n; ++i) {
    auto e = p.read(a.base + static_cast<uint32_t>(i * a.size), static_cast<size_t>(a.size));
    int32_t key = static_cast<int32_t>(e[0] | e[1] << 8 | e[2] << 16 | uint32_t(e[3]) << 24);
    uint32_t tag = 0;
    for (int b = 4; b < std::min(a.size, 8); ++b) tag |= uint32_t(e[b]) << (8 * (b - 4));
    v.emplace_back(key, static_cast<int>(tag));
  }
  return v;
}

std::vector<int32_t> keys_of(const std::vector<std::pair<int32_t, int>>& v) {
  std::vector<int32_t> k;
  for (auto& e : v) k.push_back(e.first);
  return k;
}

std::string show(const std::vector<int32_t>& keys) {
  std::string s;
  for (int32_t k : keys) s += (s.empty() ? "" : ",") + std::to_string(k);
  return "{" + s + "}";
}

void sort(GuestProcess& p, const Array& a, const Comparator& c) {
  p.call("qsort", {a.base, static_cast<uint32_t>(a.n), static_cast<uint32_t>(a.size), c.fn});
}

// Every comparison gets two entries of the array itself, never the scratch
// entry, and never the same entry twice.
void expect_pairs_in_array(GuestProcess& p, const Array& a, const Comparator& c, const std::string& what) {
  uint32_t end = a.base + static_cast<uint32_t>(a.n * a.size);
  for (auto [x, y] : c.pairs(p)) {
    for (uint32_t ptr : {x, y}) {
      bool inside = ptr >= a.base && ptr < end && (ptr - a.base) % a.size == 0;
      ASSERT_TRUE(inside) << what << ": comparison got 0x" << std::hex << ptr << " outside the array";
    }
    ASSERT_NE(x, y) << what << ": an entry compared with itself";
  }
}

TEST(Qsort, SwapGoesThroughTheScratchEntry) {
  struct Case { int a, b; const char* after; };
  const Case cases[] = {{0, 2, "ghidefabc"}, {2, 0, "ghidefabc"}, {1, 2, "abcghidef"}};
  GuestProcess p = GuestProcess::with_ulib();
  for (const Case& c : cases) {
    uint32_t base = p.str("abcdefghi"), temp = p.str("...");
    p.call("swap_qs_ent", {base, 3, static_cast<uint32_t>(c.a), static_cast<uint32_t>(c.b), temp});
    EXPECT_EQ(p.read_str(base), c.after) << c.a << " and " << c.b;
    EXPECT_EQ(p.read_str(temp), std::string("abcdefghi").substr(static_cast<size_t>(3 * c.a), 3))
        << c.a << " and " << c.b << ": the scratch entry holds the first one";
  }
}

TEST(Qsort, DegenerateArgumentsDoNothing) {
  GuestProcess p = GuestProcess::with_ulib();
  Comparator c(p, 16);
  Array a = put(p, {3, 2, 1});
  struct Case { const char* what; uint32_t base, n, size, fn; };
  const Case cases[] = {
      {"no entries", a.base, 0, 8, c.fn}, {"one entry", a.base, 1, 8, c.fn},
      {"negative count", a.base, static_cast<uint32_t>(-3), 8, c.fn},
      {"null base", 0, 3, 8, c.fn}, {"entry size 0", a.base, 3, 0, c.fn},
      {"negative entry size", a.base, 3, static_cast<uint32_t>(-8), c.fn}, {"null comparison", a.base, 3, 8, 0},
  };
  auto before = p.read(a.base, 24);
  for (const Case& k : cases) {
    c.reset(p, 16);
    p.clear_trace();
    p.call("qsort", {k.base, k.n, k.size, k.fn});
    EXPECT_EQ(c.calls(p), 0u) << k.what;
    EXPECT_EQ(p.read(a.base, 24), before) << k.what;
    EXPECT_TRUE(p.calls(kMalloc).empty()) << k.what << ": nothing is allocated";
  }
}

TEST(Qsort, TwoEntriesTakeOneComparison) {
  struct Case { std::vector<int32_t> keys; std::vector<int> order; };
  const Case cases[] = {{{2, 1}, {1, 0}}, {{1, 2}, {0, 1}}, {{5, 5}, {0, 1}}};  // equal: left in place
  GuestProcess p = GuestProcess::with_ulib();
  Comparator c(p, 16);
  for (const Case& k : cases) {
    c.reset(p, 16);
    Array a = put(p, k.keys);
    sort(p, a, c);
    std::vector<int> order;
    for (auto& e : entries(p, a)) order.push_back(e.second);
    EXPECT_EQ(order, k.order) << show(k.keys);
    auto pairs = c.pairs(p);
    ASSERT_EQ(pairs.size(), 1u) << show(k.keys);
    EXPECT_EQ(pairs[0], std::make_pair(a.base, a.base + 8)) << show(k.keys) << ": compared as (e[0], e[1])";
  }
}

// The order of equal entries and the number of comparisons are the ones the
// partition's fixed sequence of compares produces.
TEST(Qsort, ComparisonCountsAndOrders) {
  struct Case {
    std::vector<int32_t> keys;
    std::vector<int> order;  // original indices in the result; empty: keys only
    uint32_t calls;
  };
  const Case cases[] = {
      {{2, 1, 2, 1}, {3, 1, 2, 0}, 10},  // tags a b c d come out d b c a
      {{7, 7, 7}, {0, 1, 2}, 5},
      {{7, 7, 7, 7}, {0, 1, 2, 3}, 11},
      {{3, 1, 4, 1, 5, 9, 2, 6}, {}, 22},
  };
  GuestProcess p = GuestProcess::with_ulib();
  Comparator c(p, 64);
  for (const Case& k : cases) {
    c.reset(p, 64);
    Array a = put(p, k.keys);
    sort(p, a, c);
    auto got = entries(p, a);
    std::vector<int32_t> want_keys = k.keys;
    std::sort(want_keys.begin(), want_keys.end());
    EXPECT_EQ(keys_of(got), want_keys) << show(k.keys);
    if (!k.order.empty()) {
      std::vector<int> order;
      for (auto& e : got) order.push_back(e.second);
      EXPECT_EQ(order, k.order) << show(k.keys);
    }
    EXPECT_EQ(c.calls(p), k.calls) << show(k.keys);
    expect_pairs_in_array(p, a, c, show(k.keys));
  }
}

// Scratch memory the test hands out for the one malloc of qsort, so that
// what the sort wrote into it can be seen.
struct Scratch {
  uint32_t at = 0;
  std::vector<uint32_t> sizes, freed;
};

void give_scratch(GuestProcess& p, Scratch& s) {
  p.override_call(kMalloc, [&s](Call& call) -> std::optional<CallResult> {
    s.sizes.push_back(call.word(0));
    return CallResult::of(static_cast<int32_t>(s.at));
  });
  p.override_call(kFree, [&s](Call& call) -> std::optional<CallResult> {
    s.freed.push_back(call.word(0));
    return CallResult::none();
  });
}

TEST(Qsort, SortedInputMovesNothing) {
  GuestProcess p = GuestProcess::with_ulib();
  Comparator c(p, 1024);
  Scratch s;
  s.at = p.alloc(8, 0xAA);
  give_scratch(p, s);
  for (int n = 2; n <= 40; ++n) {
    std::vector<int32_t> keys;
    for (int i = 0; i < n; ++i) keys.push_back(i * 3 - 50);
    c.reset(p, 1024);
    Array a = put(p, keys);
    auto before = p.read(a.base, static_cast<size_t>(8 * n));
    sort(p, a, c);
    EXPECT_EQ(c.calls(p), static_cast<uint32_t>(n * (n + 1) / 2 - 2)) << n << " sorted entries";
    EXPECT_EQ(p.read(a.base, static_cast<size_t>(8 * n)), before) << n << " sorted entries";
    EXPECT_EQ(p.read(s.at, 8), std::vector<uint8_t>(8, 0xAA)) << n << " sorted entries: no swap";
  }
}

TEST(Qsort, OneScratchEntryOfTheEntrySize) {
  GuestProcess p = GuestProcess::with_ulib();
  Comparator c(p, 256);
  Scratch s;
  s.at = p.alloc(12, 0xAA);
  give_scratch(p, s);
  Array a = put(p, {9, 8, 7, 6, 5, 4, 3, 2, 1}, 12);
  sort(p, a, c);
  EXPECT_EQ(s.sizes, std::vector<uint32_t>{12});
  EXPECT_EQ(s.freed, std::vector<uint32_t>{s.at}) << "freed when the sort ends";
  EXPECT_EQ(keys_of(entries(p, a)), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  expect_pairs_in_array(p, a, c, "9..1");
}

TEST(Qsort, RefusedScratchEntryLeavesTheArray) {
  GuestProcess p = GuestProcess::with_ulib();
  Comparator c(p, 16);
  p.override_call(kMalloc, [](Call&) -> std::optional<CallResult> { return CallResult::of(0); });
  Array a = put(p, {3, 1, 2});
  auto before = p.read(a.base, 24);
  p.clear_trace();
  sort(p, a, c);
  EXPECT_EQ(p.read(a.base, 24), before);
  EXPECT_EQ(c.calls(p), 0u);
  EXPECT_TRUE(p.calls(kFree).empty());
}

TEST(Qsort, RandomArraysMatchTheHostSort) {
  struct Case { int n; int32_t range; int size; };
  std::vector<Case> cases;
  for (int n = 0; n <= 48; ++n) cases.push_back({n, n < 24 ? 4 : 1000, 8});
  cases.insert(cases.end(), {{500, 3, 8}, {1000, 1 << 30, 8}, {777, 100, 4}, {333, 50, 7}, {300, 1000, 12},
                             {5000, 2000, 8}});
  std::mt19937 rng(7);
  GuestProcess p = GuestProcess::with_ulib();
  Comparator c(p, 4096);
  for (const Case& k : cases) {
    std::vector<int32_t> keys;
    std::uniform_int_distribution<int32_t> d(-k.range, k.range);
    for (int i = 0; i < k.n; ++i) keys.push_back(d(rng));
    c.reset(p, 4096);
    Array a = put(p, keys, k.size);
    sort(p, a, c);
    std::string what = std::to_string(k.n) + " entries of " + std::to_string(k.size) + " bytes, keys within " +
                       std::to_string(k.range);
    auto got = entries(p, a);
    std::vector<int32_t> want = keys;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys_of(got), want) << what;
    if (k.size > 4) {
      // Every entry arrives whole: each (key, tag) pair is one of the input.
      std::vector<std::pair<int32_t, int>> in, out = got;
      for (int i = 0; i < k.n; ++i) in.emplace_back(keys[i], i);
      std::sort(in.begin(), in.end());
      std::sort(out.begin(), out.end());
      EXPECT_EQ(out, in) << what;
    }
    expect_pairs_in_array(p, a, c, what);
  }
}

// Stack used by one sort: from qsort's entry down to the lowest ESP its
// comparison function saw.
uint32_t stack_used(GuestProcess& p, const Array& a, Comparator& c) {
  uint32_t entry_esp = p.alloc(4);
  std::vector<uint8_t> w = {0x89, 0x25};  // mov [entry_esp], esp
  push_u32(w, entry_esp);
  w.push_back(0xB8);  // mov eax, qsort
  push_u32(w, p.address_of("qsort"));
  w.insert(w.end(), {0xFF, 0xE0});  // jmp eax
  uint32_t at = p.code(w);
  c.reset(p, 0);
  uint32_t args[] = {a.base, static_cast<uint32_t>(a.n), static_cast<uint32_t>(a.size), c.fn};
  if (!p.try_call(at, args)) throw quoll::harness::GuestError("the process ended in qsort");
  return p.u32(entry_esp) - p.u32(c.min_esp);
}

// Sorted and all-equal input peels one entry off per partition: nested
// naively, that is one frame per entry. The larger range is sorted in a loop
// instead, so the stack needed is the same for 500 entries as for 3000, and
// for 100000 random entries it stays within a page.
TEST(Qsort, NestingGrowsWithTheLogarithmOnly) {
  GuestProcess p = GuestProcess::with_ulib();
  Comparator c(p, 0);
  auto sorted = [](int n) {
    std::vector<int32_t> k;
    for (int i = 0; i < n; ++i) k.push_back(i);
    return k;
  };
  uint32_t small = stack_used(p, put(p, sorted(500)), c);
  uint32_t large = stack_used(p, put(p, sorted(3000)), c);
  EXPECT_EQ(large, small) << "sorted input";
  EXPECT_LT(large, 512u) << "sorted input";
  uint32_t equal = stack_used(p, put(p, std::vector<int32_t>(3000, 4)), c);
  EXPECT_LT(equal, 512u) << "equal entries";

  std::mt19937 rng(11);
  std::vector<int32_t> keys(100000);
  for (auto& k : keys) k = static_cast<int32_t>(rng() >> 1);
  Array a = put(p, keys);
  uint32_t random = stack_used(p, a, c);
  EXPECT_LT(random, 4096u) << "100000 random entries";
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys_of(entries(p, a)), keys) << "100000 random entries";
}

}  // namespace
