/*
 * Runs one guest program in a simulated machine of its own and drives it from the host. start()
 * sets up the machine, spawns the process and maps the first piece of both memory pools;
 * with_ulib() goes on to run it up to main, while at_entry() leaves it there. Calls and
 * breakpoints go through the main thread, looked up by its id, and alloc(), str() and code() get
 * their guest addresses from take(). finish() lets the program run out and gives its exit code.
 */
#include "harness/guest_process.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace quoll::harness {

std::string build_mod_dir() { return QUOLL_BUILD_MOD_DIR; }
std::string build_sdk_lib_dir() { return QUOLL_BUILD_SDK_LIB_DIR; }

Options default_options() {
  Options o;
  o.machine.module_dirs = {build_mod_dir()};
  o.machine.release_exited = false;  // tests look at a process after it ended
  o.program = build_sdk_lib_dir() + "/harness.exe";
  return o;
}

// The Machine sits behind a unique_ptr, so a move leaves it at its address and the plain process_
// pointer copied along with it still fits.
GuestProcess::GuestProcess(GuestProcess&&) noexcept = default;
GuestProcess& GuestProcess::operator=(GuestProcess&&) noexcept = default;
GuestProcess::~GuestProcess() = default;

GuestProcess GuestProcess::start(Options o) {
  GuestProcess g;
  g.machine_ = std::make_unique<kernel::Machine>(o.machine);
  g.machine_->console().set_capture(true);
  g.machine_->console().set_output(o.echo);
  // Capture, key script and recording are all in place before spawn(), so nothing the process does
  // from its start is missed.
  if (std::string why; !g.machine_->console().keyboard().add_script(o.keys, &why))
    throw GuestError("bad key script: " + why);
  g.machine_->dispatcher().set_recording(true);
  kernel::ExecParams params;
  // argv[0] is the file name without its folders; o.args follow from argv[1].
  params.argv.push_back(std::filesystem::path(o.program).filename().string());
  for (auto& a : o.args) params.argv.push_back(a);
  params.envp = o.env;
  g.process_ = &g.machine_->spawn(o.program, params);
  g.main_tid_ = g.process_->threads.front()->tid;
  // The first piece of each pool is mapped now, before the test's guest
  // code can take the room. Mapping all 5 MiB at once was a tenth of a
  // short guest test under the sanitizers (the engine notes each
  // executable page), and most tests use a few hundred bytes.
  g.take(g.scratch_, 0);
  g.take(g.code_, 0);
  return g;
}

// Hands out the pool front to back in steps of 16 bytes (1 becomes 16, 17 becomes 32); nothing is
// given back. A size so near 2^32 that rounding wraps ends up smaller than asked and is refused.
uint32_t GuestProcess::take(Pool& pool, uint32_t size) {
  uint32_t aligned = (size + 15) & ~15u;
  if (aligned < size) throw GuestError(std::string(pool.what) + " memory is full");
  // A size of 0 still maps the first piece, because mapped is 0 then. used never exceeds size, so
  // the subtraction cannot wrap.
  if (pool.mapped == 0 || aligned > pool.size - pool.used) {
    // A request above the usual piece gets a larger one: 300 KiB from the scratch pool maps at
    // least 300 KiB, not 256. What was left of the previous piece is given up.
    uint32_t piece = std::max(pool.piece, (aligned + cpu::kPageSize - 1) & ~(cpu::kPageSize - 1));
    if (piece < aligned || piece > pool.limit - pool.mapped) throw GuestError(std::string(pool.what) + " memory is full");
    auto a = process_->memory->allocate(piece, pool.perms, pool.what);
    if (!a) throw GuestError(std::string("no room for the ") + pool.what + " memory");
    pool.base = *a;
    pool.used = 0;
    pool.size = piece;
    pool.mapped += piece;
  }
  uint32_t a = pool.base + pool.used;
  pool.used += aligned;
  return a;
}

GuestProcess GuestProcess::at_entry(Options o) { return start(std::move(o)); }

GuestProcess GuestProcess::with_ulib(Options o) {
  GuestProcess g = start(std::move(o));
  if (!g.reach(g.address_of("main")))
    throw GuestError("the harness program ended before it reached main: " + g.process_->fault_report);
  g.at_main_ = true;
  return g;
}

// Stops the main thread at the address by a callback that returns true; an empty result means the
// process exited first.
std::optional<cpu::Regs> GuestProcess::reach(uint32_t address) {
  kernel::Thread& t = main_thread();
  std::optional<cpu::Regs> at;
  machine_->set_breakpoint(t, address, [&at](kernel::Thread& th) {
    at = th.vcpu->regs();
    return true;
  });
  machine_->run_until([&] { return at.has_value() || process_->exited; });
  // The thread is looked up again, as it may have ended during the run. The callback writes to a
  // local variable, so it must not stay set after the return.
  if (kernel::Thread* still = process_->thread(main_tid_)) machine_->clear_breakpoint(*still, address);
  return at;
}

cpu::Regs GuestProcess::run_to(uint32_t address) {
  auto r = reach(address);
  if (!r) throw GuestError("the process ended before it reached that address: " + process_->fault_report);
  return *r;
}

