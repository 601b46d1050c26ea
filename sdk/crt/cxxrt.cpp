// The C++ run-time support of Quoll programs (libquollcxx.a): the
// allocation and deallocation functions over ulib.mod's malloc and free,
// the new handler, the calls the compiler makes for pure virtual functions
// and for local statics. Nothing here is exported by a module: the linker
// takes from the archive what a program uses.
//
// The standard lets a program replace each allocation function on its own.
// So that one replaced form never clashes with a library member that also
// defines it, each function is a member of its own: the build compiles this
// file once per part, with QUOLL_CXX_PART_<name> defined.
#include <new>
#include <quoll.h>

namespace quoll_cxx {
// Ends the program with one line on the console; the program's exit
// handlers do not run (the program is in no state to run them).
[[noreturn]] void fatal(const char* pWhat, unsigned dwSize);
// A block of nSize bytes for the plain (bMayFail false) or the nothrow
// forms: the new handler runs while none can be had; without one, the
// nothrow forms give null and the plain forms end the program.
void* allocate(size_t nSize, bool bMayFail);
// The same, aligned to nAlign (a power of two); freed with release_aligned.
void* allocate_aligned(size_t nSize, size_t nAlign, bool bMayFail);
void release_aligned(void* p);
}  // namespace quoll_cxx

extern "C" void __real_exit(int nExitCode) __attribute__((noreturn));

using quoll_cxx::allocate;
using quoll_cxx::allocate_aligned;
using quoll_cxx::release_aligned;

#if defined(QUOLL_CXX_PART_fatal)
void quoll_cxx::fatal(const char* pWhat, unsigned dwSize) {
  if (dwSize)
    printf("%s (%u bytes)\n", pWhat, dwSize);
  else
    printf("%s\n", pWhat);
  __real_exit(-1);
}
#endif

#if defined(QUOLL_CXX_PART_support)
namespace {
std::new_handler g_pNewHandler;
}

const std::nothrow_t std::nothrow{};

std::new_handler std::set_new_handler(std::new_handler pHandler) noexcept {
  std::new_handler pOld = g_pNewHandler;
  g_pNewHandler = pHandler;
  return pOld;
}

std::new_handler std::get_new_handler() noexcept { return g_pNewHandler; }

void* quoll_cxx::allocate(size_t nSize, bool bMayFail) {
  // Every new gives a distinct block, even for 0 bytes.
  uint32_t dwWant = nSize ? nSize : 1;
  for (;;) {
    if (void* p = malloc(dwWant)) return p;
    std::new_handler pHandler = g_pNewHandler;
    if (!pHandler) break;
    pHandler();
  }
  if (bMayFail) return nullptr;
  fatal("operator new: out of memory", dwWant);
}

// The block from malloc starts up to nAlign - 1 bytes before the aligned
// one; its address sits in the word right below the aligned block.
void* quoll_cxx::allocate_aligned(size_t nSize, size_t nAlign, bool bMayFail) {
  if (nAlign < sizeof(void*)) nAlign = sizeof(void*);
  size_t nExtra = nAlign - 1 + sizeof(void*);
  if (nSize > static_cast<size_t>(-1) - nExtra) {
    if (bMayFail) return nullptr;
    fatal("operator new: out of memory", static_cast<unsigned>(nSize));
  }
  void* pBlock = allocate(nSize + nExtra, bMayFail);
  if (!pBlock) return nullptr;
  uintptr_t dwAt = (reinterpret_cast<uintptr_t>(pBlock) + nExtra) & ~static_cast<uintptr_t>(nAlign - 1);
  reinterpret_cast<void**>(dwAt)[-1] = pBlock;
  return reinterpret_cast<void*>(dwAt);
}

void quoll_cxx::release_aligned(void* p) {
  if (p) free(static_cast<void**>(p)[-1]);
}
#endif

// ------------------------------------------------------------ new

#if defined(QUOLL_CXX_PART_new)
void* operator new(size_t nSize) { return allocate(nSize, false); }
#endif
#if defined(QUOLL_CXX_PART_new_array)
void* operator new[](size_t nSize) { return ::operator new(nSize); }
#endif
#if defined(QUOLL_CXX_PART_new_nothrow)
void* operator new(size_t nSize, const std::nothrow_t&) noexcept { return allocate(nSize, true); }
#endif
#if defined(QUOLL_CXX_PART_new_array_nothrow)
void* operator new[](size_t nSize, const std::nothrow_t& nt) noexcept { return ::operator new(nSize, nt); }
#endif
#if defined(QUOLL_CXX_PART_new_aligned)
void* operator new(size_t nSize, std::align_val_t nAlign) {
  return allocate_aligned(nSize, static_cast<size_t>(nAlign), false);
}
#endif
#if defined(QUOLL_CXX_PART_new_array_aligned)
void* operator new[](size_t nSize, std::align_val_t nAlign) { return ::operator new(nSize, nAlign); }
#endif
#if defined(QUOLL_CXX_PART_new_aligned_nothrow)
void* operator new(size_t nSize, std::align_val_t nAlign, const std::nothrow_t&) noexcept {
  return allocate_aligned(nSize, static_cast<size_t>(nAlign), true);
}
#endif
#if defined(QUOLL_CXX_PART_new_array_aligned_nothrow)
void* operator new[](size_t nSize, std::align_val_t nAlign, const std::nothrow_t& nt) noexcept {
  return ::operator new(nSize, nAlign, nt);
}
#endif

