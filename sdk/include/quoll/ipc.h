/* Semaphores, events, shared memory and sound. Included by <quoll.h>.
 *
 * Every function is a thin wrapper over one kernel call and returns the
 * kernel's result; the objects live in the kernel. What the kernel makes of
 * the calls is described here (the stand-in kernel, quoll-run, behaves so).
 *
 * Handles and ids. Semaphore, event and sound handles and shared-memory ids
 * are numbers of the calling process: they start at 1, are never reused
 * while the process runs, and mean nothing in another process (pass the
 * object's name instead). A handle that the process does not hold, or one
 * of another kind, gives -1. When a process ends, every handle it held is
 * closed. Names are at most 255 characters; an object lives while some
 * handle refers to it, and its name is free again after that. A child made
 * by fork holds the same semaphore, event and shared-memory handles as its
 * parent (sound handles stay with the parent).
 *
 * Waits block only the calling thread. Threads waiting on one object are
 * served in the order they began to wait. A wait whose handle is closed by
 * another thread of the process meanwhile ends with -1.
 */
#ifndef QUOLL_IPC_H
#define QUOLL_IPC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Semaphores: counting, named, kernel-wide.
 *
 * sem_create makes a semaphore that counts from 0 to nMaxCounter (at least
 * 1); dwAttrib is its initial count (0 to nMaxCounter). The name must not
 * be in use by another semaphore ("" makes an unnamed semaphore, which no
 * sem_open finds). Result: the handle, or -1 (bad name, name in use, bad
 * counts).
 * sem_open gives a new handle of the existing semaphore with that name, or -1.
 * sem_close: 0, or -1 for a handle that is not an open semaphore.
 * sem_post adds dwOption to the count (0 counts as 1); if that would take
 * the count above nMaxCounter, nothing changes and the result is -1.
 * Otherwise 0.
 * sem_wait takes one from the count, waiting (without time limit) while it
 * is 0. Result 0, or -1 for a bad handle.
 */
int sem_create(const char* pName, int nMaxCounter, uint32_t dwAttrib);
int sem_open(const char* pName);
int sem_close(uint32_t dwSem);
int sem_post(uint32_t dwSem, uint32_t dwOption);
int sem_wait(uint32_t dwSem);

/* ---- Events: counting, named, kernel-wide.
 *
 * An event counts raises that no wait has taken yet; it starts at 0.
 * create_event gives a handle of the event with that name, making it if
 * there is none ("" makes an unnamed event). Result: the handle (never 0),
 * or -1 for a bad name.
 * inc_event raises the event once: one waiting thread (the first to wait)
 * goes on, or the next wait_event returns at once. Result 0.
 * wait_event takes one raise, waiting for it at most dwTimeOut milliseconds
 * (0: do not wait; 0xFFFFFFFF: no limit). Result 0 when a raise was taken,
 * 1 when the time ran out, -1 for a bad handle. Time is the kernel's clock;
 * under quoll-run --clock virtual (the default off a terminal) it moves on
 * when every thread is waiting, so a time-out costs no real time.
 * close_event: 0. The library refuses handle 0 in close_event, wait_event
 * and inc_event with -1 without asking the kernel.
 */
int create_event(const char* pName);
int close_event(uint32_t dwHandle);
int wait_event(uint32_t dwHandle, uint32_t dwTimeOut);
int inc_event(uint32_t dwHandle);

