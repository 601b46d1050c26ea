/* Linked into the inflib harness program so that it imports inflib.mod and
 * the loader loads it. */
#include <zlib.h>

const char* (*volatile g_pInflibVersion)(void) = zlibVersion;
