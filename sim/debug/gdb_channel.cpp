/*
 * Frames debugger packets over a connected socket and makes that socket by accepting one loopback
 * connection. Receiving takes single bytes from a refillable buffer, sums them as they were sent,
 * acknowledges, and only then undoes the escapes; sending escapes first and sums the escaped body,
 * so both ends add up the same bytes. Both directions read through the one buffer without a lock,
 * so one thread at a time may use a channel.
 */
#include "debug/gdb_channel.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quoll::debug {

namespace {

// Callers must test for -1 before they join two digits: 'F' gives 15, 'g' gives -1.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A socket closed on every way out of accept_one.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// A payload with the escapes ('}' and the byte xor 0x20) undone.
std::string unescape(std::string_view payload) {
  // The byte after '}' is changed whatever it is: '}' and 0x03 give '#' (0x23). A '}' at the very
  // end is dropped.
  std::string plain;
  bool escaped = false;
  for (char b : payload) {
    if (escaped) {
      plain.push_back(static_cast<char>(b ^ 0x20));
      escaped = false;
    } else if (b == '}') {
      escaped = true;
    } else {
      plain.push_back(b);
    }
  }
  return plain;
}

}  // namespace

Channel::~Channel() {
  if (fd_ >= 0) close(fd_);
}

// Blocks only when the buffer is used up. End of stream and a read error both come back as
// nullopt.
std::optional<char> Channel::next_byte() {
  if (at_ == buffered_.size()) {
    char buf[4096];
    ssize_t n;
    do n = read(fd_, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    buffered_.assign(buf, static_cast<size_t>(n));
    at_ = 0;
  }
  return buffered_[at_++];
}

bool Channel::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error; otherwise SIGPIPE would by
    // default end the process. A short write is normal, hence the loop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> Channel::receive() {
  for (;;) {
    std::optional<char> c = next_byte();
    if (!c) return std::nullopt;
    // The interrupt byte counts only between packets; inside a payload it is data.
    if (*c == '\x03') return std::string(kInterruptPacket);
    if (*c != '$') continue;  // acknowledgements and noise between packets
    std::string payload;
    uint8_t sum = 0;
    bool too_long = false;
    for (;;) {
      c = next_byte();
      if (!c) return std::nullopt;
      if (*c == '#') break;
      // The sum goes on past the size limit, so an over-long packet is still read through to its
      // checksum.
      sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(*c));
      if (payload.size() < kMaxPacket) payload.push_back(*c);
      else too_long = true;
    }
    std::optional<char> h = next_byte(), l = next_byte();
    if (!h || !l) return std::nullopt;
    int hi = hex_digit(*h), lo = hex_digit(*l);
    bool good = hi >= 0 && lo >= 0 && sum == hi * 16 + lo;
    if (acks_ && !write_all(good ? "+" : "-")) return std::nullopt;
    if (!good) continue;
    // Length is judged after the checksum, so a damaged packet is refused as damaged, whatever its
    // length.
    if (too_long) {
      if (!send("E01")) return std::nullopt;
      continue;
    }
    return unescape(payload);
  }
}

bool Channel::send(std::string_view payload) {
  std::string body;
  for (char b : payload) {
    // In a reply a bare '*' would mean run-length encoding, so it is escaped too.
    if (b == '$' || b == '#' || b == '}' || b == '*') {
      body.push_back('}');
      body.push_back(static_cast<char>(b ^ 0x20));
    } else {
      body.push_back(b);
    }
  }
  static const char kHex[] = "0123456789abcdef";
  // "OK" sums to 0x4f + 0x4b = 0x9a and goes out as "$OK#9a".
  uint8_t sum = checksum(body);
  std::string packet = "$" + body + "#" + kHex[sum >> 4] + kHex[sum & 15];
  // Each '-' costs one try; the eighth refusal gives false, just as a hang-up does.
  for (int tries = 0; tries < 8; ++tries) {
    if (!write_all(packet)) return false;
    if (!acks_) return true;
    for (;;) {
      std::optional<char> c = next_byte();
      if (!c) return false;
      if (*c == '+') return true;
      if (*c == '-') break;
    }
  }
  return false;
}

int accept_one(uint16_t port, void (*on_listening)(uint16_t, void*), void* ctx) {
  auto fail = [](const std::string& what) {
    throw std::runtime_error("GDB stub: " + what + ": " + std::strerror(errno));
  };
  Fd listener{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (listener.fd < 0) fail("make a socket");
  int one = 1;
  if (setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail("set SO_REUSEADDR");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only: a debugger owns the guest
  if (bind(listener.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    fail("listen on 127.0.0.1:" + std::to_string(port));
  if (listen(listener.fd, 1) != 0) fail("listen");
  socklen_t len = sizeof a;
  // For port 0 the system picks the port at bind, so the real number is read back before it is
  // announced.
  if (getsockname(listener.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) fail("read the port");
  if (on_listening) on_listening(ntohs(a.sin_port), ctx);
  int fd;
  do fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) fail("wait for GDB");
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    // No Fd holds this socket, so it is closed by hand before the throw.
    close(fd);
    fail("set TCP_NODELAY");
  }
  return fd;
}

std::string to_hex(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would shift to a negative index.
  for (unsigned char b : bytes) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

// All or nothing: an odd length or one bad digit gives nullopt, while empty input gives an empty
// string.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

uint8_t checksum(std::string_view payload) {
  uint8_t sum = 0;
  for (unsigned char b : payload) sum = static_cast<uint8_t>(sum + b);
  return sum;
}

}  // namespace quoll::debug
