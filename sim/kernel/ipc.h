// Kernel-wide objects of the synchronisation, shared-memory, sound and
// signal calls: named semaphores, events and shared-memory blocks, the sound
// devices, and how signals reach each process.
//
// Handles and shared-memory ids live in the process's one handle table
// (kernel/handles.h): a number the kernel hands to one process means
// nothing in another, and every call checks that the handle exists in the
// calling process and is of the call's kind. Objects are shared: a named
// object is found by every process, and it lives as long as some handle
// (or a sound device) refers to it. When a process ends, every handle it
// held is closed.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/handles.h"
#include "kernel/kernel.h"
#include "kernel/memory.h"

namespace quoll::kernel {

// Threads waiting on one object, served in the order they came. Entries of
// threads that no longer exist or no longer wait are dropped as they reach
// the front.
struct WaitQueue {
  std::deque<uint32_t> tids;
  // Whether `tid` is the first thread that still waits.
  bool first(Machine& m, uint32_t tid);
  bool empty(Machine& m);
  void add(uint32_t tid) { tids.push_back(tid); }
  void remove(uint32_t tid);
};

constexpr size_t kMaxObjectName = 255;

struct Semaphore {
  std::string name;  // "" for an unnamed semaphore, which no sem_open finds
  int32_t count = 0;
  int32_t max = 1;
  WaitQueue waiters;
};

struct Event {
  std::string name;
  int32_t count = 0;  // raises not yet taken by a wait
  WaitQueue waiters;
};

struct SharedBlock {
  std::string name;
  uint32_t size = 0;  // as asked; the mapping is whole pages
  BudgetCharge charge;  // the block's pages, taken from the run's memory budget before they are made
  std::shared_ptr<cpu::HostPages> pages;
  uint32_t holder_tid = 0;  // thread holding the lock, 0 when free
  WaitQueue lockers;
};

// One sound device opened by a process. What it plays goes to a WAV file.
struct SoundStream {
  int device = 0;
  uint32_t pid = 0;
  std::shared_ptr<Event> event;  // raised once for every buffer played to its end
  uint32_t rate = 44100;
  uint16_t bits = 16;
  uint16_t channels = 2;
  uint32_t total_frames = 0;     // length of the sound announced by snd_set_param, 0 none
  bool paused = false;
  bool started = false;          // data was written: the format is fixed
  // Written, not yet played: one entry a snd_write, with how much of it is played.
  struct Buffer {
    std::vector<uint8_t> bytes;
    size_t played = 0;
  };
  std::deque<Buffer> queue;
  uint64_t queued = 0;           // bytes in queue not yet played
  uint64_t credit = 0;           // time the device has been playing, in frames x 1000
  uint64_t t_last = 0;           // virtual ms up to which playing was accounted
  uint64_t pos = 0;              // byte offset in the sound where the next frame goes
  uint64_t extent = 0;           // bytes of sound in the file
  int fd = -1;                   // the WAV file, -1 when sound is not kept
  std::string file;              // its host path
  uint32_t frame_bytes() const { return static_cast<uint32_t>(channels) * ((bits + 7u) / 8u); }
};

constexpr int kSoundDevices = 2;
constexpr size_t kSoundNameMax = 32;  // the name of a device and its NUL


// How signals reach one process. The scan of its signal table runs in one
// thread at a time: while it runs, the pending bit of the signal being
// handled is still set, and a second scan would run that handler again.
struct SignalDelivery {
  uint32_t back = 0;      // the code a scan returns into (0: not made yet)
  uint32_t busy = 0;      // a word of the process that this code clears when the scan is over
  uint32_t scanner = 0;   // the thread in the scan, 0 when none is
  uint64_t taken = 0;     // raises so far that a scan has taken on
};

struct IpcState {
  explicit IpcState(Machine& m) : machine(m) {}
  Machine& machine;

  std::map<std::string, std::weak_ptr<Semaphore>> semaphores;
  std::map<std::string, std::weak_ptr<Event>> events;
  std::map<std::string, std::weak_ptr<SharedBlock>> blocks;
  std::array<std::weak_ptr<SoundStream>, kSoundDevices> devices;
  uint64_t sound_files = 0;                                // files made so far, for their names
  std::map<uint32_t, uint64_t> signals_raised;             // pid -> signals raised in it so far
  std::map<uint32_t, SignalDelivery> signals;               // pid -> how signals reach it

  // The handle `h` of process `p` if it is of kind `k`.
  Handle* find(Process& p, uint32_t h, Handle::Kind k) { return p.handles.object(h, k); }
  uint32_t add(Process& p, Handle h) { return p.handles.add(std::move(h)); }
  // Closes an object's handle: its windows unmapped, its lock or sound
  // device let go.
  void close(Process& p, uint32_t h);
  // Everything process `p` held, released, its files closed (it ended).
  void release(Process& p);
  // A forked child, whose handle table is a copy of its parent's: how
  // signals reach it.
  void forked(Process& parent, Process& child);

  // Kernel objects alive: handles of every process, named objects, open
  // sound devices. Zero once every process that made some has ended.
  size_t open_handles() const;
  size_t live_objects() const;
};

// The machine's state of these call families.
IpcState& ipc_state(Machine& m);

// Sound devices play on the virtual clock: brings every open device up to
// the current time (raising events of buffers played to their end).
void sound_advance(Machine& m);
// The earliest virtual time at which an open, playing device raises `ev`.
std::optional<uint64_t> sound_next_raise(Machine& m, const Event* ev);
// Finishes the WAV file of a device and frees it.
void sound_close(Machine& m, SoundStream& s);

// Signals of a process: sets the pending bit of signal `n` in its signal
// table and wakes its threads in pause. Signals are delivered in a thread
// that returns from pause: the kernel runs the library's scan of the table
// in that thread before the call returns, in one thread at a time.
enum class RaiseResult { Raised, BadNumber, NoUserArea, Ended };
RaiseResult raise_signal(Machine& m, Process& p, int n);
// Whether signal n's pending bit is set in the process's user area.
bool signal_pending(const Process& p, int n);

}  // namespace quoll::kernel
