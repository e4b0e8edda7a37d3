// The handle interface: an engine built once and kept alive behind an R
// external pointer, on which an optimiser sets parameters, selects cases,
// computes and simulates as often as it likes. Every entry takes and returns
// R objects (.Call). C++ work happens inside one guarded block per entry; the R
// error is raised only after it has closed, so every destructor has run.

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "builder/ModelBuilder.h"
#include "data/DataIterator.h"
#include "data/SubsetDataIterator.h"
#include "engine/LatticeSize.h"
#include "engine/MostLikelyPath.h"
#include "engine/PosteriorStates.h"
#include "engine/RandomPathGenerator.h"
#include "engine/StructuredEvaluator.h"
#include "host/ErrorMessage.h"
#include "host/HostEntries.h"
#include "host/HostServices.h"
#include "host/ModelVectors.h"
#include "model/Starts.h"

#include <R.h>

namespace qorvel {
namespace {

// What a handle points to: the engine, and the records of the last
// simulation, kept here so that no C++ object is alive while R allocates the
// result of simulate.
struct Engine {
    Engine() { ++live; }
    ~Engine() { --live; }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    std::unique_ptr<Manager> manager;
    std::vector<RandomPathGenerator::SimResult> simulation;
    // What the last analysis produced, kept here while R allocates its result.
    std::vector<double> doubles;
    std::vector<LatticePoint> points;
    std::vector<unsigned> states;
    std::vector<int> subjects;
    std::vector<double> logProbabilities;
    std::vector<std::vector<double>> occupied;  // one result per occupation request
    // How paths start and some visits are read (setStarts), for every model
    // setParams builds from then on; null for the description's initial state.
    std::shared_ptr<const Starts> starts;
    double likelihoodRuns = 0;  // likelihood runs asked of compute, failed ones included
    double gradientRuns = 0;    // runs asked of computeGradient
    static int live;            // engines not yet destroyed, to show that finalisers run
};

int Engine::live = 0;

// Symbols are never collected, so the tag can be kept; it is first made by
// makeManager, never inside a finaliser.
SEXP engineTag() {
    static SEXP tag = Rf_install("qorvel_engine");
    return tag;
}

// The engine behind `handle`; std::invalid_argument for anything else.
Engine& engineOf(SEXP handle, SEXP tag) {
    if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != tag)
        throw std::invalid_argument(
            "'handle' is not a qorvel engine handle (one made by makeManager)");
    auto* engine = static_cast<Engine*>(R_ExternalPtrAddr(handle));
    if (engine == nullptr)
        throw std::invalid_argument(
            "the engine of 'handle' no longer exists (it is destroyed by finalizeManager, and a "
            "handle restored from a saved session is empty); build a new one with makeManager");
    return *engine;
}

bool isEngineHandle(SEXP handle, SEXP tag) {
    return TYPEOF(handle) == EXTPTRSXP && R_ExternalPtrTag(handle) == tag;
}

// The first element of an R vector of the type the model vector table gives.
// The names are converted separately (see ModelArguments), so theirs is not
// read here.
template <class Element>
const Element* elements(SEXP vector);
template <>
const double* elements<double>(SEXP vector) {
    return REAL(vector);
}
template <>
const int* elements<int>(SEXP vector) {
    return INTEGER(vector);
}
template <>
const char* const* elements<const char*>(SEXP) {
    return nullptr;
}

// Checks the 40 model arguments of makeManager and setParams against the host
// types and the lengths their counts require, and points a ModelVectors at them.
class ModelArguments {
public:
    static constexpr int nArguments = nModelVectors;

    ModelArguments(const char* function, SEXP* arguments);
    const ModelVectors& vectors() const { return myVectors; }

private:
    enum Index {
#define QORVEL_MODEL_VECTOR_INDEX(name, rType, element) name,
        QORVEL_MODEL_VECTORS(QORVEL_MODEL_VECTOR_INDEX)
#undef QORVEL_MODEL_VECTOR_INDEX
    };

    [[noreturn]] void fail(Index k, const std::string& problem) const {
        throw std::invalid_argument(std::string(myFunction) + ": argument '" + kNames[k] + "' " +
                                    problem);
    }
    int count(Index k) const { return INTEGER(myArguments[k])[0]; }
    void requireLength(Index k, long long length, const std::string& why) const {
        if (static_cast<long long>(XLENGTH(myArguments[k])) < length)
            fail(k, "must have at least " + std::to_string(length) + " elements (" + why +
                        "); got " + std::to_string(XLENGTH(myArguments[k])));
    }

    void requireExactLength(Index k, long long length, const std::string& why) const {
        if (static_cast<long long>(XLENGTH(myArguments[k])) != length)
            fail(k, "must have exactly " + std::to_string(length) + " elements (" + why +
                        "); got " + std::to_string(XLENGTH(myArguments[k])));
    }

    static const char* const kNames[nArguments];
    static const SEXPTYPE kTypes[nArguments];

