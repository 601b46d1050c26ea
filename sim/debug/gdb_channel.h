// The framing of GDB's remote serial protocol over one connected socket:
// packets "$payload#cc" with a two-digit checksum, acknowledged with '+'
// (or '-' to have one sent again) until both sides agree to drop the
// acknowledgements (QStartNoAckMode), and the lone byte 0x03 with which
// GDB interrupts a running target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quoll::debug {

// What a read of the channel gives for GDB's interrupt byte.
constexpr std::string_view kInterruptPacket = "\x03";
// The longest packet payload (as sent, escapes included) the channel takes;
// qSupported's PacketSize tells GDB. A longer one is answered "E01" and
// dropped, never buffered whole: a peer cannot make the run hold more.
constexpr size_t kMaxPacket = 0x4000;

class Channel {
 public:
  // Takes over the connected socket `fd`.
  explicit Channel(int fd) : fd_(fd) {}
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The payload of the next well-formed packet (escapes undone), or
  // kInterruptPacket; nullopt once GDB has hung up. A packet with a wrong
  // checksum is answered '-' (with acknowledgements on) and waited for
  // again; an over-long one gets an "E01" reply and is dropped.
  std::optional<std::string> receive();
  // Sends `payload` (escaping the framing bytes) and, with acknowledgements
  // on, waits for GDB's '+'. False once GDB has hung up.
  bool send(std::string_view payload);
  void drop_acks() { acks_ = false; }
  int fd() const { return fd_; }

 private:
  std::optional<char> next_byte();
  bool write_all(std::string_view bytes);

  int fd_ = -1;
  bool acks_ = true;
  std::string buffered_;
  size_t at_ = 0;
};

// Listens on 127.0.0.1:`port` (0: a free port) and waits for one
// connection. Returns the connected socket; throws std::runtime_error with
// a message a user can act on. `on_listening` is called with the port
// before the wait.
int accept_one(uint16_t port, void (*on_listening)(uint16_t port, void* ctx), void* ctx);

// Hex helpers of the protocol.
std::string to_hex(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view hex);
uint8_t checksum(std::string_view payload);

}  // namespace quoll::debug
