// Sound (calls 57 to 64): devices that play on the virtual clock and write
// what they play to a WAV file in the host's sound directory.
//
// A device takes the bytes of each snd_write as one buffer in its queue and
// plays them at the sample rate as virtual time passes; when a buffer has
// been played to its end, the event given to snd_open is raised once. What
// is played is stored at the device's position in the sound (snd_seek moves
// it), and snd_close finishes the file with everything still queued.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "kernel/ipc.h"

namespace quoll::kernel {

namespace {

constexpr const char* kDeviceNames[kSoundDevices] = {"wave0", "wave1"};
constexpr uint64_t kMaxQueued = 16u << 20;      // bytes written and not yet played
constexpr uint64_t kMaxSound = 1u << 30;        // bytes of sound a file keeps
constexpr uint32_t kHeaderBytes = 44;
constexpr uint32_t kMaxRate = 384000;

void put16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
void put32(uint8_t* p, uint32_t v) { put16(p, v & 0xFFFF), put16(p + 2, v >> 16); }
void write_header(Machine& m, SoundStream& s, bool pad = true);

// Sound drawn from the run's disk quota; the header's bytes (at 0) were
// taken when the file was made.
bool write_at(Machine& m, SoundStream& s, const uint8_t* data, size_t n, uint64_t at) {
  if (at != 0) {
    if (n > m.disk_left()) {
      m.warn() << "sound: " << s.file << " would pass the run's disk quota; the rest is not kept\n";
      write_header(m, s, false);  // the sound so far, without its pad byte, which the quota would refuse
      ::close(s.fd);
      s.fd = -1;
      return false;
    }
    m.take_disk(n);
  }
  while (n > 0) {
    ssize_t w = ::pwrite(s.fd, data, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      m.warn() << "sound: cannot write " << s.file << ": " << std::strerror(errno) << "; the rest is not kept\n";
      ::close(s.fd);
      s.fd = -1;
      return false;
    }
    data += w, n -= static_cast<size_t>(w), at += static_cast<uint64_t>(w);
  }
  return true;
}

// Silence is the mid value: 0x80 for unsigned 8-bit samples, 0 otherwise.
void fill_silence(Machine& m, SoundStream& s, uint64_t from, uint64_t to) {
  std::vector<uint8_t> quiet(4096, s.bits == 8 ? 0x80 : 0x00);
  while (from < to && s.fd >= 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(quiet.size(), to - from));
    write_at(m, s, quiet.data(), n, kHeaderBytes + from);
    from += n;
  }
}

void store(Machine& m, SoundStream& s, const uint8_t* data, size_t n) {
  uint64_t keep = s.pos < kMaxSound ? std::min<uint64_t>(n, kMaxSound - s.pos) : 0;
  if (keep && s.fd >= 0) {
    if (s.pos > s.extent) fill_silence(m, s, s.extent, s.pos);
    if (s.fd >= 0) write_at(m, s, data, static_cast<size_t>(keep), kHeaderBytes + s.pos);
  }
  if (keep) s.extent = std::max(s.extent, s.pos + keep);
  s.pos += n;
}

void consume(Machine& m, SoundStream& s, uint64_t bytes, bool raise) {
  while (bytes > 0 && !s.queue.empty()) {
    SoundStream::Buffer& b = s.queue.front();
    size_t n = static_cast<size_t>(std::min<uint64_t>(bytes, b.bytes.size() - b.played));
    store(m, s, b.bytes.data() + b.played, n);
    b.played += n, s.queued -= n, bytes -= n;
    if (b.played == b.bytes.size()) {
      s.queue.pop_front();
      if (raise && s.event && s.event->count < std::numeric_limits<int32_t>::max()) ++s.event->count;
    }
  }
}

// Plays whole frames for the virtual time since the last account. A device
// with nothing (or less than a frame) queued, or paused, banks no time.
void play(Machine& m, SoundStream& s) {
  uint64_t now = m.now_ms();
  if (now <= s.t_last) return;
  uint64_t dt = now - s.t_last;
  s.t_last = now;
  uint32_t fb = s.frame_bytes();
  if (s.paused || s.queued < fb) {
    s.credit = 0;
    return;
  }
  s.credit += dt * s.rate;
  uint64_t frames = s.credit / 1000, avail = s.queued / fb;
  if (frames >= avail) {
    frames = avail;
    s.credit = 0;
  } else {
    s.credit -= frames * 1000;
  }
  consume(m, s, frames * fb, true);
}

void write_header(Machine& m, SoundStream& s, bool with_pad) {
  if (s.fd < 0) return;
  uint32_t data = static_cast<uint32_t>(s.extent);
  uint32_t pad = with_pad ? data & 1 : 0;
  if (pad) {
    uint8_t zero = 0;
    if (!write_at(m, s, &zero, 1, kHeaderBytes + data)) return;
  }
  uint8_t h[kHeaderBytes];
  uint32_t fb = s.frame_bytes();
  std::memcpy(h, "RIFF", 4);
  put32(h + 4, 36 + data + pad);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, 1);  // PCM
  put16(h + 22, s.channels);
  put32(h + 24, s.rate);
  put32(h + 28, s.rate * fb);
  put16(h + 32, fb);
  put16(h + 34, s.bits);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, data);
  write_at(m, s, h, sizeof h, 0);
}