    const char* myFunction;
    SEXP* myArguments;
    std::vector<const char*> myTermNames;
    ModelVectors myVectors;
};

const char* const ModelArguments::kNames[nArguments] = {
#define QORVEL_MODEL_VECTOR_NAME(name, rType, element) #name,
    QORVEL_MODEL_VECTORS(QORVEL_MODEL_VECTOR_NAME)
#undef QORVEL_MODEL_VECTOR_NAME
};

const SEXPTYPE ModelArguments::kTypes[nArguments] = {
#define QORVEL_MODEL_VECTOR_TYPE(name, rType, element) rType,
    QORVEL_MODEL_VECTORS(QORVEL_MODEL_VECTOR_TYPE)
#undef QORVEL_MODEL_VECTOR_TYPE
};

ModelArguments::ModelArguments(const char* function, SEXP* arguments)
    : myFunction(function), myArguments(arguments) {
    for (int k = 0; k < nArguments; ++k)
        if (static_cast<SEXPTYPE>(TYPEOF(arguments[k])) != kTypes[k])
            fail(static_cast<Index>(k), std::string("must be of type ") + Rf_type2char(kTypes[k]) +
                                            "; got " + Rf_type2char(TYPEOF(arguments[k])));
    const Index scalars[] = {misclassificationType,
                             nFreeParams,
                             pathInitialValue,
                             nStates,
                             nTransitionPredictors,
                             nTransitionInterceptParams,
                             nMisclassificationPredictors,
                             nMisclassificationInterceptParams,
                             nObservations,
                             nTransitionCovariates,
                             nTransitionCovariateParams,
                             nMisclassificationCovariates,
                             nMisclassificationCovariateParams,
                             nPathTerms,
                             nTransitionPathParams,
                             nMisclassificationPathParams,
                             isPicky,
                             nFixed,
                             stepNumerator,
                             stepDenominator};
    for (Index k : scalars) {
        requireLength(k, 1, "a single value");
        if (kTypes[k] == INTSXP && count(k) == NA_INTEGER) fail(k, "must not be NA");
        if (kTypes[k] == INTSXP && k != misclassificationType && k != isPicky &&
            k != stepNumerator && k != stepDenominator && count(k) < 0)
            fail(k, "must not be negative; got " + std::to_string(count(k)));
    }

    const long long n = count(nObservations), states = count(nStates);
    const int type = count(misclassificationType);
    requireMisclassificationType(type, myFunction);
    const bool anyErrors = type != kNoMisclassification;
    const bool logitErrors = anyErrors && type != kFixedMisclassification;
    const long long p = count(nTransitionCovariates), q = count(nMisclassificationCovariates);
    const long long nP = count(nTransitionPredictors), nQ = count(nMisclassificationPredictors);
    const long long terms = count(nPathTerms);

    requireExactLength(freeParams, count(nFreeParams), "nFreeParams");
    requireLength(subject, n, "nObservations");
    requireLength(time, n, "nObservations");
    requireLength(state, n, "nObservations");
    requireLength(transitionAllowed, states * states, "nStates x nStates");
    if (anyErrors) requireLength(misclassificationAllowed, states * states, "nStates x nStates");
    requireLength(covariates, n * p, "nObservations x nTransitionCovariates");
    requireLength(misclassificationCovariates, n * q,
                  "nObservations x nMisclassificationCovariates");
    requireLength(transitionInterceptConstraints, nP, "nTransitionPredictors");
    if (p > 0)
        requireLength(transitionCovariateConstraints, p * nP,
                      "nTransitionCovariates x nTransitionPredictors");
    if (terms > 0 && count(nTransitionPathParams) > 0)
        requireLength(transitionPathConstraints, terms * nP, "nPathTerms x nTransitionPredictors");
    if (anyErrors)
        requireLength(misclassificationInterceptConstraints, nQ, "nMisclassificationPredictors");
    if (logitErrors && q > 0)
        requireLength(misclassificationCovariateConstraints, q * nQ,
                      "nMisclassificationCovariates x nMisclassificationPredictors");
    if (logitErrors && terms > 0 && count(nMisclassificationPathParams) > 0)
        requireLength(misclassificationPathConstraints, terms * nQ,
                      "nPathTerms x nMisclassificationPredictors");
    requireLength(pathTermNames, terms, "nPathTerms");
    requireLength(initialProbabilities, states, "nStates");
    requireExactLength(fixedPositions, count(nFixed), "nFixed");
    // Every block the builder will fill takes its positions from the
    // nFreeParams + nFixed there are, so a larger block count describes no
    // parameter vector; it is refused here, before anything is allocated.
    const long long positions = static_cast<long long>(count(nFreeParams)) + count(nFixed);
    const struct {
        Index count;
        bool isBuilt;
    } blocks[] = {{nTransitionInterceptParams, true},
                  {nTransitionCovariateParams, p > 0},
                  {nTransitionPathParams, terms > 0},
                  {nMisclassificationInterceptParams, anyErrors},
                  {nMisclassificationCovariateParams, logitErrors && q > 0},
                  {nMisclassificationPathParams, logitErrors && terms > 0}};
    for (const auto& block : blocks)
        if (block.isBuilt && count(block.count) > positions)
            fail(block.count, "is " + std::to_string(count(block.count)) + ", more than the " +
                                  std::to_string(positions) +
                                  " parameter positions that nFreeParams + nFixed give");
    long long pastLastFixed = 0;
    for (int k = 0; k < count(nFixed); ++k) {
        const int position = INTEGER(arguments[fixedPositions])[k];
        if (position == NA_INTEGER) fail(fixedPositions, "must not hold NA");
        if (position < 0)
            fail(fixedPositions, "must not hold negative positions; element " +
                                     std::to_string(k + 1) + " is " + std::to_string(position));
        pastLastFixed = std::max(pastLastFixed, static_cast<long long>(position) + 1);
    }
    requireLength(fullParams, pastLastFixed, "past the largest fixed position");

    for (long long k = 0; k < terms; ++k) {
        const SEXP name = STRING_ELT(arguments[pathTermNames], k);
        if (name == NA_STRING) fail(pathTermNames, "must not hold NA");
        myTermNames.push_back(R_CHAR(name));
    }

#define QORVEL_MODEL_VECTOR_POINTER(name, rType, element) \
    myVectors.name = elements<element>(arguments[name]);
    QORVEL_MODEL_VECTORS(QORVEL_MODEL_VECTOR_POINTER)
#undef QORVEL_MODEL_VECTOR_POINTER
    myVectors.pathTermNames = myTermNames.data();
}

// An integer flag argument of an entry; std::invalid_argument otherwise.
bool flagArgument(SEXP value, const char* function, const char* name) {
    if (TYPEOF(value) != INTSXP || XLENGTH(value) != 1 || INTEGER(value)[0] == NA_INTEGER)
        throw std::invalid_argument(std::string(function) + ": argument '" + name +
                                    "' must be a single integer value");
    return INTEGER(value)[0] != 0;
}

// The engine's index of a start state R gives from 1; std::invalid_argument
// after `what` otherwise ("... the start state 4 is not a state of the
// model (1 to 3)").
unsigned startStateIndex(int state, unsigned nStates, const std::string& what) {
    if (state == NA_INTEGER || state < 1 || static_cast<unsigned>(state) > nStates)
        throw std::invalid_argument(what + std::to_string(state) +
                                    " is not a state of the model (1 to " +
                                    std::to_string(nStates) + ")");
    return static_cast<unsigned>(state - 1);
}

// `run()` on the engine of `engine`. A run that fails leaves the engine
// usable: what the run had half done is dropped before the error rises, and
// what completed runs kept for the selection stays.
template <class Run>
auto keepingEngine(Engine& engine, Run run) -> decltype(run()) {
    try {
        return run();
    } catch (...) {
        engine.manager->discardRunState();
        throw;
    }
}

// A likelihood run of `engine` with `analysis`; see keepingEngine.
void runAnalysis(Engine& engine, LatticeAnalysis& analysis) {
    keepingEngine(engine, [&] { return engine.manager->analyse(analysis); });
}

// A rows x columns R matrix (column by column) from values stored row by row.
SEXP rowMajorMatrix(const std::vector<double>& values, R_xlen_t rows, unsigned columns) {
    SEXP matrix = Rf_allocMatrix(REALSXP, static_cast<int>(rows), static_cast<int>(columns));
    for (R_xlen_t j = 0; j < rows; ++j)
        for (unsigned s = 0; s < columns; ++s)
            REAL(matrix)[j + s * rows] = values[static_cast<std::size_t>(j) * columns + s];
    return matrix;
}

// list(subject, time, row (from 1), observation) of the kept points, plus
// `extra` more elements whose names are given; returns the list, protected
// once (the caller unprotects it).
SEXP pointList(const Engine& engine, std::initializer_list<const char*> extra) {
    const R_xlen_t m = static_cast<R_xlen_t>(engine.points.size());
    const R_xlen_t size = 4 + static_cast<R_xlen_t>(extra.size());
    SEXP list = PROTECT(Rf_allocVector(VECSXP, size));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, size));
    const char* base[] = {"subject", "time", "row", "observation"};
    for (R_xlen_t k = 0; k < 4; ++k) SET_STRING_ELT(names, k, Rf_mkChar(base[k]));
    R_xlen_t k = 4;
    for (const char* name : extra) SET_STRING_ELT(names, k++, Rf_mkChar(name));
    Rf_setAttrib(list, R_NamesSymbol, names);
    SEXP subject = Rf_allocVector(INTSXP, m);
    SET_VECTOR_ELT(list, 0, subject);
    SEXP time = Rf_allocVector(REALSXP, m);
    SET_VECTOR_ELT(list, 1, time);
    SEXP row = Rf_allocVector(INTSXP, m);
    SET_VECTOR_ELT(list, 2, row);
    SEXP observation = Rf_allocVector(LGLSXP, m);
    SET_VECTOR_ELT(list, 3, observation);
    for (R_xlen_t j = 0; j < m; ++j) {
        const LatticePoint& point = engine.points[static_cast<std::size_t>(j)];
        INTEGER(subject)[j] = point.subject;
        REAL(time)[j] = point.time;
        INTEGER(row)[j] = static_cast<int>(point.row + 1);
        LOGICAL(observation)[j] = point.isObservation ? 1 : 0;
    }
    UNPROTECT(2);
    PROTECT(list);
    return list;
}