// Returning false keeps the thread running, and the breakpoint stays set for later passes.
void GuestProcess::on_reach(uint32_t address, std::function<void(const cpu::Regs&)> fn) {
  machine_->set_breakpoint(main_thread(), address, [fn = std::move(fn)](kernel::Thread& t) {
    fn(t.vcpu->regs());
    return false;
  });
}

kernel::Thread& GuestProcess::main_thread() {
  kernel::Thread* t = process_->thread(main_tid_);
  if (!t) throw GuestError("the main thread is gone");
  return *t;
}

uint32_t GuestProcess::address_of(std::string_view name) const {
  auto a = process_->resolve_any(name);
  if (!a) throw GuestError("no module exports or names '" + std::string(name) + "'");
  return *a;
}

std::optional<uint32_t> GuestProcess::try_call(uint32_t address, std::span<const uint32_t> args, cpu::Regs* regs) {
  return machine_->call_function(main_thread(), address, args, regs);
}

uint32_t GuestProcess::call(std::string_view fn, std::span<const uint32_t> args) {
  uint32_t a = address_of(fn);
  auto r = try_call(a, args);
  if (!r) throw GuestError("the process ended during " + std::string(fn) + "(): " +
                           (process_->fault_report.empty() ? "exit code " + std::to_string(process_->exit_code)
                                                           : process_->fault_report));
  return *r;
}

uint32_t GuestProcess::call(std::string_view fn, std::initializer_list<uint32_t> args) {
  return call(fn, std::span<const uint32_t>(args.begin(), args.size()));
}

// r goes in as the starting registers and is overwritten with those at the return, so the plain
// result is only checked for presence.
cpu::Regs GuestProcess::call_with_regs(std::string_view fn, std::span<const uint32_t> args, const cpu::Regs& in) {
  cpu::Regs r = in;
  auto res = try_call(address_of(fn), args, &r);
  if (!res) throw GuestError("the process ended during " + std::string(fn) + "()");
  return r;
}

// Only the requested bytes are filled, not the padding up to the next multiple of 16.
uint32_t GuestProcess::alloc(uint32_t size, uint8_t fill) {
  uint32_t a = take(scratch_, size);
  process_->memory->fill(a, size, fill);
  return a;
}

uint32_t GuestProcess::str(std::string_view s) {
  uint32_t a = alloc(static_cast<uint32_t>(s.size() + 1));
  write_str(a, s);
  return a;
}

uint32_t GuestProcess::code(std::span<const uint8_t> bytes) {
  // Checked at full width before the cast to 32 bits, which could otherwise cut a huge length down
  // to a small one.
  if (bytes.size() > code_.limit) throw GuestError("harness code memory is full");
  uint32_t a = take(code_, static_cast<uint32_t>(bytes.size()));
  write(a, bytes);
  return a;
}

std::string GuestProcess::read_str(uint32_t address, size_t max) const {
  auto s = process_->memory->string(address, max);
  if (!s) throw GuestError("no string at that guest address");
  return *s;
}

std::vector<uint8_t> GuestProcess::read(uint32_t address, size_t n) const {
  std::vector<uint8_t> v(n);
  process_->memory->read(address, v);
  return v;
}

void GuestProcess::write(uint32_t address, std::span<const uint8_t> bytes) { process_->memory->write(address, bytes); }

void GuestProcess::write_str(uint32_t address, std::string_view s) {
  std::vector<uint8_t> b(s.begin(), s.end());
  b.push_back(0);
  write(address, b);
}

uint32_t GuestProcess::u32(uint32_t address) const { return process_->memory->read32(address); }
void GuestProcess::set_u32(uint32_t address, uint32_t v) { process_->memory->write32(address, v); }

// This is the dispatcher's live list, which clear_trace() empties; calls() returns copies that
// outlast that.
const std::vector<kernel::TraceEntry>& GuestProcess::trace() const { return machine_->dispatcher().recorded(); }
void GuestProcess::clear_trace() { machine_->dispatcher().recorded().clear(); }

std::vector<kernel::TraceEntry> GuestProcess::calls(uint32_t number) const {
  std::vector<kernel::TraceEntry> r;
  for (auto& e : trace())
    if (e.number == number) r.push_back(e);
  return r;
}

void GuestProcess::override_call(int number, kernel::Override o) { machine_->dispatcher().set_override(number, std::move(o)); }
void GuestProcess::clear_overrides() { machine_->dispatcher().clear_overrides(); }

std::string GuestProcess::console() const { return machine_->console().captured(); }
void GuestProcess::clear_console() { machine_->console().clear_capture(); }

// main_result counts only after with_ulib(), and must be stored before the run since main reads it
// on its way out; after at_entry() it is ignored.
int32_t GuestProcess::finish(int32_t main_result) {
  if (at_main_) {
    if (auto a = process_->resolve_any("g_nMainResult")) set_u32(*a, static_cast<uint32_t>(main_result));
  }
  machine_->run_until([&] { return process_->exited; });
  return process_->exit_code;
}

bool GuestProcess::exited() const { return process_->exited; }
int32_t GuestProcess::exit_code() const { return process_->exit_code; }

}  // namespace quoll::harness
