/*
 * Keeps a process-wide host-program flag, stored atomically as 0 or 1.
 */
#include "FrontEnd.h"

#include <atomic>

namespace {
std::atomic<BOOL> g_bHostProgram{0};
}

void SetHostProgram(BOOL bHostProgram) { g_bHostProgram.store(bHostProgram ? 1 : 0); }
BOOL IsHostProgram() { return g_bHostProgram.load(); }