// The engine's 0-based states as an R integer vector counted from 1.
SEXP statesFromOne(const std::vector<unsigned>& states) {
    const R_xlen_t m = static_cast<R_xlen_t>(states.size());
    SEXP result = Rf_allocVector(INTSXP, m);
    for (R_xlen_t j = 0; j < m; ++j)
        INTEGER(result)[j] = static_cast<int>(states[static_cast<std::size_t>(j)] + 1);
    return result;
}

// list(state (from 1; 0 where the real state is missing), time, row (from
// 1), then `extra` elements left for the caller) of the kept simulation;
// returns it protected once (the caller unprotects it).
SEXP simulationList(const Engine& engine, std::initializer_list<const char*> extra) {
    const auto& records = engine.simulation;
    const R_xlen_t m = static_cast<R_xlen_t>(records.size());
    const R_xlen_t size = 3 + static_cast<R_xlen_t>(extra.size());
    SEXP result = PROTECT(Rf_allocVector(VECSXP, size));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, size));
    const char* base[] = {"state", "time", "row"};
    for (R_xlen_t k = 0; k < 3; ++k) SET_STRING_ELT(names, k, Rf_mkChar(base[k]));
    R_xlen_t k = 3;
    for (const char* name : extra) SET_STRING_ELT(names, k++, Rf_mkChar(name));
    Rf_setAttrib(result, R_NamesSymbol, names);
    SEXP state = Rf_allocVector(INTSXP, m);
    SET_VECTOR_ELT(result, 0, state);
    SEXP time = Rf_allocVector(REALSXP, m);
    SET_VECTOR_ELT(result, 1, time);
    SEXP row = Rf_allocVector(INTSXP, m);
    SET_VECTOR_ELT(result, 2, row);
    for (R_xlen_t j = 0; j < m; ++j) {
        INTEGER(state)[j] = records[j].state + 1;
        REAL(time)[j] = records[j].time;
        INTEGER(row)[j] = static_cast<int>(records[j].row + 1);
    }
    UNPROTECT(2);
    PROTECT(result);
    return result;
}

void clearOutputs(Engine& engine) {
    engine.doubles = {};
    engine.points = {};
    engine.states = {};
    engine.subjects = {};
    engine.logProbabilities = {};
    engine.occupied = {};
}
// list(results = the run's results, -2 log-likelihood first; gradient), and
// with `withCases` a third element "cases" left for the caller to set.
// Returned unprotected.
SEXP gradientList(const RunResults& results, const std::vector<double>& gradient, bool withCases) {
    const int n = withCases ? 3 : 2;
    SEXP list = PROTECT(Rf_allocVector(VECSXP, n));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
    SET_STRING_ELT(names, 0, Rf_mkChar("results"));
    SET_STRING_ELT(names, 1, Rf_mkChar("gradient"));
    if (withCases) SET_STRING_ELT(names, 2, Rf_mkChar("cases"));
    Rf_setAttrib(list, R_NamesSymbol, names);
    SEXP out = Rf_allocVector(REALSXP, RunResults::kCount);
    SET_VECTOR_ELT(list, 0, out);
    writeHostResults(results, REAL(out));
    SEXP values = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(gradient.size()));
    SET_VECTOR_ELT(list, 1, values);
    std::copy(gradient.begin(), gradient.end(), REAL(values));
    UNPROTECT(2);
    return list;
}

}  // namespace
}  // namespace qorvel

using qorvel::Engine;
using qorvel::ErrorMessage;
using qorvel::ModelArguments;

extern "C" {

// The handle's finaliser: destroys the engine, if any, and empties the handle.
// Harmless on an emptied handle.
void finalizeManager(SEXP handle) {
    if (!qorvel::isEngineHandle(handle, qorvel::engineTag())) return;
    delete static_cast<Engine*>(R_ExternalPtrAddr(handle));
    R_ClearExternalPtr(handle);
}

// finalizeManager for .Call: releases the engine now rather than at collection.
SEXP finalizeManagerCall(SEXP handle) {
    if (!qorvel::isEngineHandle(handle, qorvel::engineTag()))
        Rf_error(
            "%s",
            "finalizeManager: 'handle' is not a qorvel engine handle (one made by makeManager)");
    finalizeManager(handle);
    return R_NilValue;
}

// Inputs: the 40 model and data vectors (see qorvel::ModelVectors), each of
// the host type and at least the length its counts require.
// Output: a new handle (external pointer tagged qorvel_engine) owning an
// engine with all cases selected; the garbage collector's finaliser destroys it.
SEXP makeManager(QORVEL_MODEL_PARAMETERS) {
    SEXP arguments[ModelArguments::nArguments] = QORVEL_MODEL_ARRAY;
    SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, qorvel::engineTag(), R_NilValue));
    R_RegisterCFinalizer(handle, finalizeManager);
    ErrorMessage message;
    message.guard([&] {
        const ModelArguments model("makeManager", arguments);
        auto engine = std::make_unique<Engine>();
        engine->manager =
            qorvel::makeEngine(model.vectors(), qorvel::hostUniform, qorvel::hostInterruptPending);
        R_SetExternalPtrAddr(handle, engine.release());
    });
    UNPROTECT(1);
    if (!message.empty()) Rf_error("%s", message.text());
    return handle;
}

// Inputs: an integer doLikelihood (non-zero: log-likelihood; zero: count the
// work only) and the 40 model vectors, checked as makeManager checks them.
// Output: the 6 results of compute, from an engine built and destroyed within
// the call (the one-shot entry's run, behind checks it cannot make itself);
// failures end with a line end, as the one-shot entry's do.
SEXP oneShot(SEXP doLikelihood, QORVEL_MODEL_PARAMETERS) {
    SEXP arguments[ModelArguments::nArguments] = QORVEL_MODEL_ARRAY;
    SEXP result = PROTECT(Rf_allocVector(REALSXP, qorvel::RunResults::kCount));
    ErrorMessage message;
    message.guard([&] {
        const bool likelihood = qorvel::flagArgument(doLikelihood, "oneShot", "doLikelihood");
        const ModelArguments model("oneShot", arguments);
        qorvel::runOneShot(model.vectors(), likelihood ? 1 : 0, REAL(result));
    });
    UNPROTECT(1);
    if (!message.empty()) {
        // The one-shot entry's messages, line end included.
        if (!message.interrupted()) message.appendLineEnd();
        Rf_error("%s", message.text());
    }
    return result;
}

