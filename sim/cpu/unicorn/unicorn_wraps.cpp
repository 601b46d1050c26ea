// Two of Unicorn's internal calls, redirected by the static link
// (--wrap, see sim/cpu/CMakeLists.txt) because of what they cost every
// short process. Each keeps what Unicorn does and changes only how much
// work it takes; neither is used with a shared Unicorn.
#include <algorithm>
#include <cstddef>

namespace {

// What Unicorn's hash table (QEMU's qht) calls a table that doubles itself
// when its chains grow.
constexpr unsigned kGrowsByItself = 0x1;
// Blocks the first table of translated blocks has room for: 256 buckets
// of 64 bytes, 16 KiB.
constexpr size_t kFirstBlocks = 1024;

}  // namespace

extern "C" {

struct qht;
struct uc_struct;
struct AddressSpaceDispatch;
using qht_cmp_func_t = bool (*)(uc_struct*, const void*, const void*);

// The table of translated blocks. Each engine's set-up made it for 32,768
// blocks: 512 KiB, every byte written at once, so a short program's
// process spent more on those 128 fresh pages (faulted in and zeroed) than
// on any other one part of its start; a hello.exe translates about 130
// blocks. The table grows by itself, so it starts at a thousand blocks'
// size and reaches the old one only for a program that translates that
// much; a flush of all translated code gives it its old size again, as
// before. Should a Unicorn name or shape the call otherwise, the link
// fails (no __real_qht_init) rather than quietly changing anything.
void __real_qht_init(qht* ht, qht_cmp_func_t cmp, size_t n_elems, unsigned mode);

void __wrap_qht_init(qht* ht, qht_cmp_func_t cmp, size_t n_elems, unsigned mode) {
  __real_qht_init(ht, cmp, (mode & kGrowsByItself) ? std::min(n_elems, kFirstBlocks) : n_elems, mode);
}

// The last step of each re-rendering of the guest's memory map, which
// Unicorn makes at every map, protect and unmap: it folds the chains of
// single-child nodes out of the map's page tree, walking every entry of
// every node it reaches (512 a node): about a twentieth of a hello.exe
// process over its 19 renderings, the largest single part of them. The
// fold only shortens later look-ups, which take the same path through an
// unfolded tree and find the same region; they are few (a TLB refill, a
// host-side read of guest memory) and most are answered by the region
// looked up last before the tree is walked at all. So the tree is left
// unfolded.
// With a Unicorn that names this step otherwise, this goes unused and
// the fold is made as before.
void __wrap_address_space_dispatch_compact_x86_64(AddressSpaceDispatch*) {}

}  // extern "C"
