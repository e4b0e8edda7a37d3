/*
 * Backs the engine's random draws and interrupt polling with R's C API.
 */
#include "host/HostServices.h"

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

namespace qorvel {
namespace {

void checkInterrupt(void* /*unused*/) { R_CheckUserInterrupt(); }

}  // namespace

double hostUniform() { return unif_rand(); }

// FALSE means the check jumped out instead of returning, so an interrupt was pending.
bool hostInterruptPending() { return R_ToplevelExec(checkInterrupt, nullptr) == FALSE; }

}  // namespace qorvel
