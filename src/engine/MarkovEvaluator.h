#ifndef QORVEL_ENGINE_MARKOVEVALUATOR_H
#define QORVEL_ENGINE_MARKOVEVALUATOR_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "context/Environment.h"
#include "core/Node.h"
#include "core/TimePoint.h"
#include "engine/CaseResults.h"
#include "engine/LatticeCensus.h"
#include "model/Model.h"

namespace qorvel {

// The likelihood run, and its gradient, for models without history computers,
// by products of transition matrices instead of a walk over the lattice.
// Without history values the step into a lattice point depends only on the
// state left and the point's data row, and every point between two
// observations carries the earlier observation's row a, the later observation
// its own row b: over a gap of g lattice steps the chain moves by
// P(a)^(g-1) P(b). With closing rows (FixedTimeStepsGenerator) the points
// between carry b too, and the gap is P(b)^g. Each power is computed once per run for all gaps
// whose rows have bitwise equal covariate vectors, by repeated squaring, with its derivatives by
// the product rule; the forward recursion then visits the observations only, rescaled by powers of
// two against underflow.
//
// A LatticeCensus of the same cases gives the counts and the lattice: states
// off the lattice at an observation, or at the point before it (an absorbing
// state that exact absorbing data let be entered only at the observation),
// are dropped there. The results are the collapsed evaluator's up to
// rounding, and so are its errors, for the same case: a case without a
// complete path, and a lattice state at an observation whose
// misclassification probability is 0 by the model's structure.
class MarkovEvaluator {
public:
    // The model must have no history computers.
    MarkovEvaluator(Environment* env, const Model* model);
    MarkovEvaluator(const MarkovEvaluator&) = delete;
    MarkovEvaluator& operator=(const MarkovEvaluator&) = delete;
    // The Environment's current node may be this evaluator's probe.
    ~MarkovEvaluator() { myEnvironment->setCurrentNode(nullptr); }

    // Evaluates `model` (same states, no history computers) from now on; the
    // matrices of the previous one are dropped.
    void setModel(const Model* model);
    // Drops every kept matrix (they are also dropped when they fill the cache).
    void clearCache();
    // At most `slots` matrices (at least 128) per specification from now on;
    // 0 for as many as fit in 32 MB. The kept ones are dropped.
    void setCacheSlots(std::size_t slots);
    // Whether the points between two observations carry the later row, as
    // the time-step generator of the cases gives them (false by default).
    void setClosingRows(bool closing);

    // One likelihood run over the census' cases, which must be the cases
    // the Environment's data iterator selects: the run's results into
    // `results`. With `withGradient`, gradient() then holds d log L / d
    // parameter for every position of the parameter vector.
    void run(const LatticeCensus& census, RunResults& results, bool withGradient);
    const std::vector<double>& gradient() const { return myGradients.total(); }
    // Whether gradient runs keep every case's gradient (for caseGradients).
    void setKeepsCaseGradients(bool keeps) { myKeepsCaseGradients = keeps; }
    // The last run's results and gradients case by case.
    const CaseResults& caseResults() const { return myResults; }
    const CaseGradients& caseGradients() const { return myGradients; }

private:
    // What a kept matrix is: the power `power` of the one-step matrix of the
    // rows with key `row`, with the columns outside restriction `inside` of the
    // census set to 0 (none when negative).
    struct Key {
        int row, power, inside;
        bool operator==(const Key& other) const {
            return row == other.row && power == other.power && inside == other.inside;
        }
    };

    // Matrices of one specification, with their derivatives when the cache
    // holds them: a fixed number of slots in storage reserved once, found by
    // open addressing.
    class MatrixCache {
    public:
        // Reserves everything for n x n matrices and q parameters, at most
        // `slots` of them (0: as many as fit the budget).
        void configure(unsigned n, std::size_t q, std::size_t slots);
        void clear(bool withDerivatives);
        bool hasDerivatives() const { return myWithDerivatives; }
        // Empties the cache unless `slots` more fit; returns whether it did.
        bool makeRoom(std::size_t slots);
        // The slot of `key`, or -1.
        std::int64_t find(const Key& key) const;
        // A new slot for `key`, which must not be there; its matrix is exact
        // until marked otherwise.
        std::size_t add(const Key& key);
        double* matrix(std::size_t slot) { return &myStorage[slot * mySlotSize]; }
        // (i, k, p) at (i * n + k) * q + p: d M(i, k) / d(parameter p).
        double* derivatives(std::size_t slot) { return matrix(slot) + myMatrixSize; }
        bool isExact(std::size_t slot) const { return myExact[slot] != 0; }
        void setInexact(std::size_t slot) { myExact[slot] = 0; }

