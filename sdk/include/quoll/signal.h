/* Signals. Included by <quoll.h>.
 *
 * A process has 32 signals, 0 to 31. Their state is the signal table at the
 * end of the process's user area (669 bytes; the table starts at offset
 * 405), shared with the kernel:
 *   offset 405  reserved word
 *   offset 409  pending bits: bit n set means signal n is pending
 *   offset 413  32 handler addresses, signal n's at 413 + 4n
 *   offset 541  32 handler arguments, signal n's at 541 + 4n
 * A handler is a function taking one 32-bit argument (its entry in the
 * arguments); its result is ignored. An entry counts only when it is at or
 * above 0x80000000, where the loader places every program and module; any
 * other entry (0 included) is never called and its signal stays pending.
 * The library never writes handlers or arguments: the program stores them
 * in its own user area.
 *
 * Raising: the kernel sets a signal's pending bit. quoll-run raises signal
 * 2 in the program when Ctrl-C is pressed on its terminal.
 *
 * Delivery: signals are delivered in a thread that returns from pause. On
 * its way back the kernel runs, in that thread and on its stack, the
 * library's scan: in ascending order, every pending signal with a valid
 * handler has its handler called and then its pending bit cleared (one
 * locked operation, so bits set meanwhile are kept). A signal raised
 * during a handler is delivered in the same scan if its number is higher,
 * otherwise at the next pause.
 *
 * pause waits until a signal is raised in the process, or returns at once
 * when a pending signal already has a valid handler; it returns 0 after the
 * scan. Every thread of the process that is in pause wakes.
 */
#ifndef QUOLL_SIGNAL_H
#define QUOLL_SIGNAL_H

#ifdef __cplusplus
extern "C" {
#endif

#define SIG_COUNT 32
#define SIG_INT 2 /* raised by quoll-run on Ctrl-C */

int pause(void);

#ifdef __cplusplus
}
#endif

#endif /* QUOLL_SIGNAL_H */
