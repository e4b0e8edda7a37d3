// Registration of every routine R may call in this library. Symbols are
// registered only: R_useDynamicSymbols(FALSE) keeps R from finding anything
// that is not listed here.

#include "host/HostEntries.h"

#include <R_ext/Rdynload.h>

namespace {

// Rows are grouped by role, each with the routine's exact argument count.

// The R type of each argument of the one-shot entry, which .C checks before
// the call (it cannot check the lengths; see qorvelCEntry).
R_NativePrimitiveArgType oneShotTypes[] = {
    INTSXP,  // doLikelihood
#define QORVEL_MODEL_VECTOR_ARGUMENT_TYPE(name, rType, element) rType,
    QORVEL_MODEL_VECTORS(QORVEL_MODEL_VECTOR_ARGUMENT_TYPE)
#undef QORVEL_MODEL_VECTOR_ARGUMENT_TYPE
        REALSXP  // results
};
static_assert(sizeof oneShotTypes / sizeof oneShotTypes[0] == qorvel::nModelVectors + 2,
              "one type per argument of the one-shot entry");

// Routines called through .C: plain pointers to the first elements of R vectors.
const R_CMethodDef cMethods[] = {
    // compute, once: build, run, destroy
    {"qorvelCEntry", reinterpret_cast<DL_FUNC>(&qorvelCEntry), qorvel::nModelVectors + 2,
     oneShotTypes},
    {nullptr, nullptr, 0, nullptr}};

// Routines called through .Call: SEXP arguments and result.
const R_CallMethodDef callMethods[] = {
    // compute, once, behind the checks the .C entry cannot make
    {"oneShot", reinterpret_cast<DL_FUNC>(&oneShot), qorvel::nModelVectors + 1},
    // create and release
    {"makeManager", reinterpret_cast<DL_FUNC>(&makeManager), qorvel::nModelVectors},
    {"finalizeManager", reinterpret_cast<DL_FUNC>(&finalizeManagerCall), 1},
    // set
    {"setParams", reinterpret_cast<DL_FUNC>(&setParams), qorvel::nModelVectors + 1},
    {"setStarts", reinterpret_cast<DL_FUNC>(&setStarts), 9},
    {"setEvaluator", reinterpret_cast<DL_FUNC>(&setEvaluator), 2},
    {"setMemoryLimit", reinterpret_cast<DL_FUNC>(&setMemoryLimit), 2},
    {"setThreads", reinterpret_cast<DL_FUNC>(&setThreads), 2},
    {"setClosingRows", reinterpret_cast<DL_FUNC>(&setClosingRows), 2},
    // release what runs keep and can make again
    {"releaseKept", reinterpret_cast<DL_FUNC>(&releaseKept), 2},
    // select
    {"selectAll", reinterpret_cast<DL_FUNC>(&selectAll), 1},
    {"selectSubset", reinterpret_cast<DL_FUNC>(&selectSubset), 2},
    // compute
    {"compute", reinterpret_cast<DL_FUNC>(&compute), 2},
    // analyse the merged lattice: gradient, posterior states, most likely
    // paths, state occupation over a horizon
    {"computeGradient", reinterpret_cast<DL_FUNC>(&computeGradient), 1},
    {"computeCaseGradients", reinterpret_cast<DL_FUNC>(&computeCaseGradients), 1},
    {"posteriorStates", reinterpret_cast<DL_FUNC>(&posteriorStates), 2},
    {"mostLikelyPaths", reinterpret_cast<DL_FUNC>(&mostLikelyPaths), 3},
    {"occupation", reinterpret_cast<DL_FUNC>(&occupation), 5},
    {"occupations", reinterpret_cast<DL_FUNC>(&occupations), 5},
    {"latticeSize", reinterpret_cast<DL_FUNC>(&latticeSize), 1},
    {"caseResults", reinterpret_cast<DL_FUNC>(&caseResults), 2},
    // simulate
    {"simulate", reinterpret_cast<DL_FUNC>(&simulate), 1},
    {"simulatePaths", reinterpret_cast<DL_FUNC>(&simulatePaths), 1},
    // diagnose
    {"runCounts", reinterpret_cast<DL_FUNC>(&runCounts), 1},
    {"keptLatticeBytes", reinterpret_cast<DL_FUNC>(&keptLatticeBytes), 1},
    {"heldBytes", reinterpret_cast<DL_FUNC>(&heldBytes), 1},
    {"lastFailedCase", reinterpret_cast<DL_FUNC>(&lastFailedCase), 0},
    {"liveEngines", reinterpret_cast<DL_FUNC>(&liveEngines), 0},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" void R_init_qorvel(DllInfo* dll) {
    R_registerRoutines(dll, cMethods, callMethods, nullptr, nullptr);
    R_useDynamicSymbols(dll, FALSE);
}
