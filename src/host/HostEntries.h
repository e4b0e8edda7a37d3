#ifndef QORVEL_HOST_HOSTENTRIES_H
#define QORVEL_HOST_HOSTENTRIES_H

// The routines R calls, declared once for their definitions and the
// registration table.

#define R_NO_REMAP
#include <Rinternals.h>

#include "host/ModelVectors.h"

extern "C" {

// One-shot entry (.C): doLikelihood, the 40 model vectors, results.
#define QORVEL_MODEL_VECTOR_DECLARATION(name, rType, element) element*,
void qorvelCEntry(int*, QORVEL_MODEL_VECTORS(QORVEL_MODEL_VECTOR_DECLARATION) double*);
#undef QORVEL_MODEL_VECTOR_DECLARATION

// The one-shot entry's checked door (.Call): doLikelihood and the 40 model
// vectors, each checked for its type and length; returns the 6 results.
SEXP oneShot(SEXP doLikelihood, QORVEL_MODEL_PARAMETERS);

// Handle interface (.Call).
SEXP makeManager(QORVEL_MODEL_PARAMETERS);
SEXP setParams(SEXP handle, QORVEL_MODEL_PARAMETERS);
SEXP setStarts(SEXP handle, SEXP probabilities, SEXP weighsFirstVisit, SEXP knownTrue,
               SEXP censorRows, SEXP censorStates, SEXP exactTimes, SEXP design, SEXP positions);
SEXP setEvaluator(SEXP handle, SEXP collapsed);
SEXP setMemoryLimit(SEXP handle, SEXP megabytes);
SEXP setThreads(SEXP handle, SEXP threads);
SEXP setClosingRows(SEXP handle, SEXP closing);
SEXP selectAll(SEXP handle);
SEXP selectSubset(SEXP handle, SEXP ids);
SEXP compute(SEXP handle, SEXP doLikelihood);
SEXP simulate(SEXP handle);
SEXP simulatePaths(SEXP handle);
SEXP computeGradient(SEXP handle);
SEXP computeCaseGradients(SEXP handle);
SEXP posteriorStates(SEXP handle, SEXP everyPoint);
SEXP mostLikelyPaths(SEXP handle, SEXP everyPoint, SEXP atObservations);
SEXP latticeSize(SEXP handle);
SEXP caseResults(SEXP handle, SEXP walk);
SEXP runCounts(SEXP handle);
SEXP keptLatticeBytes(SEXP handle);
SEXP heldBytes(SEXP handle);
SEXP releaseKept(SEXP handle, SEXP lattices);
SEXP lastFailedCase();
SEXP occupation(SEXP handle, SEXP startState, SEXP startTime, SEXP covariates, SEXP times);
SEXP occupations(SEXP handle, SEXP startStates, SEXP startTimes, SEXP covariates, SEXP times);
// The handle's C finaliser, and the same release callable from R.
void finalizeManager(SEXP handle);
SEXP finalizeManagerCall(SEXP handle);
// The number of engines alive, to show that finalisers run.
SEXP liveEngines();
}

#endif
