// The framing of GDB's remote protocol (debug::Channel) over a socketpair:
// the test is the peer, writing GDB's side of a conversation in one go and
// reading back what the channel answered.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "debug/gdb_channel.h"

namespace {

using quoll::debug::Channel;
using quoll::debug::checksum;
using quoll::debug::kInterruptPacket;
using quoll::debug::kMaxPacket;

// "$body#cc": a packet framed as GDB frames it (body already escaped).
std::string framed(const std::string& body) {
  char cs[3];
  std::snprintf(cs, sizeof cs, "%02x", checksum(body));
  return "$" + body + "#" + cs;
}

struct Pair {
  int peer = -1;
  std::optional<Channel> ch;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) ADD_FAILURE() << "socketpair failed";
    ch.emplace(fds[0]);
    peer = fds[1];
  }
  ~Pair() {
    if (peer >= 0) close(peer);
  }
  // GDB's side says `bytes` and then stops writing (the channel reads an
  // end after them, as if GDB hung up).
  void say(const std::string& bytes, bool then_close = true) {
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = write(peer, bytes.data() + at, bytes.size() - at);
      ASSERT_GT(n, 0);
      at += static_cast<size_t>(n);
    }
    if (then_close) shutdown(peer, SHUT_WR);
  }
  // Everything the channel has written so far.
  std::string heard() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

TEST(GdbChannel, ReceivesPacketsAsGdbFramesThem) {
  const std::string escaped = "}]}\x03}\x04}\x0a";  // } # $ * escaped
  const std::string longest(kMaxPacket, 'a');
  const std::string too_long(kMaxPacket + 1, 'a');
  struct Case {
    const char* name;
    bool acks;
    std::string input;
    std::vector<std::string> packets;  // what receive() gives, before the end
    std::string answered;              // what the channel wrote back
  } cases[] = {
      {"a plain packet, acknowledged", true, "$g#67", {"g"}, "+"},
      {"a wrong checksum is refused and the resend taken", true, "$g#00$g#67", {"g"}, "-+"},
      {"a checksum that is not hex is refused", true, "$g#zz$g#67", {"g"}, "-+"},
      {"escapes undone", true, framed("X" + escaped), {"X}#$*"}, "+"},
      {"the interrupt byte between packets", true, "$g#67\x03$?#3f", {"g", std::string(kInterruptPacket), "?"}, "++"},
      {"acknowledgements and noise between packets skipped", true, "++-x$?#3f", {"?"}, "+"},
      {"no-ack mode: nothing written, a bad packet dropped", false, "$g#67$g#00$?#3f", {"g", "?"}, ""},
      {"the peer closes inside a packet", true, "$m10,4", {}, ""},
      {"the peer closes inside the checksum", true, "$g#6", {}, ""},
      {"the longest packet taken", true, framed(longest), {longest}, "+"},
      {"an over-long packet answered E01 and dropped", true, framed(too_long) + "+" + framed("g"), {"g"},
       "+" + framed("E01") + "+"},
      {"an over-long packet in no-ack mode", false, framed(too_long) + framed("g"), {"g"}, framed("E01")},
  };
  for (const Case& c : cases) {
    Pair p;
    if (!c.acks) p.ch->drop_acks();
    p.say(c.input);
    std::vector<std::string> got;
    while (std::optional<std::string> pkt = p.ch->receive()) got.push_back(*pkt);
    EXPECT_EQ(got, c.packets) << c.name;
    EXPECT_EQ(p.heard(), c.answered) << c.name;
  }
}

TEST(GdbChannel, SendsAndWaitsForTheAcknowledgement) {
  struct Case {
    const char* name;
    bool acks;
    std::string payload;
    std::string peer_answers;
    bool sent;
    std::string on_the_wire;
  } cases[] = {
      {"acknowledged", true, "OK", "+", true, "$OK#9a"},
      {"sent again after '-'", true, "OK", "-+", true, "$OK#9a$OK#9a"},
      {"noise before the '+' skipped", true, "OK", "x+", true, "$OK#9a"},
      {"framing bytes escaped", true, "a#b$c}d*e", "+", true, framed("a}\x03" "b}\x04" "c}]d}\x0a" "e")},
      {"the peer hangs up before acknowledging", true, "OK", "", false, "$OK#9a"},
      {"gives up after eight refusals", true, "OK", "--------", false,
       "$OK#9a$OK#9a$OK#9a$OK#9a$OK#9a$OK#9a$OK#9a$OK#9a"},
      {"no-ack mode does not wait", false, "OK", "", true, "$OK#9a"},
  };
  for (const Case& c : cases) {
    Pair p;
    if (!c.acks) p.ch->drop_acks();
    p.say(c.peer_answers, c.acks);
    EXPECT_EQ(p.ch->send(c.payload), c.sent) << c.name;
    EXPECT_EQ(p.heard(), c.on_the_wire) << c.name;
  }
}

TEST(GdbChannel, SendToAPeerThatHasGoneFailsWithoutASignal) {
  Pair p;
  close(p.peer);
  p.peer = -1;
  // MSG_NOSIGNAL: a write to a closed peer is an error, not SIGPIPE.
  EXPECT_FALSE(p.ch->send("OK"));
}

TEST(GdbChannel, HexOfTheProtocol) {
  EXPECT_EQ(quoll::debug::to_hex(std::string("\x00\x7f\xff", 3)), "007fff");
  EXPECT_EQ(quoll::debug::from_hex("007FfF"), std::string("\x00\x7f\xff", 3));
  EXPECT_EQ(quoll::debug::from_hex("abc"), std::nullopt);  // odd length
  EXPECT_EQ(quoll::debug::from_hex("0g"), std::nullopt);
}

}  // namespace