// Inputs: a handle and the 40 model vectors; only the model's vectors are
// read. The new model must have the states and path-dependent terms of the
// handle's first one. On failure the engine stays as it was.
// Output: the handle.
SEXP setParams(SEXP handle, QORVEL_MODEL_PARAMETERS) {
    SEXP arguments[ModelArguments::nArguments] = QORVEL_MODEL_ARRAY;
    SEXP tag = qorvel::engineTag();
    ErrorMessage message;
    message.guard([&] {
        Engine& engine = qorvel::engineOf(handle, tag);
        const ModelArguments model("setParams", arguments);
        std::unique_ptr<qorvel::Model> built = qorvel::makeModel(model.vectors());
        built->setStarts(engine.starts);
        engine.manager->replaceModel(std::move(built));
    });
    if (!message.empty()) Rf_error("%s", message.text());
    return handle;
}

// Inputs: a handle and an integer doLikelihood (non-zero: log-likelihood;
// zero: count the work only).
// Output: the qorvel::RunResults::kCount (6) doubles of
// qorvel::writeHostResults: -2 log-likelihood (0 when counting), cases,
// complete paths, evaluated nodes, rejected candidates, path nodes. The run
// takes the route qorvel::chooseRoute gives under the evaluator setting. A
// failed run (an infeasible parameter point, a case without a complete
// path, a run the user interrupts: checked between cases and every so many
// nodes, ending with the R error "interrupted") leaves the engine usable,
// with what completed runs kept for the case selection.
SEXP compute(SEXP handle, SEXP doLikelihood) {
    SEXP tag = qorvel::engineTag();
    SEXP result = PROTECT(Rf_allocVector(REALSXP, qorvel::RunResults::kCount));
    ErrorMessage message;
    message.guard([&] {
        Engine& engine = qorvel::engineOf(handle, tag);
        if (TYPEOF(doLikelihood) != INTSXP || XLENGTH(doLikelihood) < 1)
            throw std::invalid_argument(
                "compute: argument 'doLikelihood' must be an integer value");
        const bool likelihood = INTEGER(doLikelihood)[0] != 0;
        if (likelihood) engine.likelihoodRuns += 1;
        const qorvel::RunResults run = qorvel::keepingEngine(engine, [&] {
            return likelihood ? engine.manager->likelihood() : engine.manager->count();
        });
        qorvel::writeHostResults(run, REAL(result));
    });
    UNPROTECT(1);
    if (!message.empty()) Rf_error("%s", message.text());
    return result;
}

// Inputs: a handle; `probabilities`, a double matrix of one row per data row
// and one column per state (row r: the starting distribution of the case
// whose first row is r; other rows are not read), or a vector of length 0 for
// the description's initial state; `weighsFirstVisit`, an integer flag: the
// first visit's recorded state weighs each start by its misclassification
// probability; `knownTrue`, a logical or integer vector of one flag per data
// row (the recorded state is the true one: no misclassification factor, and
// the path must be in that state), or of length 0; `censorRows` and
// `censorStates`, integer vectors of equal length, pairs (data row, state)
// counted from 1: a row with pairs records "one of these states" (its state
// in the model's vectors should be missing, -1) and weighs a path by the sum
// of the misclassification probabilities of the set, or 1 for a true state in
// the set without misclassification; `exactTimes`, a logical or integer
// vector of one flag per data row (the visit's time is exact: throughout the
// interval before it the state is the previous visit's recorded state, a
// move happening in the interval's last step only), or of length 0;
// `design`, a double matrix of one row per
// data row and p columns, and `positions`, an integer states x p matrix (0:
// none; k: the k-th starting parameter) when the probabilities are a
// multinomial logit eta_s = sum_j beta(s, j) design(row, j) whose gradient
// computeGradient should report after the model's own parameters (length 0
// both otherwise). Probabilities must be finite, non-negative and sum to 1 per
// row. The setting applies to every model setParams builds from then on (the
// engine's current model keeps its own): call setParams after it.
// Output: the handle. Nothing changes on failure.
SEXP setStarts(SEXP handle, SEXP probabilities, SEXP weighsFirstVisit, SEXP knownTrue,
               SEXP censorRows, SEXP censorStates, SEXP exactTimes, SEXP design, SEXP positions) {
    SEXP tag = qorvel::engineTag();
    ErrorMessage message;
    message.guard([&] {
        Engine& engine = qorvel::engineOf(handle, tag);
        const auto require = [](SEXP x, SEXPTYPE type, const char* name) {
            if (static_cast<SEXPTYPE>(TYPEOF(x)) != type)
                throw std::invalid_argument(std::string("setStarts: argument '") + name +
                                            "' has the wrong type");
        };
        require(probabilities, REALSXP, "probabilities");
        require(weighsFirstVisit, INTSXP, "weighsFirstVisit");
        require(censorRows, INTSXP, "censorRows");
        require(censorStates, INTSXP, "censorStates");
        require(design, REALSXP, "design");
        require(positions, INTSXP, "positions");
        if (XLENGTH(weighsFirstVisit) != 1)
            throw std::invalid_argument("setStarts: argument 'weighsFirstVisit' must be one value");
        const std::size_t rows = engine.manager->data().state().size();
        const unsigned n = engine.manager->model().nStates();
        // R's matrices are stored column after column; Starts takes rows.
        const auto byRows = [rows](const double* values, std::size_t columns) {
            std::vector<double> out(rows * columns);
            for (std::size_t r = 0; r < rows; ++r)
                for (std::size_t j = 0; j < columns; ++j)
                    out[r * columns + j] = values[j * rows + r];
            return out;
        };
        std::vector<double> start;
        if (XLENGTH(probabilities) > 0) {
            if (static_cast<std::size_t>(XLENGTH(probabilities)) != rows * n)
                throw std::invalid_argument("setStarts: argument 'probabilities' must have " +
                                            std::to_string(rows) + " x " + std::to_string(n) +
                                            " values");
            start = byRows(REAL(probabilities), n);
        }
        const auto readFlags = [](SEXP x, const char* name) {
            if (TYPEOF(x) != LGLSXP && TYPEOF(x) != INTSXP)
                throw std::invalid_argument(std::string("setStarts: argument '") + name +
                                            "' must be logical");
            std::vector<char> out(static_cast<std::size_t>(XLENGTH(x)));
            const int* flags = TYPEOF(x) == LGLSXP ? LOGICAL(x) : INTEGER(x);
            for (std::size_t r = 0; r < out.size(); ++r) {
                if (flags[r] == NA_INTEGER)
                    throw std::invalid_argument(std::string("setStarts: argument '") + name +
                                                "' is NA at row " + std::to_string(r + 1));
                out[r] = flags[r] != 0;
            }
            return out;
        };
        std::vector<char> known = readFlags(knownTrue, "knownTrue");
        std::vector<char> exact = readFlags(exactTimes, "exactTimes");
        if (XLENGTH(censorRows) != XLENGTH(censorStates))
            throw std::invalid_argument(
                "setStarts: arguments 'censorRows' and 'censorStates' differ in length");
        std::vector<int> censoredRows(static_cast<std::size_t>(XLENGTH(censorRows)));
        std::vector<int> censoredStates(censoredRows.size());
        for (std::size_t k = 0; k < censoredRows.size(); ++k) {
            censoredRows[k] = INTEGER(censorRows)[k] - 1;
            censoredStates[k] = INTEGER(censorStates)[k] - 1;
        }
        auto starts = std::make_shared<qorvel::Starts>(
            rows, n, std::move(start), INTEGER(weighsFirstVisit)[0] != 0, std::move(known),
            censoredRows, censoredStates);
        starts->setExactTimes(std::move(exact));
        starts->setData(&engine.manager->data());
        if (XLENGTH(positions) > 0) {
            const std::size_t columns = static_cast<std::size_t>(XLENGTH(positions)) / n;
            if (columns * n != static_cast<std::size_t>(XLENGTH(positions)) ||
                static_cast<std::size_t>(XLENGTH(design)) != rows * columns)
                throw std::invalid_argument(
                    "setStarts: arguments 'design' and 'positions' must have one column per "
                    "logit term (rows x p and states x p values)");
            std::vector<int> at(n * columns);
            for (unsigned s = 0; s < n; ++s)
                for (std::size_t j = 0; j < columns; ++j)
                    at[s * columns + j] = INTEGER(positions)[j * n + s] - 1;
            starts->setLogit(columns, byRows(REAL(design), columns), std::move(at));
        }
        engine.starts = std::move(starts);
    });
    if (!message.empty()) Rf_error("%s", message.text());
    return handle;
}