/* ---- Shared memory: named blocks of zeroed memory, kernel-wide.
 *
 * shmem_create makes a block of dwSize bytes (1 to 64 MiB; it is mapped in
 * whole 4096-byte pages) under a name not in use by another block ("" for
 * an unnamed block). Result: the block's id, or -1.
 * shmem_find gives a new id of the existing block with that name, or -1.
 * shmem_attach maps the block into the calling process, readable and
 * writable, and stores the address of the mapping in the 32-bit word at
 * pAddr. Every process (and every attach) gets a mapping of its own
 * address; all of them show the same bytes. Result 0, or -1 (bad id,
 * pAddr not writable, no room).
 * shmem_detach removes the mapping at dwAddr, the address that
 * shmem_attach stored, made through the same id. Result 0, or -1 when that
 * id has no mapping there.
 * shmem_close gives up the id, removing every mapping made through it.
 * shmem_lock and shmem_unlock: each block has one lock that one thread at a
 * time holds, across all processes. shmem_lock waits while another thread
 * holds it; it is not recursive (the holder locking again gets -1).
 * shmem_unlock by any thread but the holder gives -1. The lock is freed
 * when its holder ends or its process closes its last id of the block. The
 * lock guards nothing by itself: the memory stays accessible to all.
 */
int shmem_create(const char* pName, uint32_t dwSize);
int shmem_close(int nID);
int shmem_attach(int nID, void* pAddr);
int shmem_detach(int nID, uint32_t dwAddr);
int shmem_find(const char* pName);
int shmem_lock(int nID);
int shmem_unlock(int nID);

/* ---- Sound devices.
 *
 * There are two devices, index 0 and 1, named "wave0" and "wave1".
 * snd_enum stores the name of device nIndex with its NUL in pDeviceName (at
 * most SND_NAME_MAX bytes) and returns 0; -1 for an index with no device.
 * snd_open opens device nIndex for the calling process; a device is open
 * for one handle at a time (-1 while it is open). dwEventHandle is an event
 * handle of the process, or 0 for none. Result: the sound handle, or -1.
 * Format: PCM, little-endian samples as in a WAV file (8-bit samples
 * unsigned, wider ones signed), channels interleaved. A frame is one sample
 * of every channel. The format is 44100 Hz, 16 bits, 2 channels until
 * snd_set_param sets it: dwSampleRate 1 to 384000 Hz, wSampleSize 8, 16, 24
 * or 32 bits, wChannel 1 to 8; dwTotalSampleCount is the length of the
 * sound in frames (0: not known). It is accepted only before the first
 * snd_write (-1 after it, or for values outside those ranges).
 * snd_write queues the nSize bytes at pBuff as one buffer (at most 16 MiB
 * may wait in all) and returns nSize, or -1. The device plays queued bytes
 * at the sample rate, on the kernel's clock, one frame after another. The
 * event given to snd_open is raised once for every buffer when its last
 * byte has been played.
 * snd_pause pauses the device, or, if it is paused, lets it play on: 1
 * means now paused, 0 playing. snd_clear drops every queued byte not yet
 * played (their buffers raise no event) and returns 0.
 * snd_seek sets the place in the sound, in frames from its start, where
 * the next frame played goes (0 to the larger of what has been played so
 * far and dwTotalSampleCount; -1 beyond). Result 0.
 * snd_close plays out what is still queued (paused or not, without waiting
 * and without raising the event) and releases the device. Result 0.
 * Under quoll-run, what a device plays goes to a new WAV file in the
 * directory given with --sound-dir, named "p<process id>-<device name>-<n>.wav"
 * (n counts the files made); the sound is the frames played, at their
 * places, with silence where none was played before the last of them; it
 * ends with the last frame played (dwTotalSampleCount adds no silence).
 * Without --sound-dir the devices play into nothing.
 */
#define SND_NAME_MAX 32

int snd_open(int nIndex, uint32_t dwEventHandle);
int snd_close(uint32_t dwHandle);
int snd_write(uint32_t dwHandle, const void* pBuff, int nSize);
int snd_pause(uint32_t dwHandle);
int snd_clear(uint32_t dwHandle);
int snd_seek(uint32_t dwHandle, uint32_t dwOffset);
int snd_enum(char* pDeviceName, int nIndex);
/* Only the low 16 bits of wSampleSize and wChannel reach the kernel. */
int snd_set_param(uint32_t dwHandle, uint32_t dwSampleRate, uint16_t wSampleSize, uint16_t wChannel,
                  uint32_t dwTotalSampleCount);

#ifdef __cplusplus
}
#endif

#endif /* QUOLL_IPC_H */