// --------------------------------------------------------- delete

#if defined(QUOLL_CXX_PART_delete)
void operator delete(void* p) noexcept { free(p); }
#endif
#if defined(QUOLL_CXX_PART_delete_array)
void operator delete[](void* p) noexcept { ::operator delete(p); }
#endif
#if defined(QUOLL_CXX_PART_delete_sized)
void operator delete(void* p, size_t) noexcept { ::operator delete(p); }
#endif
#if defined(QUOLL_CXX_PART_delete_array_sized)
void operator delete[](void* p, size_t) noexcept { ::operator delete[](p); }
#endif
#if defined(QUOLL_CXX_PART_delete_nothrow)
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
#endif
#if defined(QUOLL_CXX_PART_delete_array_nothrow)
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete[](p); }
#endif
#if defined(QUOLL_CXX_PART_delete_aligned)
void operator delete(void* p, std::align_val_t) noexcept { release_aligned(p); }
#endif
#if defined(QUOLL_CXX_PART_delete_array_aligned)
void operator delete[](void* p, std::align_val_t nAlign) noexcept { ::operator delete(p, nAlign); }
#endif
#if defined(QUOLL_CXX_PART_delete_sized_aligned)
void operator delete(void* p, size_t, std::align_val_t nAlign) noexcept { ::operator delete(p, nAlign); }
#endif
#if defined(QUOLL_CXX_PART_delete_array_sized_aligned)
void operator delete[](void* p, size_t, std::align_val_t nAlign) noexcept { ::operator delete[](p, nAlign); }
#endif
#if defined(QUOLL_CXX_PART_delete_aligned_nothrow)
void operator delete(void* p, std::align_val_t nAlign, const std::nothrow_t&) noexcept { ::operator delete(p, nAlign); }
#endif
#if defined(QUOLL_CXX_PART_delete_array_aligned_nothrow)
void operator delete[](void* p, std::align_val_t nAlign, const std::nothrow_t&) noexcept {
  ::operator delete[](p, nAlign);
}
#endif

// ------------------------------------------- what the compiler calls

#if defined(QUOLL_CXX_PART_virtual)
// The vtable slot of a pure (or deleted) virtual function, reached only
// through a call made while its class is still being built or torn down.
// The compiler refers to these weakly, which on PE takes no archive member:
// quoll-cc asks for them by name (-u) so the slot is never left at 0.
extern "C" void __cxa_pure_virtual() { quoll_cxx::fatal("pure virtual function called", 0); }
extern "C" void __cxa_deleted_virtual() { quoll_cxx::fatal("deleted virtual function called", 0); }
#endif

#if defined(QUOLL_CXX_PART_guard)
// A local static's guard, 8 bytes: byte 0 is set once the object is built
// (the compiler reads it inline); the word at 4 holds the id of the thread
// that is building it plus 1, 0 when none is. A second thread waits for the first;
// the same thread coming back means the object's initialisation needs
// itself, which can never finish.
namespace {
uint8_t* done_flag(uint64_t* pGuard) { return reinterpret_cast<uint8_t*>(pGuard); }
uint32_t* builder(uint64_t* pGuard) { return reinterpret_cast<uint32_t*>(pGuard) + 1; }
}  // namespace

extern "C" int __cxa_guard_acquire(uint64_t* pGuard) {
  uint32_t dwSelf = static_cast<uint32_t>(get_cur_thread_id()) + 1;
  for (;;) {
    if (__atomic_load_n(done_flag(pGuard), __ATOMIC_ACQUIRE)) return 0;
    uint32_t dwFree = 0;
    if (__atomic_compare_exchange_n(builder(pGuard), &dwFree, dwSelf, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      if (!__atomic_load_n(done_flag(pGuard), __ATOMIC_ACQUIRE)) return 1;
      __atomic_store_n(builder(pGuard), 0u, __ATOMIC_RELEASE);
      return 0;
    }
    if (dwFree == dwSelf) quoll_cxx::fatal("a local static's initialisation needs itself", 0);
    delay(1);
  }
}

extern "C" void __cxa_guard_release(uint64_t* pGuard) {
  __atomic_store_n(done_flag(pGuard), static_cast<uint8_t>(1), __ATOMIC_RELEASE);
  __atomic_store_n(builder(pGuard), 0u, __ATOMIC_RELEASE);
}

extern "C" void __cxa_guard_abort(uint64_t* pGuard) { __atomic_store_n(builder(pGuard), 0u, __ATOMIC_RELEASE); }
#endif