SoundStream* stream_of(Call& c, int i) {
  Handle* h = ipc_state(c.machine).find(c.process, c.word(i), Handle::Kind::Sound);
  return h ? h->sound.get() : nullptr;
}

CallResult sys_snd_enum(Call& c) {
  int32_t index = c.integer(1);
  if (index < 0 || index >= kSoundDevices) return CallResult::failure();
  std::string name = kDeviceNames[index];
  uint32_t at = c.word(0);
  if (!c.memory().valid(at, static_cast<uint32_t>(name.size() + 1))) return CallResult::failure();
  c.memory().write(at, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name.c_str()), name.size() + 1));
  return CallResult::of(0);
}

// The file's name is the kernel's: process, device and a running number,
// created afresh (never an existing file, never through a link).
bool open_file(Machine& m, IpcState& st, SoundStream& s) {
  const std::string& dir = m.options().sound_dir;
  if (dir.empty()) return true;
  if (m.disk_left() < kHeaderBytes) {
    m.warn() << "sound: the run's disk quota is spent; device " << kDeviceNames[s.device] << " keeps no file\n";
    return true;
  }
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name = "p" + std::to_string(s.pid) + "-" + kDeviceNames[s.device] + "-" +
                       std::to_string(++st.sound_files) + ".wav";
    std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      s.fd = fd;
      s.file = path;
      m.take_disk(kHeaderBytes);
      write_header(m, s);
      return s.fd >= 0;
    }
    if (errno != EEXIST) {
      m.warn() << "sound: cannot create " << path << ": " << std::strerror(errno) << "\n";
      return false;
    }
  }
  return false;
}

CallResult sys_snd_open(Call& c) {
  int32_t index = c.integer(0);
  uint32_t event = c.word(1);
  IpcState& st = ipc_state(c.machine);
  if (index < 0 || index >= kSoundDevices || !st.devices[static_cast<size_t>(index)].expired())
    return CallResult::failure();
  std::shared_ptr<Event> ev;
  if (event != 0) {
    Handle* eh = st.find(c.process, event, Handle::Kind::Event);
    if (!eh) return CallResult::failure();
    ev = eh->event;
  }
  auto s = std::make_shared<SoundStream>();
  s->device = index;
  s->pid = c.process.pid;
  s->event = ev;
  s->t_last = c.machine.now_ms();
  if (!open_file(c.machine, st, *s)) return CallResult::failure();
  st.devices[static_cast<size_t>(index)] = s;
  Handle h;
  h.kind = Handle::Kind::Sound;
  h.sound = s;
  return CallResult::of(static_cast<int32_t>(st.add(c.process, std::move(h))));
}

CallResult sys_snd_close(Call& c) {
  if (!stream_of(c, 0)) return CallResult::failure();
  ipc_state(c.machine).close(c.process, c.word(0));
  return CallResult::of(0);
}

CallResult sys_snd_set_param(Call& c) {
  SoundStream* s = stream_of(c, 0);
  uint32_t rate = c.word(1), bits = c.word(2), channels = c.word(3);
  if (!s || s->started || rate == 0 || rate > kMaxRate || channels == 0 || channels > 8 ||
      (bits != 8 && bits != 16 && bits != 24 && bits != 32))
    return CallResult::failure();
  s->rate = rate;
  s->bits = static_cast<uint16_t>(bits);
  s->channels = static_cast<uint16_t>(channels);
  s->total_frames = c.word(4);
  return CallResult::of(0);
}