// Inputs: a handle and the evaluator setting the next runs take their
// routes from (qorvel::chooseRoute): one of the names "exhaustive" (every
// path enumerated; the default), "automatic" (matrix products for a model
// without path-dependent terms, the merged lattices kept from the
// selection's first run for one with them), "merged" (a walk over merged
// partial paths at every run, for comparisons), "markov" or "kept" (those
// routes named, for a model that can take them), or the integer codes 0
// (exhaustive), 1 (automatic) and 2 (merged).
// Output: the handle.
SEXP setEvaluator(SEXP handle, SEXP collapsed) {
    SEXP tag = qorvel::engineTag();
    ErrorMessage message;
    message.guard([&] {
        Engine& engine = qorvel::engineOf(handle, tag);
        const std::string expected =
            "setEvaluator: argument 'collapsed' must be an integer value (0, 1 or 2) or one of "
            "the names " +
            qorvel::routeSettingNames();
        qorvel::RouteSetting setting;
        if (TYPEOF(collapsed) == INTSXP && XLENGTH(collapsed) >= 1) {
            const int code = INTEGER(collapsed)[0];
            if (code < 0 || code > 2)
                throw std::invalid_argument(
                    "setEvaluator: argument 'collapsed' must be 0, 1 or 2; got " +
                    std::to_string(code));
            setting = qorvel::routeSetting(code);
        } else if (TYPEOF(collapsed) == STRSXP && XLENGTH(collapsed) == 1 &&
                   STRING_ELT(collapsed, 0) != NA_STRING) {
            const std::string name = R_CHAR(STRING_ELT(collapsed, 0));
            try {
                setting = qorvel::routeSetting(name);
            } catch (const std::invalid_argument&) {
                throw std::invalid_argument(expected + "; got \"" + name + "\"");
            }
        } else {
            throw std::invalid_argument(expected);
        }
        try {
            engine.manager->setRoutes(setting);
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(std::string("setEvaluator: ") + e.what());
        }
    });
    if (!message.empty()) Rf_error("%s", message.text());
    return handle;
}

// Inputs: a handle and a double: the memory in MB that one case's merged
// lattice may take in the next runs (4096 unless set); a case that would need
// more raises an error naming it. Output: the handle.
SEXP setMemoryLimit(SEXP handle, SEXP megabytes) {
    SEXP tag = qorvel::engineTag();
    ErrorMessage message;
    message.guard([&] {
        Engine& engine = qorvel::engineOf(handle, tag);
        if (TYPEOF(megabytes) != REALSXP || XLENGTH(megabytes) != 1 || !(REAL(megabytes)[0] > 0) ||
            !std::isfinite(REAL(megabytes)[0]))
            throw std::invalid_argument(
                "setMemoryLimit: argument 'megabytes' must be one positive finite number");
        engine.manager->setMemoryLimit(REAL(megabytes)[0] * 1048576.0);
    });
    if (!message.empty()) Rf_error("%s", message.text());
    return handle;
}

// Inputs: a handle and an integer flag closing. Non-zero: the lattice points
// between two observations carry the later observation's data row, so that
// every step of an interval reads the row that closes it (the host puts the
// transition covariates that hold over the interval there); zero, the
// default: they carry the earlier row. Output: the handle.
SEXP setClosingRows(SEXP handle, SEXP closing) {
    SEXP tag = qorvel::engineTag();
    ErrorMessage message;
    message.guard([&] {
        Engine& engine = qorvel::engineOf(handle, tag);
        engine.manager->setClosingRows(qorvel::flagArgument(closing, "setClosingRows", "closing"));
    });
    if (!message.empty()) Rf_error("%s", message.text());
    return handle;
}

// Inputs: a handle and an integer from 1 to 1024: the native threads the
// next likelihood, counting, gradient and analysis runs of the merged lattice
// and of the matrix products split the selected cases over (1 unless set).
// Results are bit-identical whatever the number; only the calling thread
// calls R. Output: the handle.
SEXP setThreads(SEXP handle, SEXP threads) {
    SEXP tag = qorvel::engineTag();
    ErrorMessage message;
    message.guard([&] {
        Engine& engine = qorvel::engineOf(handle, tag);
        if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 || INTEGER(threads)[0] < 1 ||
            INTEGER(threads)[0] > 1024)
            throw std::invalid_argument(
                "setThreads: argument 'threads' must be one integer from 1 to 1024");
        engine.manager->setThreads(static_cast<unsigned>(INTEGER(threads)[0]));
    });
    if (!message.empty()) Rf_error("%s", message.text());
    return handle;
}

// Input: a handle. Selects every case for the next runs. Output: the handle.
SEXP selectAll(SEXP handle) {
    SEXP tag = qorvel::engineTag();
    ErrorMessage message;
    message.guard([&] {
        qorvel::Manager& manager = *qorvel::engineOf(handle, tag).manager;
        manager.selectCases(std::make_unique<qorvel::DataIterator>(&manager.data()));
    });
    if (!message.empty()) Rf_error("%s", message.text());
    return handle;
}

