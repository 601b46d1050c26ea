// The GDB stub's cost: a compute-bound guest program (crunch.exe, no kernel
// call in its loop) run by the kernel from spawn to exit with no debugger,
// with a GDB client attached that only continues, and with one breakpoint
// set where the program never goes. The client is a minimal one in this
// file: it speaks the remote protocol over the loopback socket as GDB
// does (packets acknowledged, `Z0` then `c`, the exit packet read).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "debug/gdb_channel.h"
#include "debug/gdb_stub.h"
#include "kernel/kernel.h"
#include "quiet_machine.h"

namespace {

enum Debugger { kNone = 0, kAttached = 1, kBreakpoint = 2 };

// A free loopback port (the stub listens on it next; nobody else here takes
// it in between).
uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

// GDB's side: connects, sets the breakpoint if asked, continues, and reads
// the exit packet. Returns what went wrong, or "".
class Client {
 public:
  std::string run(uint16_t port, std::optional<uint32_t> breakpoint) {
    if (!connect_to(port)) return "no connection to the stub";
    if (breakpoint) {
      char z[32];
      std::snprintf(z, sizeof z, "Z0,%x,1", *breakpoint);
      if (!send(z) || receive() != "OK") return "the breakpoint was refused";
    }
    if (!send("c")) return "continue was not acknowledged";
    std::string w = receive();
    return w.starts_with("W") ? "" : "the stop was not the exit: " + w;
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  bool connect_to(uint16_t port) {
    for (int tries = 0; tries < 5000; ++tries) {
      fd_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // As GDB does: small packets go at once, not after the peer's
        // delayed acknowledgement.
        int one = 1;
        return setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
      }
      close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  std::optional<char> byte() {
    char c;
    return read(fd_, &c, 1) == 1 ? std::optional<char>(c) : std::nullopt;
  }
  bool send(const std::string& payload) {
    char cs[3];
    std::snprintf(cs, sizeof cs, "%02x", quoll::debug::checksum(payload));
    std::string packet = "$" + payload + "#" + cs;
    if (write(fd_, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size())) return false;
    for (std::optional<char> c; (c = byte());)
      if (*c == '+') return true;
    return false;
  }
  std::string receive() {
    std::optional<char> c;
    while ((c = byte()) && *c != '$') {
    }
    std::string payload;
    while ((c = byte()) && *c != '#') payload.push_back(*c);
    byte();
    byte();
    return write(fd_, "+", 1) == 1 ? payload : "";
  }
  int fd_ = -1;
};

// The first byte past the program's code: in its code pages, never run.
uint32_t never_reached(const quoll::kernel::Process& p) {
  const quoll::kernel::LoadedModule& prog = p.modules.front();
  for (const auto& s : prog.image->sections())
    if (s.executable()) return prog.base + s.rva + s.virtual_size;
  return prog.base;
}

void BM_Crunch(benchmark::State& state) {
  const auto how = static_cast<Debugger>(state.range(0));
  std::ostringstream quiet;
  for (auto _ : state) {
    quoll::bench::QuietMachine m(quiet);
    quoll::kernel::Process& p = m.start(QUOLL_CRUNCH_EXE, {"crunch.exe", "20000000"});
    std::optional<quoll::debug::GdbStub> stub;
    std::string client_error;
    std::thread client;
    if (how != kNone) {
      quoll::debug::StubOptions so;
      so.port = free_port();
      stub.emplace(m, so);
      std::optional<uint32_t> bp;
      if (how == kBreakpoint) bp = never_reached(p);
      client = std::thread([&client_error, port = so.port, bp] { client_error = Client().run(port, bp); });
      stub->start(*p.threads.front());
    }
    int32_t code = m.run();
    if (stub) stub->finished(code);
    if (client.joinable()) client.join();
    if (code != 0 || !client_error.empty()) {
      state.SkipWithError(("crunch.exe: exit " + std::to_string(code) + " " + client_error + quiet.str()).c_str());
      break;
    }
  }
  state.SetLabel(how == kNone ? "no debugger" : how == kAttached ? "GDB attached" : "GDB attached, a breakpoint never reached");
}
BENCHMARK(BM_Crunch)->Arg(kNone)->Arg(kAttached)->Arg(kBreakpoint)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