CallResult sys_snd_write(Call& c) {
  SoundStream* s = stream_of(c, 0);
  uint32_t at = c.word(1);
  int32_t size = c.integer(2);
  if (!s || size < 0) return CallResult::failure();
  if (size == 0) return CallResult::of(0);
  if (!c.memory().valid(at, static_cast<uint32_t>(size)) || s->queued + static_cast<uint64_t>(size) > kMaxQueued)
    return CallResult::failure();
  play(c.machine, *s);
  SoundStream::Buffer b;
  b.bytes.resize(static_cast<size_t>(size));
  c.memory().read(at, b.bytes);
  s->queue.push_back(std::move(b));
  s->queued += static_cast<uint64_t>(size);
  s->started = true;
  return CallResult::of(size);
}

CallResult sys_snd_pause(Call& c) {
  SoundStream* s = stream_of(c, 0);
  if (!s) return CallResult::failure();
  play(c.machine, *s);
  s->paused = !s->paused;
  return CallResult::of(s->paused ? 1 : 0);
}

CallResult sys_snd_clear(Call& c) {
  SoundStream* s = stream_of(c, 0);
  if (!s) return CallResult::failure();
  play(c.machine, *s);
  s->queue.clear();
  s->queued = 0;
  s->credit = 0;
  return CallResult::of(0);
}

CallResult sys_snd_seek(Call& c) {
  SoundStream* s = stream_of(c, 0);
  if (!s) return CallResult::failure();
  play(c.machine, *s);
  uint64_t to = static_cast<uint64_t>(c.word(1)) * s->frame_bytes();
  uint64_t end = std::max<uint64_t>(s->extent, static_cast<uint64_t>(s->total_frames) * s->frame_bytes());
  if (to > end || to > kMaxSound) return CallResult::failure();
  s->pos = to;
  return CallResult::of(0);
}

}  // namespace

void sound_advance(Machine& m) {
  for (auto& w : ipc_state(m).devices)
    if (auto s = w.lock()) play(m, *s);
}

std::optional<uint64_t> sound_next_raise(Machine& m, const Event* ev) {
  if (!ev) return std::nullopt;
  std::optional<uint64_t> next;
  for (auto& w : ipc_state(m).devices) {
    auto s = w.lock();
    if (!s || s->event.get() != ev || s->paused || s->queue.empty()) continue;
    play(m, *s);
    if (s->queue.empty()) continue;
    uint32_t fb = s->frame_bytes();
    const SoundStream::Buffer& b = s->queue.front();
    uint64_t frames = (b.bytes.size() - b.played + fb - 1) / fb;
    if (frames * fb > s->queued) continue;  // its last frame is not written yet
    uint64_t need = frames * 1000 > s->credit ? frames * 1000 - s->credit : 0;
    uint64_t at = s->t_last + std::max<uint64_t>(1, (need + s->rate - 1) / s->rate);
    at = std::max(at, m.now_ms() + 1);
    if (!next || at < *next) next = at;
  }
  return next;
}

void sound_close(Machine& m, SoundStream& s) {
  play(m, s);
  consume(m, s, s.queued, false);
  s.queue.clear();
  s.queued = 0;
  // The file ends with the last frame played: the declared length is a
  // place a seek may reach, never bytes the kernel writes by itself (a
  // length of 4 G frames and no sample would otherwise be a file of 1 GiB).
  write_header(m, s);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
}

void register_sound_calls(Dispatcher& d) {
  d.set_handler(Kcall::SND_OPEN, &sys_snd_open);
  d.set_handler(Kcall::SND_CLOSE, &sys_snd_close);
  d.set_handler(Kcall::SND_WRITE, &sys_snd_write);
  d.set_handler(Kcall::SND_PAUSE, &sys_snd_pause);
  d.set_handler(Kcall::SND_CLEAR, &sys_snd_clear);
  d.set_handler(Kcall::SND_SEEK, &sys_snd_seek);
  d.set_handler(Kcall::SND_ENUM, &sys_snd_enum);
  d.set_handler(Kcall::SND_SET_PARAM, &sys_snd_set_param);
}

}  // namespace quoll::kernel
