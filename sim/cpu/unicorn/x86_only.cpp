// quoll-run carries the x86 parts of Unicorn and Capstone only.
//
// Both libraries come as static archives holding every architecture they
// know, and their front ends (Unicorn's uc_open, Capstone's cs_open) name
// each architecture's entry points, so a static link pulls in all of them:
// some 130,000 of quoll-run's 143,000 start-up relocations were the other
// architectures' tables (an M68K decoder table of 65,536 pointers alone),
// relocations the dynamic loader applies, page by page, at every start.
// Linked ahead of the archives, the definitions below answer those names,
// and the other architectures' objects are never taken from the archives.
//
// The engine opens x86 alone. Should anything ask for another architecture,
// Capstone's refusal is its own error code; Unicorn's entry points end the
// process with a message (they cannot report an error to the caller).
// With another version of either library whose entry points are named
// otherwise, these go unused and the link takes everything, as before; one
// whose other architectures are reached by another name as well fails to
// link (two definitions), never quietly.
#include <capstone/capstone.h>

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void not_carried(const char* arch) {
  std::fprintf(stderr, "quoll-run: Unicorn's %s emulation is not in this build (x86 only)\n", arch);
  std::abort();
}

}  // namespace

extern "C" {

#define QUOLL_NO_CAPSTONE_ARCH(A)                                        \
  cs_err A##_global_init(void*) { return CS_ERR_ARCH; }                   \
  cs_err A##_option(void*, cs_opt_type, size_t) { return CS_ERR_ARCH; }

QUOLL_NO_CAPSTONE_ARCH(ARM)
QUOLL_NO_CAPSTONE_ARCH(AArch64)
QUOLL_NO_CAPSTONE_ARCH(M68K)
QUOLL_NO_CAPSTONE_ARCH(Mips)
QUOLL_NO_CAPSTONE_ARCH(PPC)
QUOLL_NO_CAPSTONE_ARCH(Sparc)
QUOLL_NO_CAPSTONE_ARCH(SystemZ)
QUOLL_NO_CAPSTONE_ARCH(XCore)
QUOLL_NO_CAPSTONE_ARCH(TMS320C64x)
QUOLL_NO_CAPSTONE_ARCH(M680X)
QUOLL_NO_CAPSTONE_ARCH(EVM)

// Never called with the engine's x86 (see above); their real signatures
// differ, and only their names matter to the link.
#define QUOLL_NO_UNICORN_ARCH(A)                   \
  void uc_init_##A() { not_carried(#A); }          \
  void reg_read_##A() { not_carried(#A); }         \
  void reg_write_##A() { not_carried(#A); }

QUOLL_NO_UNICORN_ARCH(aarch64)
QUOLL_NO_UNICORN_ARCH(arm)
QUOLL_NO_UNICORN_ARCH(m68k)
QUOLL_NO_UNICORN_ARCH(mips)
QUOLL_NO_UNICORN_ARCH(mips64)
QUOLL_NO_UNICORN_ARCH(mips64el)
QUOLL_NO_UNICORN_ARCH(mipsel)
QUOLL_NO_UNICORN_ARCH(ppc)
QUOLL_NO_UNICORN_ARCH(ppc64)
QUOLL_NO_UNICORN_ARCH(riscv32)
QUOLL_NO_UNICORN_ARCH(riscv64)
QUOLL_NO_UNICORN_ARCH(s390x)
QUOLL_NO_UNICORN_ARCH(sparc)
QUOLL_NO_UNICORN_ARCH(sparc64)
QUOLL_NO_UNICORN_ARCH(tricore)

}  // extern "C"
