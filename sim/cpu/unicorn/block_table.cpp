// The starting size of Unicorn's table of translated blocks.
//
// Each engine's set-up makes a hash table for its translated blocks sized
// for 32,768 of them: 512 KiB, every byte of it written at once, so that a
// short program's process spends more on those 128 fresh pages (faulting
// them in and zeroing them) than on any one part of its own start. A
// hello.exe translates about 130 blocks. The table grows by itself (it
// doubles when its chains get long), so it starts here at a size for a
// thousand blocks and reaches the old size only when a program translates
// that much; a flush of all translated code gives it its old size again, as
// before.
//
// The table is made by one internal call of Unicorn's, which the static
// link redirects here (--wrap, see sim/cpu/CMakeLists.txt): the size is the
// one argument changed, and only for a table that grows by itself. Should a
// Unicorn name or shape the call otherwise, the link fails (no
// __real_qht_init) rather than quietly keeping or changing anything.
#include <algorithm>
#include <cstddef>

namespace {

// What Unicorn's table (QEMU's qht) calls a table that doubles itself when
// its chains grow.
constexpr unsigned kGrowsByItself = 0x1;
// Blocks the first table has room for: 256 buckets of 64 bytes, 16 KiB.
constexpr size_t kFirstBlocks = 1024;

}  // namespace

extern "C" {

struct qht;
struct uc_struct;
using qht_cmp_func_t = bool (*)(uc_struct*, const void*, const void*);

void __real_qht_init(qht* ht, qht_cmp_func_t cmp, size_t n_elems, unsigned mode);

void __wrap_qht_init(qht* ht, qht_cmp_func_t cmp, size_t n_elems, unsigned mode) {
  __real_qht_init(ht, cmp, (mode & kGrowsByItself) ? std::min(n_elems, kFirstBlocks) : n_elems, mode);
}

}  // extern "C"
