/* Signals. Included by <quoll.h>.
 *
 * A process has 32 signals, 0 to 31 (SIG_COUNT). Their state is the signal
 * table (SIG_TBL) at the end of the process's user area (UAREA), shared with
 * the kernel: a reserved word, the pending bits (bit n set means signal n is
 * pending), 32 handler addresses and 32 handler arguments. Both records,
 * with every offset, are in <quoll/kernel_abi.h>.
 *
 * A handler is a function taking one 32-bit argument (its entry in the
 * arguments); its result is ignored. An entry counts only when it is at or
 * above QUOLL_USER_BASE (0x80000000), where the loader places every program
 * and module; any other entry (0 included) is never called and its signal
 * stays pending.
 *
 * Handlers. ulib.mod never writes handlers or arguments. The user area is
 * the block that the program's start-up stub (crt0.o, which quoll-cc links
 * into every program) gives to main_startup, and set_signal_handler, part
 * of that stub, stores a handler and its argument in it. It returns 0, or
 * -1 for a number outside 0 to 31 or a handler below 0x80000000; a null
 * handler takes the signal's handler away.
 *
 * Raising: the kernel sets a signal's pending bit. quoll-run raises SIG_INT
 * (2) in the program when Ctrl-C is pressed on its terminal, or when it gets
 * SIGINT from another process (see quoll-run --help).
 *
 * Delivery: signals are delivered in a thread that returns from pause. On
 * its way back the kernel runs, in that thread and on its stack, the
 * library's scan: in ascending order, every pending signal with a valid
 * handler has its handler called and then its pending bit cleared (one
 * locked operation, so bits set meanwhile are kept). A signal raised
 * during a handler is delivered in the same scan if its number is higher,
 * otherwise by the next scan; raised again while its own handler runs, it
 * is still the one pending bit, which that scan clears. One thread of a
 * process is in the scan at a time, so each raise runs its handler once.
 *
 * pause waits until a signal with a valid handler is pending and no other
 * thread of the process is in the scan (at once when one is pending
 * already); then this thread runs the scan and pause returns 0. The other
 * threads in pause go on waiting. A raise of a signal without a valid
 * handler ends the wait of every thread in pause, without a scan, also with
 * 0. Under quoll-run a thread in pause waits for Ctrl-C like a thread that
 * waits for a key, even when no other thread can run.
 */
#ifndef QUOLL_SIGNAL_H
#define QUOLL_SIGNAL_H

#include <stdint.h>

#include <quoll/kernel_abi.h>

#ifdef __cplusplus
extern "C" {
#endif

int pause(void);
int set_signal_handler(int nSig, void (*pHandler)(uint32_t dwParam), uint32_t dwParam);

#ifdef __cplusplus
}
#endif

#endif /* QUOLL_SIGNAL_H */