// Inputs: a handle and an integer vector of case identifiers, in the order
// their cases stand in the data (checked only when a run reaches them).
// Output: the handle.
SEXP selectSubset(SEXP handle, SEXP ids) {
    SEXP tag = qorvel::engineTag();
    ErrorMessage message;
    message.guard([&] {
        qorvel::Manager& manager = *qorvel::engineOf(handle, tag).manager;
        if (TYPEOF(ids) != INTSXP)
            throw std::invalid_argument(std::string("selectSubset: argument 'ids' must be an "
                                                    "integer vector; got ") +
                                        Rf_type2char(TYPEOF(ids)));
        const std::size_t n = static_cast<std::size_t>(XLENGTH(ids));
        auto subset = std::make_unique<qorvel::Array1D<int>>(n);
        std::copy(INTEGER(ids), INTEGER(ids) + n, std::begin(*subset));
        manager.selectCases(
            std::make_unique<qorvel::SubsetDataIterator>(&manager.data(), std::move(subset)));
    });
    if (!message.empty()) Rf_error("%s", message.text());
    return handle;
}

// Input: a handle. Draws one path and one observation per observation time
// for every selected case from R's random stream.
// Output: list(state = integer (from 1; 0 where the real state is missing),
// time = lattice time, row = data row from 1). A failed simulation leaves the
// engine usable.
SEXP simulate(SEXP handle) {
    SEXP tag = qorvel::engineTag();
    GetRNGstate();
    ErrorMessage message;
    Engine* engine = nullptr;
    message.guard([&] {
        engine = &qorvel::engineOf(handle, tag);
        engine->simulation.clear();
        engine->simulation = std::move(*engine->manager->simulate());
    });
    if (!message.empty()) {
        PutRNGstate();
        Rf_error("%s", message.text());
    }
    SEXP result = qorvel::simulationList(*engine, {});
    engine->simulation = {};
    PutRNGstate();
    UNPROTECT(1);
    return result;
}

namespace {

// The gradient run of computeGradient, with each case's gradient kept (and
// returned as the list's third element) when `byCase`.
SEXP gradientRun(SEXP handle, bool byCase) {
    SEXP tag = qorvel::engineTag();
    ErrorMessage message;
    Engine* engine = nullptr;
    qorvel::RunResults results;
    message.guard([&] {
        engine = &qorvel::engineOf(handle, tag);
        engine->gradientRuns += 1;
        qorvel::Manager& manager = *engine->manager;
        struct Restore {
            qorvel::Manager& manager;
            ~Restore() { manager.setKeepsCaseGradients(false); }
        } restore{manager};
        manager.setKeepsCaseGradients(byCase);
        results = qorvel::keepingEngine(*engine, [&] { return manager.gradient(engine->doubles); });
        if (byCase) engine->logProbabilities = manager.caseGradients().cases();
    });
    if (!message.empty()) Rf_error("%s", message.text());
    SEXP list = PROTECT(qorvel::gradientList(results, engine->doubles, byCase));
    if (byCase) {
        const unsigned p = static_cast<unsigned>(engine->doubles.size());
        const R_xlen_t cases =
            p == 0 ? 0 : static_cast<R_xlen_t>(engine->logProbabilities.size() / p);
        SET_VECTOR_ELT(list, 2, qorvel::rowMajorMatrix(engine->logProbabilities, cases, p));
    }
    qorvel::clearOutputs(*engine);
    UNPROTECT(1);
    return list;
}

}  // namespace

// Inputs: a handle. Runs the likelihood of the selected cases and its
// gradient on the route qorvel::chooseRoute gives a gradient under the
// evaluator setting: under "exhaustive", as under "automatic" (matrix
// products without path-dependent terms, kept lattices with them).
// Output: list(results = the 6 results of compute, -2 log-likelihood first;
// gradient = d log-likelihood / d parameter for every position of the full
// parameter vector, fixed positions included). A failed run raises the error
// compute would raise and leaves the engine usable.
SEXP computeGradient(SEXP handle) { return gradientRun(handle, false); }

// Input: a handle. The run of computeGradient, keeping each case's gradient.
// Output: list(results, gradient) as computeGradient gives them, and cases =
// a cases x parameters matrix, one row per selected case in case order, of
// d log-likelihood of the case / d parameter for every position of the full
// parameter vector (the rows sum to `gradient`, case by case in this order).
// A failed run raises the error compute would raise and leaves the engine
// usable.
SEXP computeCaseGradients(SEXP handle) { return gradientRun(handle, true); }

// Inputs: a handle and an integer flag everyPoint (non-zero: every lattice
// point, zero: the observations only).
// Output: list(subject, time, row = data row from 1 (for a point between
// observations, the latest observation's), observation = whether the point
// is an observation, probabilities = points x states matrix of P(true state
// | all of the case's observations)), points in case order, then time order.
// A failed run raises the likelihood's error and leaves the engine usable.
SEXP posteriorStates(SEXP handle, SEXP everyPoint) {
    SEXP tag = qorvel::engineTag();
    ErrorMessage message;
    Engine* engine = nullptr;
    unsigned n = 0;
    message.guard([&] {
        engine = &qorvel::engineOf(handle, tag);
        const bool every = qorvel::flagArgument(everyPoint, "posteriorStates", "everyPoint");
        n = engine->manager->model().nStates();
        qorvel::PosteriorStates posterior(n, every);
        qorvel::runAnalysis(*engine, posterior);
        engine->points = posterior.points();
        engine->doubles = posterior.probabilities();
    });
    if (!message.empty()) Rf_error("%s", message.text());
    SEXP list = qorvel::pointList(*engine, {"probabilities"});
    const R_xlen_t m = static_cast<R_xlen_t>(engine->points.size());
    SET_VECTOR_ELT(list, 4, qorvel::rowMajorMatrix(engine->doubles, m, n));
    qorvel::clearOutputs(*engine);
    UNPROTECT(1);
    return list;
}

// Inputs: a handle, an integer flag everyPoint, as for posteriorStates, and
// an integer flag atObservations: non-zero for the most likely sequence of
// true states at the observations with the paths between them summed (at
// the observations only, whatever everyPoint says), zero for the most
// likely lattice path.
// Output: list(subject, time, row, observation, state = the most likely true
// state from 1, cases = list(subject, logProbability = log of the joint
// probability of the case's most likely path, or sequence, and its
// observations)).
// A failed run raises the likelihood's error and leaves the engine usable.
SEXP mostLikelyPaths(SEXP handle, SEXP everyPoint, SEXP atObservations) {
    SEXP tag = qorvel::engineTag();
    ErrorMessage message;
    Engine* engine = nullptr;
    message.guard([&] {
        engine = &qorvel::engineOf(handle, tag);
        const bool every = qorvel::flagArgument(everyPoint, "mostLikelyPaths", "everyPoint");
        const bool sequence =
            qorvel::flagArgument(atObservations, "mostLikelyPaths", "atObservations");
        qorvel::MostLikelyPath decoded(every, sequence
                                                  ? qorvel::MostLikelyPath::Decoding::Observations
                                                  : qorvel::MostLikelyPath::Decoding::Lattice);
        qorvel::runAnalysis(*engine, decoded);
        engine->points = decoded.points();
        engine->states = decoded.states();
        engine->subjects = decoded.subjects();
        engine->logProbabilities = decoded.logProbabilities();
    });
    if (!message.empty()) Rf_error("%s", message.text());
    SEXP list = qorvel::pointList(*engine, {"state", "cases"});
    SET_VECTOR_ELT(list, 4, qorvel::statesFromOne(engine->states));
    const R_xlen_t c = static_cast<R_xlen_t>(engine->subjects.size());
    SEXP cases = Rf_allocVector(VECSXP, 2);
    SET_VECTOR_ELT(list, 5, cases);
    SEXP caseNames = Rf_allocVector(STRSXP, 2);
    Rf_setAttrib(cases, R_NamesSymbol, caseNames);
    SET_STRING_ELT(caseNames, 0, Rf_mkChar("subject"));
    SET_STRING_ELT(caseNames, 1, Rf_mkChar("logProbability"));
    SEXP subject = Rf_allocVector(INTSXP, c);
    SET_VECTOR_ELT(cases, 0, subject);
    SEXP logProbability = Rf_allocVector(REALSXP, c);
    SET_VECTOR_ELT(cases, 1, logProbability);
    std::copy(engine->subjects.begin(), engine->subjects.end(), INTEGER(subject));
    std::copy(engine->logProbabilities.begin(), engine->logProbabilities.end(),
              REAL(logProbability));
    qorvel::clearOutputs(*engine);
    UNPROTECT(1);
    return list;
}

