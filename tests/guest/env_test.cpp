// The environment block: its bytes after each change, lookups by name, the
// listing, and the limits of one string and of the whole block.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "harness/guest_process.h"

using quoll::harness::GuestProcess;
using quoll::kernel::Call;
using quoll::kernel::CallResult;

namespace {

// Byte offset of the environment record in the user area. The record is three words: the size of
// the block at 0, the bytes in use at 4 and the address of the block at 8.
constexpr uint32_t kEnvBuff = 132;

// A fresh process with the address of its environment record. `p` must stay declared before `env`,
// because members are initialised in that order and `env` is found by calling into `p`.
struct Env {
  GuestProcess p = GuestProcess::with_ulib();
  uint32_t env = p.call("get_uarea") + kEnvBuff;

  int32_t set(const std::string& name, const std::string& value) {
    return static_cast<int32_t>(p.call("set_env_str", {p.str(name), p.str(value)}));
  }
  int32_t used() const { return static_cast<int32_t>(p.u32(env + 4)); }
  // The strings and the final NUL.
  std::string block() const {
    // The used count leaves out the NUL that closes the block, hence one byte more: with only
    // "A=1" set, 4 bytes are in use and 5 are read.
    auto b = p.read(p.u32(env + 8), static_cast<size_t>(used()) + 1);
    return std::string(b.begin(), b.end());
  }
  // get_env_str's offset and value.
  std::pair<int32_t, std::string> get(const std::string& name) {
    // 260 bytes hold the longest string of 259 characters and its NUL. The 0x55 filler makes an
    // emptied value provable: "" can only be read back if get_env_str stored a NUL itself.
    uint32_t v = p.alloc(260, 0x55);
    int32_t off = static_cast<int32_t>(p.call("get_env_str", {p.str(name), v}));
    return {off, p.read_str(v)};
  }
  std::string listing() {
    p.clear_console();
    p.call("disp_env_str");
    return p.console();
  }
};

// The length is given because these texts contain NULs, at the first of which the constructor from
// a plain C string would stop.
std::string S(const char* s, size_t n) { return std::string(s, n); }

TEST(Env, FreshBlockIsEmpty) {
  Env e;
  EXPECT_EQ(e.p.u32(e.env), 1024u);
  EXPECT_EQ(e.used(), 0);
  EXPECT_EQ(e.p.read(e.p.u32(e.env + 8), 2), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(e.get("A"), std::make_pair(-1, std::string()));
  EXPECT_EQ(e.get(""), std::make_pair(-1, std::string()));
  EXPECT_EQ(e.listing(), "");
  EXPECT_EQ(e.p.call("get_proc_env"), e.env);
}

// Each step sets one name and shows the whole block after it.
TEST(Env, BlockAfterEachChange) {
  struct Step {
    const char* name;
    const char* value;
    std::string block;
  } steps[] = {
      {"A", "1", S("A=1\0\0", 5)},
      {"B", "2", S("A=1\0B=2\0\0", 9)},
      {"A", "3", S("B=2\0A=3\0\0", 9)},        // a set name moves to the end
      {"C", "long value", S("B=2\0A=3\0C=long value\0\0", 22)},
      {"A", "", S("B=2\0C=long value\0A=\0\0", 21)},  // an empty value stays
      {"B", "22", S("C=long value\0A=\0B=22\0\0", 22)},
      {"C", "c", S("A=\0B=22\0C=c\0\0", 13)},  // a shorter string, the later ones moved down
      {"a", "x", S("A=\0B=22\0C=c\0a=x\0\0", 17)},  // names are case-sensitive
  };
  Env e;
  // All steps work on the same block, so each expected text builds on the one before and the order
  // of the table counts.
  for (const Step& s : steps) {
    std::string what = std::string(s.name) + "=" + s.value;
    ASSERT_EQ(e.set(s.name, s.value), 0) << what;
    EXPECT_EQ(e.block(), s.block) << "after " << what;
    EXPECT_EQ(e.used() + 1, static_cast<int32_t>(s.block.size())) << "after " << what;
  }
  EXPECT_EQ(e.listing(), "A=\nB=22\nC=c\na=x\n");
}

TEST(Env, LookupByName) {
  Env e;
  ASSERT_EQ(e.set("A", "1"), 0);
  ASSERT_EQ(e.set("B", "2"), 0);
  ASSERT_EQ(e.set("PATHEXT", "x"), 0);
  ASSERT_EQ(e.set("E", ""), 0);
  ASSERT_EQ(e.set("K", "a=b"), 0);
  // The offsets are where each string begins in the block: "A=1" and "B=2" take 4 bytes each with
  // their NULs, "PATHEXT=x" takes 10 and "E=" 3, which gives 0, 4, 8, 18 and 21. A name must match
  // right up to an equals sign, so neither PATH nor PATHEXTRA finds PATHEXT.
  struct Case {
    const char* name;
    int32_t off;
    const char* value;
  } cases[] = {
      {"A", 0, "1"},     {"B", 4, "2"},   {"PATHEXT", 8, "x"}, {"E", 18, ""}, {"K", 21, "a=b"},
      {"a", -1, ""},     {"PATH", -1, ""}, {"PATHEXTRA", -1, ""}, {"A=1", -1, ""}, {"K=a", 21, "b"},  // "K=a=b" begins with "K=a" and "="
  };
  for (const Case& c : cases) EXPECT_EQ(e.get(c.name), std::make_pair(c.off, std::string(c.value))) << c.name;
  // Without a value buffer only the offset comes back.
  EXPECT_EQ(static_cast<int32_t>(e.p.call("get_env_str", {e.p.str("B"), 0})), 4);
}

TEST(Env, ListingIsOneLinePerStringInOrder) {
  Env e;
  ASSERT_EQ(e.set("A", "1"), 0);
  ASSERT_EQ(e.set("B", "2"), 0);
  ASSERT_EQ(e.set("A", "3"), 0);
  EXPECT_EQ(e.listing(), "B=2\nA=3\n");
  ASSERT_EQ(e.set("P", "%s %d"), 0);
  EXPECT_EQ(e.listing(), "B=2\nA=3\nP=%s %d\n") << "strings are printed, not used as formats";
}

TEST(Env, StringLimitIs259Characters) {
  // The limit covers name, equals sign and value together: 100 + 1 + 158 is 259 and passes, one
  // more character is refused. A name of 258 still fits with an empty value, a name of 259 does
  // not.
  struct Case {
    size_t name_len, value_len;
    int32_t want;
  } cases[] = {
      {1, 257, 0}, {1, 258, -1}, {100, 158, 0}, {100, 159, -1}, {259, 0, -1}, {258, 0, 0}, {300, 5, -1}, {1, 4000, -1},
  };
  for (const Case& c : cases) {
    Env e;
    // A string already in the block lets a refusal prove that it left earlier contents alone, and
    // a success that it added behind them.
    ASSERT_EQ(e.set("Q", "q"), 0);
    std::string before = e.block();
    std::string name(c.name_len, 'N'), value(c.value_len, 'v');
    std::string what = std::to_string(c.name_len) + "+1+" + std::to_string(c.value_len);
    EXPECT_EQ(e.set(name, value), c.want) << what;
    if (c.want == 0)
      EXPECT_EQ(e.block(), S("Q=q\0", 4) + name + "=" + value + S("\0\0", 2)) << what;
    else
      EXPECT_EQ(e.block(), before) << what << ": refused, block unchanged";
  }
}

TEST(Env, FullBlockRefusesNewNamesButTakesReplacements) {
  Env e;
  // Four 250-character strings and one of 18 take 1023 bytes with their
  // NULs; with the final NUL the block takes all 1024.
  for (char n : {'A', 'B', 'C', 'D'}) ASSERT_EQ(e.set(std::string(1, n), std::string(248, n)), 0);
  ASSERT_EQ(e.set("E", std::string(16, 'e')), 0);
  ASSERT_EQ(e.used(), 1023);
  std::string full = e.block();
  // The cases run in order on one block. Replacing B's 248 characters by 245 frees 3 bytes, just
  // enough for "F=" and its NUL, so the F refused at the start is accepted later, at offset 1020,
  // and G then finds no room.
  struct Case {
    const char* name;
    size_t value_len;
    int32_t want;
  } cases[] = {
      {"F", 0, -1},    // a new name does not fit
      {"E", 17, -1},   // a longer value does not fit
      {"A", 249, -1},
      {"E", 16, 0},    // same length: fits, moves to the end
      {"B", 245, 0},   // shorter: fits and leaves 3 bytes
      {"F", 0, 0},     // "F=" and its NUL take them
      {"G", 0, -1},
  };
  for (const Case& c : cases) {
    std::string before = e.block();
    std::string what = std::string(c.name) + " with " + std::to_string(c.value_len);
    EXPECT_EQ(e.set(c.name, std::string(c.value_len, 'z')), c.want) << what;
    if (c.want != 0) {
      EXPECT_EQ(e.block(), before) << what;
    }
    EXPECT_LE(e.used() + 1, 1024) << what;
  }
  // The longer value for A was refused, so A was never moved to the end and still opens the block.
  EXPECT_EQ(e.block().substr(0, 2), "A=");
  EXPECT_EQ(e.get("B").second, std::string(245, 'z'));
  EXPECT_EQ(e.get("E").second, std::string(16, 'z'));
  EXPECT_EQ(e.used(), 1023);
  EXPECT_EQ(e.get("F"), std::make_pair(1020, std::string()));
}

TEST(Env, NoUserAreaOrNoBuffer) {
  // Two ways to have no environment: call 54 answers 0 in place of the user area, or the area is
  // there but its buffer has been closed. Every function must treat them alike.
  struct Case {
    const char* what;
    bool no_area;
  } cases[] = {{"no user area", true}, {"buffer released", false}};
  for (const Case& c : cases) {
    Env e;
    ASSERT_EQ(e.set("A", "1"), 0);
    if (c.no_area)
      e.p.override_call(54, [](Call&) -> std::optional<CallResult> { return CallResult::of(0); });
    else
      ASSERT_EQ(e.p.call("close_env_buff", {e.env}), 0u);
    EXPECT_EQ(e.p.call("get_proc_env"), 0u) << c.what;
    EXPECT_EQ(e.set("B", "2"), -1) << c.what;
    EXPECT_EQ(e.get("A"), std::make_pair(-1, std::string())) << c.what << ": value emptied";
    EXPECT_EQ(e.listing(), "") << c.what;
  }
}

TEST(Env, SetUpAndTeardownOfTheBuffer) {
  GuestProcess p = GuestProcess::with_ulib();
  // Filled with 0xCC, so the zeros expected later must have been written by the functions under
  // test.
  uint32_t env = p.alloc(12, 0xCC);
  p.clear_trace();
  EXPECT_EQ(p.call("init_env_buff", {env}), 1024u);
  auto mallocs = p.calls(7);
  ASSERT_EQ(mallocs.size(), 1u);
  EXPECT_EQ(mallocs[0].args[0], 1024u);
  uint32_t buf = p.u32(env + 8);
  EXPECT_EQ(static_cast<int32_t>(buf), mallocs[0].result);
  EXPECT_EQ(p.u32(env), 1024u);
  EXPECT_EQ(p.u32(env + 4), 0u);
  EXPECT_EQ(p.read(buf, 2), (std::vector<uint8_t>{0, 0}));

  p.clear_trace();
  EXPECT_EQ(p.call("close_env_buff", {env}), 0u);
  auto frees = p.calls(8);
  ASSERT_EQ(frees.size(), 1u);
  EXPECT_EQ(frees[0].args[0], buf);
  EXPECT_EQ(p.read(env, 12), std::vector<uint8_t>(12, 0));
  p.clear_trace();
  // The first close set the record to zeros, and a record without a buffer address gives the
  // second close nothing to release; it still answers 0.
  EXPECT_EQ(p.call("close_env_buff", {env}), 0u);
  EXPECT_TRUE(p.calls(8).empty()) << "nothing released twice";

  // From here on call 7 answers 0, as when no memory is left. init_env_buff must then leave the
  // same all-zero record as a close does, which the checks above show can be closed without
  // releasing anything.
  p.override_call(7, [](Call&) -> std::optional<CallResult> { return CallResult::of(0); });
  uint32_t env2 = p.alloc(12, 0xCC);
  EXPECT_EQ(p.call("init_env_buff", {env2}), 0u) << "no memory";
  EXPECT_EQ(p.read(env2, 12), std::vector<uint8_t>(12, 0));
}

}  // namespace
