// Declarations shared between the sources of ulib.mod. Exported functions are
// extern "C" with the names programs bind to; see sdk/include/quoll.h for the
// program-side view of the same functions. Functions marked internal are not
// exported but keep C names so that every source (and the tests, through the
// image's symbols) reach them by their plain name.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "kcall.h"

extern "C" {
// start-up and exit
[[noreturn]] void main_startup(uint32_t dwMain, uint32_t dwUArea);
[[noreturn]] void exit(int nExitCode);
int module_main(void* pCurModule);

// process memory, delays, arithmetic
void* malloc(uint32_t dwSize);
void free(void* pAddr);
void* calloc(int nSize, int nCount);
int delay(uint32_t dwMiliSecond);
void Sleep(uint32_t dwMiliSecond);
int rand();
void srand(uint32_t dwS);
int abs(int nValue);

// processes and threads
typedef void (*THREAD_FUNC)(uint32_t dwParam);
int create_thread(uint32_t dwFunc, uint32_t dwParam, int nState, uint32_t dwStackSize);
int remove_thread(uint32_t dwTID);
int set_thread_alias(uint32_t dwTID, const char* pAlias);
int set_process_alias(uint32_t dwTID, const char* pAlias);
int set_fg_tid(uint32_t dwTID);
int set_fg_proc(uint32_t dwID);
int get_cur_thread_id();
int get_cur_process_id();
int find_pid(const char* pProcessAlias);
void* alloc_process_snapshot();
int free_process_snapshot(void* pSnapShot);
int wait(int* pExitCode);
int waitpid(int nPID, int* pExitCode);
int waittid(int nTID, int* pExitCode);
int execve(const char* pFile, char** argv, char** envp);
int fork();
int kx_cpu_usage(int nResetFlag);

// strings, memory and character classes
int strlen(const char* pS);
char* strcpy(char* pS, const char* pT);
char* strncpy(char* pS, const char* pT, int nCount);
char* strcat(char* pS, const char* pT);
int strcmp(const char* pA, const char* pB);
int strcmpi(const char* pA, const char* pB);
void* memcpy(void* pD, const void* pS, long lSize);
int memcmp(const void* pD, const void* pS, long lSize);
void* memset(void* pD, int byTe, long lSize);
void uppercase(char* pS);
void lowercase(char* pS);
int isdigit(int c);
int isspace(int c);
int kisdigit(const char* pS);
int is_char(char ch);     // internal
int nIsDigit(char ch);    // internal: the width digits of the formatting engine

// formatting
unsigned _ffmt(char* outptr, const char* fmt, const uint32_t* argptr);  // internal
int vsprintf(char* buffer, const char* format, va_list argptr);          // internal
int sprintf(char* pS, const char* pFmt, ...);
int printf(const char* pFormat, ...);
}