// Input: a handle. Runs the likelihood of the selected cases with the merged
// lattice and measures it.
// Output: 3 doubles: merged nodes over all cases, merged nodes of the largest
// case, and about how many bytes one merged node takes while it is analysed.
// A failed run raises the likelihood's error and leaves the engine usable.
SEXP latticeSize(SEXP handle) {
    SEXP tag = qorvel::engineTag();
    ErrorMessage message;
    double sizes[3] = {};
    message.guard([&] {
        Engine& engine = qorvel::engineOf(handle, tag);
        qorvel::LatticeSize size;
        qorvel::runAnalysis(engine, size);
        const qorvel::Model& model = engine.manager->model();
        sizes[0] = size.nodes();
        sizes[1] = size.peak();
        sizes[2] = static_cast<double>(
            qorvel::MergedLattice::bytesPerNode(model.nStates(), model.nHistoryComputers()));
    });
    if (!message.empty()) Rf_error("%s", message.text());
    SEXP result = PROTECT(Rf_allocVector(REALSXP, 3));
    std::copy(sizes, sizes + 3, REAL(result));
    UNPROTECT(1);
    return result;
}

// Inputs: a handle; startState (integer, from 1); startTime (a lattice time);
// covariates (double, one value per transition covariate of the engine's
// data, as a data row holds them); times (double lattice times, none before
// startTime, in any order).
// Output: a length(times) x states matrix: row j holds P(true state at
// times[j]) for a path that starts in startState at startTime with the
// history values of a path's start, without observations. The selected cases
// are not read; bad arguments raise an error and leave the engine as it was.
SEXP occupation(SEXP handle, SEXP startState, SEXP startTime, SEXP covariates, SEXP times) {
    SEXP tag = qorvel::engineTag();
    ErrorMessage message;
    Engine* engine = nullptr;
    unsigned n = 0;
    message.guard([&] {
        engine = &qorvel::engineOf(handle, tag);
        if (TYPEOF(startState) != INTSXP || XLENGTH(startState) != 1 ||
            INTEGER(startState)[0] == NA_INTEGER)
            throw std::invalid_argument("occupation: argument 'startState' must be one integer");
        if (TYPEOF(startTime) != REALSXP || XLENGTH(startTime) != 1)
            throw std::invalid_argument("occupation: argument 'startTime' must be one double");
        if (TYPEOF(covariates) != REALSXP)
            throw std::invalid_argument(
                "occupation: argument 'covariates' must be a double vector");
        if (TYPEOF(times) != REALSXP)
            throw std::invalid_argument("occupation: argument 'times' must be a double vector");
        n = engine->manager->model().nStates();
        const unsigned state =
            qorvel::startStateIndex(INTEGER(startState)[0], n, "occupation: the start state ");
        const std::vector<double> x(REAL(covariates), REAL(covariates) + XLENGTH(covariates));
        const std::vector<double> at(REAL(times), REAL(times) + XLENGTH(times));
        engine->doubles = engine->manager->occupation(state, REAL(startTime)[0], x, at);
    });
    if (!message.empty()) Rf_error("%s", message.text());
    SEXP result = PROTECT(qorvel::rowMajorMatrix(engine->doubles, XLENGTH(times), n));
    qorvel::clearOutputs(*engine);
    UNPROTECT(1);
    return result;
}

// Inputs: a handle; startStates (integer, from 1) and startTimes (double),
// one per request; covariates and times, lists of one double vector per
// request, as occupation takes them. The requests are split over the
// engine's threads (setThreads).
// Output: a list of one matrix per request, as occupation gives it. The
// first bad request's error is raised; the engine stays as it was.
SEXP occupations(SEXP handle, SEXP startStates, SEXP startTimes, SEXP covariates, SEXP times) {
    SEXP tag = qorvel::engineTag();
    ErrorMessage message;
    Engine* engine = nullptr;
    unsigned n = 0;
    message.guard([&] {
        engine = &qorvel::engineOf(handle, tag);
        const R_xlen_t k = XLENGTH(startStates);
        if (TYPEOF(startStates) != INTSXP || TYPEOF(startTimes) != REALSXP ||
            TYPEOF(covariates) != VECSXP || TYPEOF(times) != VECSXP || XLENGTH(startTimes) != k ||
            XLENGTH(covariates) != k || XLENGTH(times) != k)
            throw std::invalid_argument(
                "occupations: 'startStates' (integer), 'startTimes' (double), 'covariates' and "
                "'times' (lists of double vectors) must have one element per request");
        n = engine->manager->model().nStates();
        std::vector<qorvel::OccupationRequest> requests(static_cast<std::size_t>(k));
        for (R_xlen_t j = 0; j < k; ++j) {
            const int state = INTEGER(startStates)[j];
            SEXP x = VECTOR_ELT(covariates, j), at = VECTOR_ELT(times, j);
            if (TYPEOF(x) != REALSXP || TYPEOF(at) != REALSXP)
                throw std::invalid_argument("occupations: request " + std::to_string(j + 1) +
                                            " has covariates or times that are not doubles");
            const unsigned index = qorvel::startStateIndex(
                state, n, "occupations: request " + std::to_string(j + 1) + ": the start state ");
            auto& r = requests[static_cast<std::size_t>(j)];
            r.startState = index;
            r.startTime = REAL(startTimes)[j];
            r.covariates.assign(REAL(x), REAL(x) + XLENGTH(x));
            r.times.assign(REAL(at), REAL(at) + XLENGTH(at));
        }
        engine->occupied = engine->manager->occupations(requests);
    });
    if (!message.empty()) Rf_error("%s", message.text());
    const R_xlen_t k = static_cast<R_xlen_t>(engine->occupied.size());
    SEXP result = PROTECT(Rf_allocVector(VECSXP, k));
    for (R_xlen_t j = 0; j < k; ++j)
        SET_VECTOR_ELT(result, j,
                       qorvel::rowMajorMatrix(engine->occupied[static_cast<std::size_t>(j)],
                                              XLENGTH(VECTOR_ELT(times, j)), n));
    qorvel::clearOutputs(*engine);
    UNPROTECT(1);
    return result;
}

