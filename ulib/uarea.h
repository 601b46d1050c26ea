// The per-process user area. Its layout, and that of the records in it, is
// shared with the kernel and lives in the SDK (quoll/kernel_abi.h); this adds
// the library's own names for its sizes and the one way to find the area.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <quoll/kernel_abi.h>

constexpr int kFdPerChunk = FD_CHUNK_ENTRIES;
constexpr int kFdChunks = FD_CHUNKS;
constexpr int kSignals = SIG_COUNT;
constexpr int kPathMax = QUOLL_PATH_SIZE;  // a path of at most 259 characters and its NUL

extern "C" UAREA* get_uarea();
