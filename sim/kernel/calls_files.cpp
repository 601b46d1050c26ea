// Files and directories (calls 19 to 24 and 39 to 41) on the machine's
// sandbox, by kernel handle. What programs may rely on is written down in
// <quoll/kfiles.h>; the handlers only fetch and check the arguments.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstring>
#include <vector>

#include <quoll/kfiles.h>

#include "kernel/handles.h"
#include "kernel/kernel.h"

namespace quoll::kernel {

namespace {

// Guest memory is copied through a buffer of this size, so a huge count
// costs no huge host allocation.
constexpr uint32_t kChunk = 64 * 1024;
constexpr uint64_t kMaxFilePosition = 0x7FFFFFFF;  // the largest position lseek answers

CallResult fail(fs::Error e) { return CallResult::of(fs::code(e)); }

HandleTable& files(Process& p) { return p.handles; }

bool is_console(int32_t h) { return h >= QK_CONSOLE_IN && h <= QK_CONSOLE_ERR; }

// A name the guest passed: unreadable or longer than QK_MAX_NAME is Invalid.
fs::Result<std::string> guest_name(Call& c, uint32_t address) {
  auto s = c.memory().string(address, QK_MAX_NAME);
  if (!s) return fs::Error::Invalid;
  return std::move(*s);
}

// The argument block of a gate 0x50 call: `N` words at dwParam.
template <size_t N>
fs::Result<std::array<uint32_t, N>> block(Call& c) {
  uint32_t at = c.word(0);
  if (!c.memory().valid(at, 4 * N)) return fs::Error::Invalid;
  std::array<uint32_t, N> w{};
  for (size_t i = 0; i < N; ++i) w[i] = c.memory().read32(at + 4 * static_cast<uint32_t>(i));
  return w;
}

// The guest buffer of a read or write: Invalid for a negative count or a
// range the process does not have.
// A guest buffer the call may read (cpu::kRead) or fill (cpu::kWrite): the
// program's own rights on every page of it, as its own loads and stores
// would need. An empty buffer needs only to lie in the address space.
bool buffer_ok(Call& c, uint32_t address, int32_t size, uint32_t rights) {
  if (size < 0) return false;
  if (size == 0) return c.memory().valid(address, 0);
  return c.memory().allows(address, static_cast<uint32_t>(size), rights);
}

CallResult sys_open(Call& c) {
  auto name = guest_name(c, c.word(0));
  if (!name) return fail(name.error());
  HandleTable& t = files(c.process);
  // Refuse before the open: a create would otherwise empty the file for nothing.
  if (t.full()) return fail(fs::Error::TooMany);
  auto f = c.machine.sandbox().open_file(*name, c.word(1));
  if (!f) return fail(f.error());
  auto h = t.add(std::move(*f));
  return h ? CallResult::of(*h) : fail(h.error());
}

CallResult sys_close(Call& c) {
  auto b = block<1>(c);
  if (!b) return fail(b.error());
  int32_t h = static_cast<int32_t>((*b)[0]);
  // The console stays: closing it only tells the kernel the program is done with it.
  if (is_console(h)) return CallResult::of(0);
  auto r = files(c.process).close(h);
  return r ? CallResult::of(0) : fail(r.error());
}

CallResult sys_read(Call& c) {
  auto b = block<3>(c);
  if (!b) return fail(b.error());
  int32_t h = static_cast<int32_t>((*b)[0]);
  uint32_t buf = (*b)[1];
  int32_t size = static_cast<int32_t>((*b)[2]);
  if (h == QK_CONSOLE_IN) {
    // Standard input, when quoll-run passes it on as bytes; otherwise the
    // console's input is the keyboard, which handle 0 does not read.
    int fd = c.machine.console().input_stream();
    if (fd < 0) return fail(fs::Error::BadHandle);
    if (!buffer_ok(c, buf, size, cpu::kWrite)) return fail(fs::Error::Invalid);
    std::vector<uint8_t> chunk(std::min<uint32_t>(static_cast<uint32_t>(size), kChunk));
    ssize_t n;
    do n = ::read(fd, chunk.data(), chunk.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail(fs::Error::Io);
    c.memory().write(buf, std::span<const uint8_t>(chunk.data(), static_cast<size_t>(n)));
    return CallResult::of(static_cast<int32_t>(n));
  }
  if (is_console(h)) return fail(fs::Error::BadHandle);
  auto f = files(c.process).file(h);
  if (!f) return fail(f.error());
  if (!buffer_ok(c, buf, size, cpu::kWrite)) return fail(fs::Error::Invalid);
  std::vector<uint8_t> chunk(std::min<uint32_t>(static_cast<uint32_t>(size), kChunk));
  uint32_t done = 0;
  while (done < static_cast<uint32_t>(size)) {
    uint32_t want = std::min<uint32_t>(static_cast<uint32_t>(size) - done, kChunk);
    auto n = (*f)->read(std::span<uint8_t>(chunk.data(), want));
    if (!n) {
      if (done) break;  // what arrived counts; the next read reports the failure
      return fail(n.error());
    }
    c.memory().write(buf + done, std::span<const uint8_t>(chunk.data(), *n));
    done += static_cast<uint32_t>(*n);
    if (*n < want) break;
  }
  return CallResult::of(static_cast<int32_t>(done));
}

CallResult sys_write(Call& c) {
  auto b = block<3>(c);
  if (!b) return fail(b.error());
  int32_t h = static_cast<int32_t>((*b)[0]);
  uint32_t buf = (*b)[1];
  int32_t size = static_cast<int32_t>((*b)[2]);
  if (h == QK_CONSOLE_IN) return fail(fs::Error::BadHandle);
  fs::File* file = nullptr;
  if (!is_console(h)) {
    auto f = files(c.process).file(h);
    if (!f) return fail(f.error());
    if (!(*f)->writable()) return fail(fs::Error::BadHandle);
    file = *f;
  }
  if (!buffer_ok(c, buf, size, cpu::kRead)) return fail(fs::Error::Invalid);
  uint32_t total = static_cast<uint32_t>(size);
  if (file) {
    // A write that would leave the position past 0x7FFFFFFF is refused
    // whole, so that lseek can always answer where a file's end is.
    auto at = file->seek(0, fs::Origin::Current);
    if (!at) return fail(at.error());
    if (uint64_t(*at) + total > kMaxFilePosition) return fail(fs::Error::Invalid);
    // The run's disk quota: what fits is written, then the host's "no
    // space" (QK_EIO).
    uint64_t left = c.machine.disk_left();
    if (total && left == 0) return fail(fs::Error::Io);
    total = static_cast<uint32_t>(std::min<uint64_t>(total, left));
  }
  std::vector<uint8_t> chunk(std::min<uint32_t>(total, kChunk));
  uint32_t done = 0;
  while (done < total) {
    uint32_t want = std::min<uint32_t>(total - done, kChunk);
    c.memory().read(buf + done, std::span<uint8_t>(chunk.data(), want));
    if (!file) {
      std::string_view text(reinterpret_cast<const char*>(chunk.data()), want);
      if (h == QK_CONSOLE_OUT)
        c.machine.console().write_data(text);
      else
        c.machine.console().write(text);
      done += want;
      continue;
    }
    auto n = file->write(std::span<const uint8_t>(chunk.data(), want));
    if (!n) {
      if (done) break;
      return fail(n.error());
    }
    c.machine.take_disk(*n);
    done += static_cast<uint32_t>(*n);
    if (*n < want) break;
  }
  return CallResult::of(static_cast<int32_t>(done));
}

CallResult sys_lseek(Call& c) {
  auto b = block<3>(c);
  if (!b) return fail(b.error());
  int32_t h = static_cast<int32_t>((*b)[0]);
  int32_t offset = static_cast<int32_t>((*b)[1]);
  uint32_t origin = (*b)[2];
  if (is_console(h)) return fail(fs::Error::Invalid);  // a console has no position
  auto f = files(c.process).file(h);
  if (!f) return fail(f.error());
  if (origin > QK_SEEK_END) return fail(fs::Error::Invalid);
  auto pos = (*f)->seek(offset, static_cast<fs::Origin>(origin));
  return pos ? CallResult::of(static_cast<int32_t>(*pos)) : fail(pos.error());
}

CallResult sys_rename(Call& c) {
  auto b = block<2>(c);
  if (!b) return fail(b.error());
  auto from = guest_name(c, (*b)[0]);
  if (!from) return fail(from.error());
  auto to = guest_name(c, (*b)[1]);
  if (!to) return fail(to.error());
  auto r = c.machine.sandbox().rename(*from, *to);
  return r ? CallResult::of(0) : fail(r.error());
}

CallResult sys_opendir(Call& c) {
  auto name = guest_name(c, c.word(0));
  if (!name) return fail(name.error());
  HandleTable& t = files(c.process);
  if (t.full()) return fail(fs::Error::TooMany);
  auto entries = c.machine.sandbox().list(*name);
  if (!entries) return fail(entries.error());
  fs::Listing l;
  l.entries = std::move(*entries);
  auto h = t.add(std::move(l));
  return h ? CallResult::of(*h) : fail(h.error());
}

CallResult sys_readdir(Call& c) {
  uint32_t record = c.word(0);
  auto l = files(c.process).listing(c.integer(1));
  if (!l) return fail(l.error());
  // Checked before the entry is taken, so a bad record loses no entry.
  if (!c.memory().valid(record, QK_KDIRENT_SIZE)) return fail(fs::Error::Invalid);
  const fs::DirEntry* e = (*l)->advance();
  if (!e) return fail(fs::Error::NotFound);
  std::array<uint8_t, QK_KDIRENT_SIZE> r{};
  // A name that does not fit is left empty; the library then takes the short name.
  if (e->name.size() < QK_KDIRENT_NAME_SIZE) std::memcpy(r.data() + QK_KDIRENT_NAME, e->name.data(), e->name.size());
  uint32_t info = e->info();
  for (int i = 0; i < 4; ++i) r[QK_KDIRENT_INFO + i] = static_cast<uint8_t>(info >> (8 * i));
  size_t alt = std::min<size_t>(e->alt_name.size(), QK_KDIRENT_ALT_SIZE - 1);
  std::memcpy(r.data() + QK_KDIRENT_ALT, e->alt_name.data(), alt);
  c.memory().write(record, r);
  return CallResult::of(0);
}

CallResult sys_closedir(Call& c) {
  HandleTable& t = files(c.process);
  int32_t h = c.integer(0);
  if (auto l = t.listing(h); !l) return fail(l.error());
  auto r = t.close(h);
  return r ? CallResult::of(0) : fail(r.error());
}

}  // namespace

void register_file_calls(Dispatcher& d) {
  d.set_handler(Kcall::OPEN, &sys_open);
  d.set_handler(Kcall::CLOSE, &sys_close);
  d.set_handler(Kcall::READ, &sys_read);
  d.set_handler(Kcall::WRITE, &sys_write);
  d.set_handler(Kcall::LSEEK, &sys_lseek);
  d.set_handler(Kcall::RENAME, &sys_rename);
  d.set_handler(Kcall::OPENDIR, &sys_opendir);
  d.set_handler(Kcall::READDIR, &sys_readdir);
  d.set_handler(Kcall::CLOSEDIR, &sys_closedir);
}

}  // namespace quoll::kernel