// Inputs: a handle and an integer flag walk. Runs over the selected cases
// once: with walk zero a count of the work (as compute(handle, 0) gives it),
// otherwise a likelihood run over the merged lattice that measures each case.
// Output: list(cases = a cases x 6 matrix, one row per selected case in
// selection order, columns log-likelihood (0 when counting), complete paths,
// evaluated nodes, rejected candidates, path nodes, merged nodes (0 when
// counting); bytesPerNode = about how many bytes one merged node takes). A
// failed run raises its error and leaves the engine usable.
SEXP caseResults(SEXP handle, SEXP walk) {
    SEXP tag = qorvel::engineTag();
    ErrorMessage message;
    Engine* engine = nullptr;
    double bytesPerNode = 0.0;
    message.guard([&] {
        engine = &qorvel::engineOf(handle, tag);
        const bool walks = qorvel::flagArgument(walk, "caseResults", "walk");
        qorvel::Manager& manager = *engine->manager;
        // The enumeration keeps no results case by case; every other route
        // counts as it does.
        const qorvel::RouteSetting routes = manager.routes();
        const bool enumerates = routes == qorvel::RouteSetting::exhaustive;
        try {
            if (walks) {
                qorvel::LatticeSize size;
                manager.analyse(size);
            } else {
                if (enumerates) manager.setRoutes(qorvel::RouteSetting::automatic);
                manager.count();
                if (enumerates) manager.setRoutes(routes);
            }
        } catch (...) {
            if (enumerates) manager.setRoutes(routes);
            manager.discardRunState();
            throw;
        }
        engine->doubles.clear();
        for (const qorvel::CaseResults::Case& c : manager.caseResults().cases())
            engine->doubles.insert(engine->doubles.end(),
                                   {c.logLikelihood, c.goodPaths, c.goodNodes, c.badNodes,
                                    c.pathNodes, walks ? c.work : 0.0});
        const qorvel::Model& model = manager.model();
        bytesPerNode = static_cast<double>(
            qorvel::MergedLattice::bytesPerNode(model.nStates(), model.nHistoryComputers()));
    });
    if (!message.empty()) Rf_error("%s", message.text());
    SEXP list = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("cases"));
    SET_STRING_ELT(names, 1, Rf_mkChar("bytesPerNode"));
    Rf_setAttrib(list, R_NamesSymbol, names);
    const R_xlen_t m = static_cast<R_xlen_t>(engine->doubles.size() / 6);
    SET_VECTOR_ELT(list, 0, qorvel::rowMajorMatrix(engine->doubles, m, 6));
    SET_VECTOR_ELT(list, 1, Rf_ScalarReal(bytesPerNode));
    qorvel::clearOutputs(*engine);
    UNPROTECT(2);
    return list;
}

// Input: a handle. Output: 2 doubles: the likelihood runs compute was asked
// for (failed ones included) and the runs of computeGradient, since the
// handle was made.
SEXP runCounts(SEXP handle) {
    SEXP tag = qorvel::engineTag();
    ErrorMessage message;
    double counts[2] = {};
    message.guard([&] {
        const Engine& engine = qorvel::engineOf(handle, tag);
        counts[0] = engine.likelihoodRuns;
        counts[1] = engine.gradientRuns;
    });
    if (!message.empty()) Rf_error("%s", message.text());
    SEXP result = PROTECT(Rf_allocVector(REALSXP, 2));
    std::copy(counts, counts + 2, REAL(result));
    UNPROTECT(1);
    return result;
}

// Input: a handle. Output: 1 double: the bytes of the merged lattices the
// engine (with its threads' shares) keeps for its case selection (0 while it
// keeps none).
SEXP keptLatticeBytes(SEXP handle) {
    SEXP tag = qorvel::engineTag();
    ErrorMessage message;
    double bytes = 0.0;
    message.guard([&] { bytes = qorvel::engineOf(handle, tag).manager->keptLatticeBytes(); });
    if (!message.empty()) Rf_error("%s", message.text());
    return Rf_ScalarReal(bytes);
}

// Inputs: a handle and `lattices`, one integer. Unless `lattices` is 0,
// frees the engine's kept merged lattices, the merged walker's buffers and
// the last analysis's outputs (Manager::releaseMemory); the model,
// parameters, selection and settings stay, and the next run that needs a
// kept lattice builds it again with the same results. Either way the freed
// memory of the threads' heaps goes back to the system. Calling it again,
// or on an engine that keeps nothing, does nothing more. Output: the handle.
SEXP releaseKept(SEXP handle, SEXP lattices) {
    SEXP tag = qorvel::engineTag();
    ErrorMessage message;
    message.guard([&] {
        Engine& engine = qorvel::engineOf(handle, tag);
        if (qorvel::flagArgument(lattices, "releaseKept", "lattices")) {
            engine.manager->releaseMemory();
            qorvel::clearOutputs(engine);
            engine.simulation = {};
        }
#if defined(__GLIBC__)
        // Runs on threads allocate from the threads' own arenas, which keep
        // freed pages resident until trimmed.
        malloc_trim(0);
#endif
    });
    if (!message.empty()) Rf_error("%s", message.text());
    return handle;
}

// Output: the case identifier of the subject the last failed entry failed
// for, or NA when it failed otherwise or the last entry succeeded: the host's
// errors carry the case as a value, not only in their text.
SEXP lastFailedCase() { return Rf_ScalarInteger(ErrorMessage::lastFailedCase()); }

// Output: the number of engines alive in this session (a diagnostic).
SEXP liveEngines() { return Rf_ScalarInteger(Engine::live); }

// Input: a handle. The simulation of simulate, with the true paths recorded.
// Output: list(state, time, row: the observations, as simulate gives them;
// paths = list(subject, time, row (from 1), observation, state = the true
// state from 1) with one element per lattice point of each case's path, in
// case order, then time order). A failed simulation leaves the engine usable.
SEXP simulatePaths(SEXP handle) {
    SEXP tag = qorvel::engineTag();
    GetRNGstate();
    ErrorMessage message;
    Engine* engine = nullptr;
    message.guard([&] {
        engine = &qorvel::engineOf(handle, tag);
        qorvel::clearOutputs(*engine);
        std::vector<qorvel::RandomPathGenerator::TrueState> path;
        engine->simulation = std::move(*engine->manager->simulate(&path));
        for (const auto& point : path) {
            engine->points.push_back(point.point);
            engine->states.push_back(point.state);
        }
    });
    if (!message.empty()) {
        PutRNGstate();
        Rf_error("%s", message.text());
    }
    SEXP result = qorvel::simulationList(*engine, {"paths"});
    SEXP paths = qorvel::pointList(*engine, {"state"});
    SET_VECTOR_ELT(result, 3, paths);
    SET_VECTOR_ELT(paths, 4, qorvel::statesFromOne(engine->states));
    engine->simulation = {};
    qorvel::clearOutputs(*engine);
    PutRNGstate();
    UNPROTECT(2);
    return result;
}

}  // extern "C"