    private:
        // Enters `slot` into the table.
        void place(std::size_t slot);

        std::size_t myMatrixSize = 0, myQ = 0, mySlotSize = 0;
        std::size_t myCapacity = 0;  // slots
        std::size_t myRequested = 0;
        bool myWithDerivatives = false;
        std::vector<double> myStorage;
        std::vector<char> myExact;
        std::vector<Key> myKeys;            // per slot
        std::vector<std::int64_t> myTable;  // slot of each table position, -1 when free
        std::vector<std::size_t> myUsed;    // the table positions in use
        std::size_t myMask = 0;
    };

    // Per data row, the index of its distinct covariate vector among those
    // `specification` reads; `rows` gets one data row per index.
    void assignKeys(const AbstractSpecification& specification, std::vector<int>& keys,
                    std::vector<unsigned long long>& rows) const;
    // Makes the Environment's current node stand at data row `row`.
    void standAt(unsigned long long row);
    // The slot of `key` in `cache`, computing what is missing; `inside` is
    // the restriction's flags (null for none).
    std::size_t power(const AbstractSpecification& specification, MatrixCache& cache,
                      const Key& key, const std::vector<unsigned long long>& rows,
                      const char* inside);
    // The forward vector at case c's first visit, for a model with Starts.
    void startAlpha(const LatticeCensus::Case& c, double* alpha, double* dAlpha);
    // Multiplies alpha[j] by P(the record of `row` | j) from the error matrix in `slot`.
    void weighRecord(std::size_t slot, unsigned long long row, int record, const char* onLattice,
                     int subject, double* alpha, double* dAlpha);
    // Runs one case; returns its log-likelihood and adds its gradient.
    double runCase(const LatticeCensus& census, const LatticeCensus::Case& c);
    // to = from x M (row vectors of n), with derivatives when myWithGradient.
    void advance(const double* from, const double* dFrom, MatrixCache& cache, std::size_t slot,
                 double* to, double* dTo);
    // The chain over key.power steps of its one-step matrix, rescaled at
    // every step; for powers whose entries underflow.
    void advanceStepwise(Key key, const char* inside, double* alpha, double* dAlpha,
                         std::int64_t& exponent);
    // Rescales alpha (and dAlpha) by a power of two into [1/2, 1) when it
    // sums to less than `below`, adding the power to `exponent`.
    void rescale(double* alpha, double* dAlpha, std::int64_t& exponent, double below);

    Environment* myEnvironment;
    const Model* myModel;
    unsigned myNStates;
    std::size_t myNParameters = 0;
    std::size_t myCacheSlots = 0;
    bool myWithGradient = false;
    bool myErrorsCanBeImpossible = false;  // a compatible cell with a structural zero

    std::vector<int> myTransitionKeys, myErrorKeys;                 // per data row
    std::vector<unsigned long long> myTransitionRows, myErrorRows;  // per key
    bool myKeysAreSet = false;
    bool myReads[5] = {};  // the covariates read when the keys were set (see setModel)

    MatrixCache myTransitions, myErrors;
    // Per gap of the census last run: the slots of its power inside, of its
    // step into the observation and of its error matrix, valid while the
    // gap's generation is myGeneration, which grows whenever a cache empties.
    std::uint64_t myGapCensus = 0;
    std::vector<std::uint32_t> myGapSlots;
    std::vector<std::uint64_t> myGapGeneration;
    std::uint64_t myGeneration = 1;
    TimePoint myPoint{0.0, true, 0};
    Node myProbe;

    std::vector<double> myAlpha, myBeta, myDAlpha, myDBeta;
    std::vector<char> myStartFlags;        // the states a case's paths may start in
    std::vector<unsigned> mySingleRecord;  // a recorded state as a set of one
    CaseResults myResults;
    CaseGradients myGradients;
    bool myKeepsCaseGradients = false;
    bool myIsClosingRows = false;
};

}  // namespace qorvel

#endif
