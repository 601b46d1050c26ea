/* Processes, threads, memory, delays and the arithmetic services. Included by <quoll.h>.
 *
 * The records of the process snapshot come first and stand alone: code that
 * needs only the layout (the stand-in kernel, which fills the block) defines
 * QUOLL_PROC_RECORDS_ONLY before including this header. */
#ifndef QUOLL_PROC_H
#define QUOLL_PROC_H

#include <stdint.h>

#ifdef __cplusplus
#define QUOLL_PROC_ASSERT(e, m) static_assert(e, m)
#else
#define QUOLL_PROC_ASSERT(e, m) _Static_assert(e, m)
#endif

/* The snapshot block of alloc_process_snapshot: one heap block of the
 * calling process, released with free_process_snapshot (or free). It holds
 * a header, then nProcessCount SNAPSHOT_PROCESS records from offset 16, then
 * nThreadCount SNAPSHOT_THREAD records from dwThreadOffset. Every process
 * that has not ended is listed, in the order of its id, with its live
 * threads in the order of theirs; a process's threads are consecutive in
 * the thread list. Texts are NUL-terminated and cut to fit their field. */
typedef struct PROCESS_SNAPSHOT {
  uint32_t dwSize;          /* 0: bytes in the whole block */
  uint32_t nProcessCount;   /* 4 */
  uint32_t nThreadCount;    /* 8 */
  uint32_t dwThreadOffset;  /* 12: offset of the first SNAPSHOT_THREAD from the block's start */
} PROCESS_SNAPSHOT;

typedef struct SNAPSHOT_PROCESS {
  uint32_t dwPID;           /* 0 */
  uint32_t dwParentPID;     /* 4: 0 for a process the loader started */
  uint32_t nThreadCount;    /* 8: how many of its threads the thread list holds */
  uint32_t nFirstThread;    /* 12: index of its first thread in the thread list */
  char szAlias[32];         /* 16: the alias set with set_process_alias, "" when none */
  char szName[48];          /* 48: the program's file name without its folder */
} SNAPSHOT_PROCESS;

typedef struct SNAPSHOT_THREAD {
  uint32_t dwTID;           /* 0 */
  uint32_t dwPID;           /* 4: the process it belongs to */
  int32_t nState;           /* 8: 0 runnable, 1 waiting in a kernel call */
  uint32_t dwReserved;      /* 12: 0 */
  char szAlias[32];         /* 16: the alias set with set_thread_alias, "" when none */
} SNAPSHOT_THREAD;

QUOLL_PROC_ASSERT(sizeof(PROCESS_SNAPSHOT) == 16, "snapshot header is 16 bytes");
QUOLL_PROC_ASSERT(sizeof(SNAPSHOT_PROCESS) == 96, "process record is 96 bytes");
QUOLL_PROC_ASSERT(sizeof(SNAPSHOT_THREAD) == 48, "thread record is 48 bytes");

/* Aliases (of threads and processes) are at most this many characters; a
 * longer one is refused. */
#define QUOLL_ALIAS_MAX 31

/* Thread states of snapshot records. */
#define SNAPSHOT_RUNNABLE 0
#define SNAPSHOT_WAITING 1

#ifndef QUOLL_PROC_RECORDS_ONLY

