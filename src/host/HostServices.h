#ifndef QORVEL_HOST_HOSTSERVICES_H
#define QORVEL_HOST_HOSTSERVICES_H

namespace qorvel {

// What the engine asks of R while it runs; each is installed in the
// Environment by the entries that build an engine.

// One draw from R's uniform stream (callers bracket the run with
// GetRNGstate and PutRNGstate).
double hostUniform();

// Whether the user has asked R to interrupt. R's check runs inside
// R_ToplevelExec, so the jump an interrupt makes ends there and never
// crosses the engine's C++ frames; the engine then unwinds by throwing
// Interrupted, and the entry raises the R error after its frames have closed.
bool hostInterruptPending();

}  // namespace qorvel

#endif