#ifdef __cplusplus
extern "C" {
#endif

/* Process memory: kernel calls, no library heap. malloc gives null when the
 * kernel has no block. calloc takes the element size first, then the count;
 * it refuses sizes and counts of zero or less, and products beyond a signed
 * 32-bit value, with null, and zeroes the block. */
/* A --std-c program has newlib's malloc, free and calloc (on this heap),
 * from <stdlib.h>. */
#ifndef __QUOLL_STDC__
void* malloc(uint32_t dwSize);
void free(void* pAddr);
void* calloc(int nSize, int nCount);
#endif

/* Delays in milliseconds. Sleep is delay without a result. */
int delay(uint32_t dwMiliSecond);
void Sleep(uint32_t dwMiliSecond);

/* Threads. The thread function takes one 32-bit argument and ends the
 * thread when it returns. A negative nState asks for the default state, 3.
 * remove_thread(0) ends the calling thread.
 *
 * On the stand-in kernel: every new thread starts at once, whatever nState
 * (nState is not used; the snapshot shows whether a thread runs or waits,
 * SNAPSHOT_RUNNABLE or SNAPSHOT_WAITING); dwStackSize is rounded up
 * to whole pages (at least 16 KiB, at most 64 MiB); the page below the
 * stack belongs to no other stack and kernel calls refuse it, but the
 * stacks of a process's threads share a few large mappings, so an overflow
 * of a thread's stack is not a fault (the first thread's is: a page without
 * access lies below its stack). create_thread fails with
 * -1 before the library registered its entries (main_startup does that).
 * A thread that returns ends with exit code 0; one ended by remove_thread
 * from another thread of the process gets -1. waittid waits for a thread of
 * the caller's own process and gives -1 for an unknown id or the caller's
 * own. Threads share the CPU: while other threads exist, the running one is
 * diverted into the library's scheduler entry after a quantum of translated
 * blocks, and each quantum counts as 1 ms of the kernel's virtual clock
 * (quoll-run runs threads in a fixed order, so runs repeat exactly;
 * --sched-seed makes the quanta random and the same for the same seed). */
int create_thread(uint32_t dwFunc, uint32_t dwParam, int nState, uint32_t dwStackSize);
int remove_thread(uint32_t dwTID);
int get_cur_thread_id(void);
int set_thread_alias(uint32_t dwTID, const char* pAlias);
int set_fg_tid(uint32_t dwTID);
int waittid(int nTID, int* pExitCode);

/* Processes. The waits give the id waited for and store its exit code
 * through pExitCode.
 *
 * On the stand-in kernel: fork makes a child whose memory is a copy of the
 * caller's (shared memory stays shared) and whose one thread continues from
 * the call with 0; the parent gets the child's id. execve does not replace
 * the caller: it starts the program pFile (a name in the sandbox) as a new
 * child process with the vectors argv and envp (null-terminated; null is an
 * empty vector) and returns the child's id at once, or -2 (no such file),
 * -22 (bad arguments) or -8 (not a program that loads). wait takes any child
 * that has ended (waiting while none has), waitpid the child nPID (-1: any);
 * each child's exit code is collected once, and a process without such a
 * child gets -1. A process that faults ends with exit code -1. Past the
 * run's limits (processes, threads, memory: quoll-run --help) fork gives -1
 * and execve -8; create_thread gives -1 past the threads or memory. */
int get_cur_process_id(void);
int set_process_alias(uint32_t dwTID, const char* pAlias);
int set_fg_proc(uint32_t dwID);
int find_pid(const char* pProcessAlias);
/* A --std-c program calls these same four through newlib's declarations
 * (<unistd.h>, <sys/wait.h>), with the behaviour described here. */
#ifndef __QUOLL_STDC__
int fork(void);
int execve(const char* pFile, char** argv, char** envp);
int wait(int* pExitCode);
int waitpid(int nPID, int* pExitCode);
#endif
int kx_cpu_usage(int nResetFlag);

/* The snapshot block described above; free_process_snapshot accepts null
 * and always returns 0. */
void* alloc_process_snapshot(void);
int free_process_snapshot(void* pSnapShot);

/* rand gives 0 to 0x7FFFFFFF from a generator that carries 16 bits of state
 * (it repeats after 65536 draws); the state starts at 1 and srand sets it.
 * abs(-2147483648) is -2147483648. */
#ifndef __QUOLL_STDC__ /* newlib's, from <stdlib.h> */
int rand(void);
void srand(uint32_t dwS);
int abs(int nValue);
#endif

#ifdef __cplusplus
}
#endif

#endif /* QUOLL_PROC_RECORDS_ONLY */

#endif /* QUOLL_PROC_H */
