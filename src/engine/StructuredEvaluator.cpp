#include "engine/StructuredEvaluator.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <type_traits>

#include "context/Interrupted.h"
#include "core/ScaledNumber.h"
#include "data/Data.h"
#include "model/DataModelInconsistency.h"
#include "model/Starts.h"

namespace qorvel {
namespace {

// Grows `v` to at least `size` entries; never shrinks, so that warm runs
// allocate nothing.
template <class T>
void reserveEntries(std::vector<T>& v, std::size_t size) {
    if (v.size() < size) v.resize(size);
}

}  // namespace

void StructuredEvaluator::releaseScratch() {
    releaseStorage(myRows);
    releaseStorage(myJacobians);
    releaseStorage(myKeyErrors);
    releaseStorage(myLevelErrors);
    releaseStorage(myAlpha);
    releaseStorage(myAlphaExponents);
    releaseStorage(myLevelMoves);
    releaseStorage(myLevelRows);
    releaseStorage(myMoveWeights);
    releaseStorage(myRowWeights);
    releaseStorage(myKeyErrorWeights);
    releaseStorage(myLevelErrorWeights);
    releaseStorage(myWalkedGradients);
    myBackward = BackwardPass();
}

double StructuredEvaluator::jacobianBytes(const Model& model) const {
    // Logit rows take their derivatives per key, from the rows themselves.
    if (!myStructure || model.transitionRows()) return 0.0;
    return static_cast<double>(myStructure->nShared()) * myStructure->nStates() *
           static_cast<double>(model.nParameters()) * sizeof(double);
}

double StructuredEvaluator::scratchBytes() const {
    return heldBytesOf(myRows) + heldBytesOf(myJacobians) + heldBytesOf(myKeyErrors) +
           heldBytesOf(myLevelErrors) + heldBytesOf(myAlpha) + heldBytesOf(myAlphaExponents) +
           myBackward.heldBytes() + heldBytesOf(myLevelMoves) + heldBytesOf(myLevelRows) +
           heldBytesOf(myMoveWeights) + heldBytesOf(myRowWeights) + heldBytesOf(myKeyErrorWeights) +
           heldBytesOf(myLevelErrorWeights) + heldBytesOf(myWalked) +
           heldBytesOf(myWalkedResults.cases()) + heldBytesOf(myWalkedGradients) +
           heldBytesOf(myResults.cases()) + heldBytesOf(myGradients.cases());
}

bool StructuredEvaluator::hasStructure(double memoryLimit) {
    // One with walked cases stays under the limit it was made for (its case
    // records aside); under another it is made again, to keep more or less.
    if (myStructure && (myStructure->hasWalkedCases() ? memoryLimit != myStructure->builtLimit()
                                                      : myStructure->bytes() > memoryLimit))
        myStructure.reset();
    return myStructure != nullptr;
}

void StructuredEvaluator::build(const Model& model, CollapsedEvaluator& walk,
                                const std::function<void()>& run, double memoryLimit,
                                MemoryBudget* budget, RunResults& results) {
    myStructure.reset();
    myTooLargeAt = 0.0;
    ++myBuilds;
    auto census = std::make_unique<LatticeCensus>(model.nStates());
    LatticeStructure::Builder builder(model.nStates(), model.nHistoryComputers(), memoryLimit,
                                      myNarrowLimit);
    builder.setMemoryBudget(budget);
    // Detached on every way out: both are this function's.
    struct Detach {
        CollapsedEvaluator& walk;
        ~Detach() {
            walk.setCensus(nullptr);
            walk.setAnalysis(nullptr);
        }
    };
    RunResults walked;
    {
        Detach detach{walk};
        walk.setCensus(census.get());
        walk.setAnalysis(&builder);
        try {
            run();
            walk.getResults(walked);
            census->finish();
        } catch (const Interrupted&) {
            throw;
        } catch (...) {
            census->fail(std::current_exception());
        }
    }
    const LatticeCensus* counted = census.get();
    if (census->isComplete()) {
        if (!builder.isWorthKeeping()) {
            myTooLargeAt = memoryLimit;
        } else {
            myStructure = builder.finish(std::move(census));
            counted = &myStructure->census();
        }
    }
    // The first case without a complete path, or the run's failure, as the
    // walk without a census would have raised it.
    counted->count(results);
    results.logLikelihood = walked.logLikelihood;
}

bool StructuredEvaluator::sameHistory(const Model& a, const Model& b) {
    if (a.nHistoryComputers() != b.nHistoryComputers()) return false;
    for (std::size_t k = 0; k < a.nHistoryComputers(); ++k) {
        const HistoryComputer& x = *(*a.historyComputers())[k];
        const HistoryComputer& y = *(*b.historyComputers())[k];
        if (x.name() != y.name() || x.index() != y.index()) return false;
        const auto* px = dynamic_cast<const PrimitiveHistoryComputer*>(&x);
        const auto* py = dynamic_cast<const PrimitiveHistoryComputer*>(&y);
        if ((px == nullptr) != (py == nullptr)) return false;
        if (px && !(px->initialValue() == py->initialValue())) return false;
    }
    return true;
}

bool StructuredEvaluator::run(const Model& model, RunResults& results,
                              std::vector<double>* gradient, const WalkCases& walk) {
    const LatticeStructure& s = *myStructure;
    const unsigned n = myNStates = s.nStates();
    myModel = &model;
    myNParameters = model.nParameters();
    myWithGradient = gradient != nullptr;
    const AbstractSpecification* errors = model.misclassification();
    myErrorsReadPath = errors && errors->readsPathValues();
    const std::size_t nh = s.nHistoryValues();
    if (myFrom.historyValues().size() != nh) {
        myFrom = Node(StatePoint(0, 0.0), nullptr, nh);
        myProbe = Node(StatePoint(0, 0.0), nullptr, nh);
    }
    const std::size_t keys = s.maxKeys(), levels = s.maxLevels();
    const std::size_t shared = s.nShared();
    reserveEntries(myRows, shared * n);
    reserveEntries(myLevelErrors, levels * n);
    reserveEntries(myAlpha, s.maxNodes());
    reserveEntries(myAlphaExponents, levels);
    reserveEntries(myLevelMoves, levels);
    reserveEntries(myLevelLongs, levels);
    reserveEntries(myLevelRows, levels);
    if (myErrorsReadPath) reserveEntries(myKeyErrors, keys * n);
    const std::vector<LatticeStructure::Case>& cases = s.cases();
    const std::size_t q = myNParameters;
    if (myWithGradient) {
        reserveEntries(myMoveWeights, s.maxMoves());
        reserveEntries(myRowWeights, keys * n);
        reserveEntries(myLevelErrorWeights, levels * n);
        if (myErrorsReadPath) reserveEntries(myKeyErrorWeights, keys * n);
        myErrorWeights.assign(n, 0.0);
        myCaseGradient.resize(q);
        myUsesJacobians =
            !model.transitionRows() && static_cast<double>(shared) * n * q * sizeof(double) <=
                                           std::min(kJacobianBytes, myJacobianLimit);
        if (myUsesJacobians)
            reserveEntries(myJacobians, shared * n * q);
        else
            releaseStorage(myJacobians);
    }
    if (!fillSharedRows()) return false;
    myResults.clear();
    myGradients.start(myWithGradient ? q : 0, myWithGradient && myKeepCaseGradients);

    const std::vector<LatticeCensus::Case>& counted = s.census().cases();
    const std::vector<CaseResults::Case>& counts = s.census().caseResults().cases();
    // The walked cases first, all in one walk; a case without a complete
    // path among them, or a walk that fails, leaves the whole run to the
    // caller's walk, which raises what is raised in case order.
    myWalked.clear();
    if (s.hasWalkedCases()) {
        for (std::size_t k = 0; k < cases.size(); ++k) {
            if (!counted[k].hasPath) return false;
            if (cases[k].isWalked) myWalked.push_back(k);
        }
        if (!walk || !walk(myWalked, myWithGradient, myWalkedResults, myWalkedGradients))
            return false;
        if (myWalkedResults.nCases() != myWalked.size() ||
            (myWithGradient && myWalkedGradients.size() != myWalked.size() * q))
            throw std::logic_error("StructuredEvaluator: the walk missed cases");
    }
    std::size_t walked = 0;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        myEnvironment->pollInterrupt();
        if (!counted[k].hasPath) throw DataModelInconsistency(counted[k].subject, kNoCompletePath);
        CaseResults::Case result = counts[k];
        if (cases[k].isWalked) {
            result = myWalkedResults.cases()[walked];
            if (myWithGradient) {
                const double* g = myWalkedGradients.data() + walked * q;
                std::copy(g, g + q, myCaseGradient.begin());
            }
            ++walked;
        } else {
            if (!runCase(cases[k], result.logLikelihood)) {
                myResults.clear();
                return false;
            }
            result.work = cases[k].nNodes;
        }
        myResults.add(result);
        if (!myWithGradient) continue;
        std::copy(myCaseGradient.begin(), myCaseGradient.end(), myGradients.startCase());
        myGradients.finishCase();
    }
    myResults.write(results);
    if (gradient) *gradient = myGradients.total();
    return true;
}

// A gradient runs its own forward pass even at the point of the likelihood
// run before: the pass streams the case's kept lattice into the cache, where
// the backward pass then finds it. Forward masses kept from the likelihood
// run (8 bytes a node) left the backward pass to stream the lattice itself,
// level by level backwards: slower (a 1/12 time-in-state cohort: 0.073 s
// against 0.059 s), and with the case fetched first in address order no faster.
bool StructuredEvaluator::runCase(const LatticeStructure::Case& c, double& logLikelihood) {
    if (!fillTables(c) || !forward(c)) return false;
    logLikelihood = logOfScaled(myMantissa, myExponent);
    if (myWithGradient) addCaseGradient(c);
    return true;
}

int StructuredEvaluator::observedAt(const LatticeStructure::Case& c, std::size_t k) const {
    const TimePoint& point = myStructure->point(c, k);
    if (!myModel->misclassification() || !point.isObservation()) return -1;
    if (k == 0 && !myModel->weighsRoot()) return -1;
    if (!myModel->starts()) return myEnvironment->data()->state()[point.dataIndex()];
    return myModel->weighedRecord(point.dataIndex(), *myEnvironment->data());
}

void StructuredEvaluator::standAt(std::size_t g, const TimePoint& point) {
    const LatticeStructure& s = *myStructure;
    const StatePoint at(s.sharedState(g), point.time());
    myFrom.reset(at, &point);
    const double* history = s.sharedHistory(g);
    Array1D<double>& values = myFrom.historyValues();
    for (std::size_t h = 0; h < values.size(); ++h) values[h] = history[h];
    myProbe.reset(at, &point);
    myProbe.setPrevious(&myFrom);
    myEnvironment->setCurrentNode(&myProbe);
}

void StructuredEvaluator::standAtKey(const LatticeStructure::Case& c, std::uint32_t j) {
    const LatticeStructure& s = *myStructure;
    standAt(s.keyShared(c)[j], s.point(c, s.keyLevel(c, j)));
}

void StructuredEvaluator::standAtShared(std::size_t g) { standAt(g, myStructure->sharedPoint(g)); }

void StructuredEvaluator::standAtLevel(const LatticeStructure::Case& c, std::size_t k) {
    const TimePoint& point = myStructure->point(c, k);
    myProbe.reset(StatePoint(0, point.time()), &point);
    myProbe.setPrevious(&myFrom);
    myEnvironment->setCurrentNode(&myProbe);
}

bool StructuredEvaluator::fillSharedRows() {
    const LatticeStructure& s = *myStructure;
    const unsigned n = myNStates;
    const std::size_t q = myNParameters;
    const AbstractSpecification& transition = *myModel->transition();
    const LogitRows* rows = myModel->transitionRows();
    Environment& env = *myEnvironment;
    const Data& data = *env.data();
    try {
        for (std::size_t g = 0; g < s.nShared(); ++g) {
            // One evaluation per shared row: a long lattice has millions.
            if (g % 8192 == 8191) env.pollInterrupt();
            const unsigned from = s.sharedState(g);
            double* row = &myRows[g * n];
            const double* history = s.nHistoryValues() == 0 ? nullptr : s.sharedHistory(g);
            const std::size_t dataRow = s.sharedPoint(g).dataIndex();
            if (rows) {
                rows->row(from, data, dataRow, history, row, myRowMemo);
            } else {
                standAtShared(g);
                const Array2D<double>& p = transition.evaluate(env);
                for (unsigned i = 0; i < n; ++i) row[i] = p(from, i);
            }
            for (unsigned i = 0; i < n; ++i)
                if (!std::isfinite(row[i])) return false;
            if (!myWithGradient || !myUsesJacobians) continue;
            // d log P(from, i) / d(parameter), one state i at a time.
            double* jacobian = &myJacobians[g * n * q];
            std::fill(jacobian, jacobian + n * q, 0.0);
            for (unsigned i = 0; i < n; ++i) {
                if (row[i] == 0.0) continue;
                myErrorWeights[i] = 1.0;
                if (rows)
                    rows->addLogGradient(from, data, dataRow, history, row, myErrorWeights.data(),
                                         jacobian + i * q);
                else
                    transition.addLogGradient(env, from, myErrorWeights.data(), jacobian + i * q);
                myErrorWeights[i] = 0.0;
            }
        }
    } catch (const Interrupted&) {
        throw;
    } catch (const std::exception&) {
        return false;  // the collapsed evaluator raises it where it arises
    }
    return true;
}

bool StructuredEvaluator::fillTables(const LatticeStructure::Case& c) {
    const LatticeStructure& s = *myStructure;
    const unsigned n = myNStates;
    const AbstractSpecification* errors = myModel->misclassification();
    if (!errors) return true;
    Environment& env = *myEnvironment;
    try {
        if (myErrorsReadPath) {
            for (std::uint32_t j = 0; j < c.nKeys; ++j) {
                const int observed = observedAt(c, s.keyLevel(c, j));
                if (observed < 0) continue;
                standAtKey(c, j);
                const Array2D<double>& e = errors->evaluate(env);
                double* column = &myKeyErrors[std::size_t{j} * n];
                for (unsigned i = 0; i < n; ++i) {
                    column[i] = e(i, static_cast<unsigned>(observed));
                    if (!std::isfinite(column[i])) return false;
                }
            }
            return true;
        }
        for (std::size_t k = 0; k < c.nLevels; ++k) {
            const int observed = observedAt(c, k);
            if (observed == -1) continue;
            standAtLevel(c, k);
            const Array2D<double>& e = errors->evaluate(env);
            double* column = &myLevelErrors[k * n];
            const std::size_t row = s.point(c, k).dataIndex();
            for (unsigned i = 0; i < n; ++i) {
                column[i] = myModel->recordProbability(e, i, observed, row);
                if (!std::isfinite(column[i])) return false;
            }
        }
    } catch (const Interrupted&) {
        throw;
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

namespace {

// Calls f(parents, keys) with the case's moves and node keys in their widths.
template <class F>
auto withIndices(const LatticeStructure& s, const LatticeStructure::Case& c, F&& f) {
    if (c.wideMoves) {
        if (c.wideKeys) return f(s.moveParents32(c), s.nodeKeys32(c));
        return f(s.moveParents32(c), s.nodeKeys16(c));
    }
    if (c.wideKeys) return f(s.moveParents16(c), s.nodeKeys32(c));
    return f(s.moveParents16(c), s.nodeKeys16(c));
}

// The number of parents of a node whose count is `count`, a long one taken
// from `longCounts` at `l` (advanced).
inline std::size_t parentsOf(LatticeStructure::MoveCount count, const std::uint32_t* longCounts,
                             std::size_t& l) {
    return count != LatticeStructure::kLongCount ? count : longCounts[l++];
}

// The forward masses of the `size` nodes of a level into which no weighed
// record falls (`next`, with their states and parent counts), from the level
// before's (`alpha`, with its nodes' keys): each the sum, over its parents
// in order, of the parent's mass times its transition probability, which is
// also kept per move in `weights` with kKeepWeights. The moves from `move`
// on, and the long counts from `l` on, are the level's (both advanced).
// Returns the sum of the level's masses in node order. A node of one parent
// (most nodes: time in state goes on from the node before) takes its share
// without a loop; the moves into a node of several parents (an entry into a
// state, from every time in another) are added two per pass, in order. kN
// is n where it is known at compile time (0 where it is read from `n`),
// which makes the row offset a shift and add.
template <bool kKeepWeights, unsigned kN, class Parent, class Key>
double likelihoodLevel(std::size_t size, std::size_t& move, std::size_t& l,
                       const double* __restrict alpha, double* __restrict next,
                       const LatticeStructure::State* __restrict states,
                       const LatticeStructure::MoveCount* __restrict counts,
                       const std::uint32_t* __restrict longCounts, const Parent* __restrict parents,
                       const Key* __restrict keys, const std::uint32_t* __restrict shared,
                       const double* __restrict rows, unsigned n, double* __restrict weights) {
    const std::size_t nn = kN != 0 ? kN : n;
    const auto share = [&](std::size_t t, std::size_t state) {
        const std::size_t p = parents[t];
        const double weight = rows[std::size_t{shared[keys[p]]} * nn + state];
        if (kKeepWeights) weights[t] = weight;
        return alpha[p] * weight;
    };
    std::size_t t = move;
    double sum = 0.0;
    for (std::size_t j = 0; j < size; ++j) {
        const LatticeStructure::MoveCount count = counts[j];
        const std::size_t state = states[j];
        double mass = 0.0;
        if (count == 1) {
            mass += share(t, state);
            ++t;
        } else {
            const std::size_t last = t + parentsOf(count, longCounts, l);
            for (; t + 2 <= last; t += 2) {
                const double a = share(t, state), b = share(t + 1, state);
                mass += a;
                mass += b;
            }
            if (t < last) mass += share(t++, state);
        }
        next[j] = mass;
        sum += mass;
    }
    move = t;
    return sum;
}

// likelihoodLevel with n fixed where models commonly have few states.
template <bool kKeepWeights, class Parent, class Key>
double likelihoodLevel(std::size_t size, std::size_t& move, std::size_t& l, const double* alpha,
                       double* next, const LatticeStructure::State* states,
                       const LatticeStructure::MoveCount* counts, const std::uint32_t* longCounts,
                       const Parent* parents, const Key* keys, const std::uint32_t* shared,
                       const double* rows, unsigned n, double* weights) {
    switch (n) {
#define QORVEL_LIKELIHOOD_LEVEL(N)                                                          \
    case N:                                                                                 \
        return likelihoodLevel<kKeepWeights, N>(size, move, l, alpha, next, states, counts, \
                                                longCounts, parents, keys, shared, rows, n, \
                                                weights);
        QORVEL_LIKELIHOOD_LEVEL(2)
        QORVEL_LIKELIHOOD_LEVEL(3)
        QORVEL_LIKELIHOOD_LEVEL(4)
        QORVEL_LIKELIHOOD_LEVEL(5)
        QORVEL_LIKELIHOOD_LEVEL(6)
#undef QORVEL_LIKELIHOOD_LEVEL
        default:
            return likelihoodLevel<kKeepWeights, 0>(size, move, l, alpha, next, states, counts,
                                                    longCounts, parents, keys, shared, rows, n,
                                                    weights);
    }
}

// gradient += the weights of each key's states times the derivatives of its
// shared row's log-probabilities, key by key and state by state; the rows
// of the keys a little ahead are fetched on the way, as they lie anywhere in
// the table.
void addJacobians(std::uint32_t keys, unsigned n, std::size_t q, const std::uint32_t* shared,
                  const double* weights, const double* jacobians, double* __restrict gradient) {
    constexpr std::uint32_t kAhead = 8;
    const std::size_t rowSize = std::size_t{n} * q;
    for (std::uint32_t j = 0; j < keys; ++j) {
        if (j + kAhead < keys) {
            const char* ahead = reinterpret_cast<const char*>(
                jacobians + std::size_t{shared[j + kAhead]} * rowSize);
            for (std::size_t b = 0; b < rowSize * sizeof(double); b += 64)
                __builtin_prefetch(ahead + b);
        }
        const double* w = weights + std::size_t{j} * n;
        const double* jacobian = jacobians + std::size_t{shared[j]} * rowSize;
        for (unsigned i = 0; i < n; ++i) {
            const double wi = w[i];
            if (wi == 0.0) continue;
            const double* __restrict d = jacobian + i * q;
            // In pairs, which the compiler packs into vector operations.
            std::size_t p = 0;
            for (; p + 2 <= q; p += 2) {
                gradient[p] += wi * d[p];
                gradient[p + 1] += wi * d[p + 1];
            }
            if (p < q) gradient[p] += wi * d[p];
        }
    }
}

// How the posteriors of a level's moves reach the misclassification's weights.
enum class ErrorWeights { none, perLevel, perKey };

// The moves into one level's nodes as the backward pass reads them (see
// StructuredEvaluator::View): per child its parent count and state, per move
// its parent and weight, per parent its key and forward mass.
template <class Parent, class Key>
struct LevelMoves {
    const LatticeStructure::MoveCount* counts;  // of the children
    const LatticeStructure::State* states;      // of the children
    const std::uint32_t* longCounts;
    const Parent* parents;  // per move
    const Key* keys;        // of the parents
    const double* weights;  // per move
    const double* alpha;    // of the parents
    double* rowWeights;     // per key, n
    double* errorWeights;   // per key, or the level's column, or null
    std::size_t move, longCount, size;
    unsigned n;
};

// Each move's share weight * below[child] into above[parent], and its
// posterior (alpha[parent] * share * 2^shift, by `factor` with kByFactor)
// into its parent key's row weights (and the misclassification's weights
// as kErrors says), child by child and in each child's parent order: the
// sums of the plain loop over every move, in its order. A child of one
// parent (most are) takes its move without a loop. (n fixed at compile
// time, as in the forward pass, measured no faster here.)
template <bool kByFactor, ErrorWeights kErrors, class Parent, class Key>
void addLevelShares(const LevelMoves<Parent, Key>& level, double factor, std::int64_t shift,
                    double* __restrict above, const double* __restrict below) {
    const LatticeStructure::MoveCount* __restrict counts = level.counts;
    const LatticeStructure::State* __restrict states = level.states;
    const std::uint32_t* __restrict longCounts = level.longCounts;
    const Parent* __restrict parents = level.parents;
    const Key* __restrict keys = level.keys;
    const double* __restrict weights = level.weights;
    const double* __restrict alpha = level.alpha;
    double* __restrict rowWeights = level.rowWeights;
    double* __restrict errorWeights = level.errorWeights;
    const std::size_t n = level.n, size = level.size;
    std::size_t t = level.move, l = level.longCount;
    const auto add = [&](std::size_t m, std::size_t state, double beta) {
        const std::size_t p = parents[m];
        const double share = weights[m] * beta;
        above[p] += share;
        const double product = alpha[p] * share;
        const double posterior = kByFactor ? product * factor : scaledByPowerOfTwo(product, shift);
        const std::size_t key = std::size_t{keys[p]} * n + state;
        rowWeights[key] += posterior;
        if (kErrors == ErrorWeights::perKey) errorWeights[key] += posterior;
        return posterior;
    };
    for (std::size_t j = 0; j < size; ++j) {
        const LatticeStructure::MoveCount count = counts[j];
        const std::size_t state = states[j];
        const double beta = below[j];
        double posteriors = 0.0;
        if (count == 1) {
            posteriors += add(t, state, beta);
            ++t;
        } else {
            for (const std::size_t last = t + parentsOf(count, longCounts, l); t < last; ++t)
                posteriors += add(t, state, beta);
        }
        if (kErrors == ErrorWeights::perLevel) errorWeights[state] += posteriors;
    }
}

}  // namespace

bool StructuredEvaluator::forward(const LatticeStructure::Case& c) {
    return withIndices(*myStructure, c, [&](const auto* parents, const auto* keys) {
        return forward(c, parents, keys);
    });
}

// The collapsed evaluator's arithmetic: every child's mass is the sum of
// its shares in the order that evaluator adds them (its parents in index
// order), and each level but the last is rescaled as
// MergedLattice::rescaleLevel does, by the sum of its masses in index order.
template <class Parent, class Key>
bool StructuredEvaluator::forward(const LatticeStructure::Case& c, const Parent* parents,
                                  const Key* keys) {
    const LatticeStructure& s = *myStructure;
    const unsigned n = myNStates;
    const LatticeStructure::State* states = s.nodeStates(c);
    const LatticeStructure::MoveCount* counts = s.parentCounts(c);
    const std::uint32_t* longCounts = s.longCounts(c);
    const std::uint32_t* shared = s.keyShared(c);
    const double* rows = myRows.data();
    double* weights = myWithGradient ? myMoveWeights.data() : nullptr;
    double* alpha = myAlpha.data();
    std::int64_t* exponents = myAlphaExponents.data();
    const std::size_t last = c.nLevels - 1;
    exponents[0] = 0;
    if (!startRoots(c, alpha)) return false;
    double sum = 0.0;
    if (last == 0) {
        for (std::uint32_t m = s.levelStart(c, 0); m < s.levelStart(c, 1); ++m) sum += alpha[m];
    }
    std::size_t move = 0, l = 0;
    for (std::size_t k = 0; k < last; ++k) {
        myLevelMoves[k] = move;
        myLevelLongs[k] = l;
        const std::uint32_t begin = s.levelStart(c, k), end = s.levelStart(c, k + 1),
                            next = s.levelStart(c, k + 2);
        const std::size_t size = next - end;
        exponents[k + 1] = exponents[k];
        const int observed = observedAt(c, k + 1);
        const double* from = alpha + begin;
        const Key* levelKeys = keys + begin;
        if (observed == -1) {
            sum = weights ? likelihoodLevel<true>(size, move, l, from, alpha + end, states + end,
                                                  counts + end, longCounts, parents, levelKeys,
                                                  shared, rows, n, weights)
                          : likelihoodLevel<false>(size, move, l, from, alpha + end, states + end,
                                                   counts + end, longCounts, parents, levelKeys,
                                                   shared, rows, n, nullptr);
        } else {
            const std::size_t dataRow = s.point(c, k + 1).dataIndex();
            const double* levelErrors = myErrorsReadPath ? nullptr : &myLevelErrors[(k + 1) * n];
            sum = 0.0;
            for (std::size_t j = 0; j < size; ++j) {
                const std::size_t stop = move + parentsOf(counts[end + j], longCounts, l);
                const unsigned state = states[end + j];
                double mass = 0.0;
                for (; move < stop; ++move) {
                    const std::size_t p = parents[move];
                    const std::size_t key = levelKeys[p];
                    const double* error = myErrorsReadPath ? &myKeyErrors[key * n] : levelErrors;
                    double weight = rows[std::size_t{shared[key]} * n + state];
                    if (error[state] == 0.0 &&
                        myModel->isImpossibleRecord(state, observed, dataRow))
                        return false;
                    weight *= error[state];
                    if (weights) weights[move] = weight;
                    mass += from[p] * weight;
                }
                alpha[end + j] = mass;
                sum += mass;
            }
        }
        if (k + 1 < last) {
            const int e = binaryExponent(sum);
            scaleByPowerOfTwo(alpha + end, size, e);
            exponents[k + 1] += e;
        }
    }
    myMantissa = sum;
    myExponent = exponents[last];
    return true;
}

// The kept lattice of one case as the backward pass reads it, with the
// move weights of the last forward pass. Its level loop runs over the moves
// child by child, as they are kept: each move adds its share to its
// parent's mass, and its posterior (times the likelihood, divided once per
// key after the pass) to its parent key's row weights and to its
// observation's misclassification weights, while the move's weight and
// masses are at hand. A parent's mass is so the sum of its shares in the
// order of its children, not of their states; the levels come last to
// first, so a key's weights (one key serves nodes of several levels) are
// summed in that order.
template <class Parent, class Key>
class StructuredEvaluator::View {
public:
    View(StructuredEvaluator& e, const LatticeStructure::Case& c, const Parent* parents,
         const Key* keys)
        : myEvaluator(e),
          myStructure(*e.myStructure),
          myCase(c),
          myParents(parents),
          myKeys(keys),
          myAlpha(e.myAlpha.data()),
          myExponents(e.myAlphaExponents.data()),
          myLevelMoves(e.myLevelMoves.data()),
          myLevelLongs(e.myLevelLongs.data()),
          myMoveWeights(e.myMoveWeights.data()) {}
    std::size_t nLevels() const { return myCase.nLevels; }
    std::size_t size() const { return myStructure.levelStart(myCase, myCase.nLevels); }
    std::size_t levelBegin(std::size_t k) const { return myStructure.levelStart(myCase, k); }
    std::size_t levelEnd(std::size_t k) const { return myStructure.levelStart(myCase, k + 1); }
    double forward(std::size_t m) const { return myAlpha[m]; }
    std::int64_t forwardExponent(std::size_t k) const { return myExponents[k]; }
    // The moves into the next level's nodes, child by child.
    struct Moves {
        const LatticeStructure::MoveCount* counts;  // of the next level's nodes
        const LatticeStructure::State* states;      // of the next level's nodes
        const std::uint32_t* longCounts;
        const Parent* parents;
        const Key* keys;  // of the level's nodes
        const double* weights;
        const double* alpha;  // of the level's nodes
        std::size_t move, longCount, next, size;
        unsigned n;
        double* rowWeights;    // per key, n
        double* errorWeights;  // per key, per level's column, or null
        ErrorWeights errors;
        bool byFactor;
        double factor;
        std::int64_t shift;

        // addLevelShares over these moves.
        void addShares(double* above, const double* below) const {
            const LevelMoves<Parent, Key> level{counts,    states, longCounts, parents,      keys,
                                                weights,   alpha,  rowWeights, errorWeights, move,
                                                longCount, size,   n};
            switch (errors) {
                case ErrorWeights::none:
                    byFactor ? addLevelShares<true, ErrorWeights::none>(level, factor, shift, above,
                                                                        below)
                             : addLevelShares<false, ErrorWeights::none>(level, factor, shift,
                                                                         above, below);
                    break;
                case ErrorWeights::perLevel:
                    byFactor ? addLevelShares<true, ErrorWeights::perLevel>(level, factor, shift,
                                                                            above, below)
                             : addLevelShares<false, ErrorWeights::perLevel>(level, factor, shift,
                                                                             above, below);
                    break;
                case ErrorWeights::perKey:
                    byFactor ? addLevelShares<true, ErrorWeights::perKey>(level, factor, shift,
                                                                          above, below)
                             : addLevelShares<false, ErrorWeights::perKey>(level, factor, shift,
                                                                           above, below);
                    break;
            }
        }
        // Sets mass[m] for the level's nodes begin to end - 1, the next
        // level's being final, and returns the largest.
        double backward(std::size_t begin, std::size_t end, double* mass) const {
            double* above = mass + begin;
            std::fill(above, mass + end, 0.0);
            const double* below = mass + next;
            addShares(above, below);
            return largestOf(above, end - begin);
        }
    };
    // Asked when level k + 1's masses and exponent are final.
    Moves moves(std::size_t k) const {
        StructuredEvaluator& e = myEvaluator;
        const std::size_t last = myCase.nLevels - 1, n = e.myNStates;
        const std::int64_t shift =
            myExponents[k] + e.myBackward.exponent(k + 1) - myExponents[last];
        const bool byFactor = shift > -1000 && shift < 1000;
        double* errorWeights = nullptr;
        ErrorWeights errors = ErrorWeights::none;
        if (e.observedAt(myCase, k + 1) != -1) {
            errors = e.myErrorsReadPath ? ErrorWeights::perKey : ErrorWeights::perLevel;
            errorWeights = e.myErrorsReadPath ? e.myKeyErrorWeights.data()
                                              : &e.myLevelErrorWeights[(k + 1) * n];
        }
        const std::size_t begin = levelBegin(k), next = levelBegin(k + 1);
        return Moves{myStructure.parentCounts(myCase) + next,
                     myStructure.nodeStates(myCase) + next,
                     myStructure.longCounts(myCase),
                     myParents,
                     myKeys + begin,
                     myMoveWeights,
                     myAlpha + begin,
                     myLevelMoves[k],
                     myLevelLongs[k],
                     next,
                     levelEnd(k + 1) - next,
                     e.myNStates,
                     e.myRowWeights.data(),
                     errorWeights,
                     errors,
                     byFactor,
                     byFactor ? std::ldexp(1.0, static_cast<int>(shift)) : 0.0,
                     shift};
    }

private:
    StructuredEvaluator& myEvaluator;
    const LatticeStructure& myStructure;
    const LatticeStructure::Case& myCase;
    const Parent* myParents;
    const Key* myKeys;
    const double* myAlpha;
    const std::int64_t* myExponents;
    const std::size_t* myLevelMoves;
    const std::size_t* myLevelLongs;
    const double* myMoveWeights;
};

// The forward masses of level 0: each root's starting probability times,
// when the first visit is weighed, the probability of its record; false at a
// record that is impossible by the model's structure.
bool StructuredEvaluator::startRoots(const LatticeStructure::Case& c, double* alpha) const {
    const LatticeStructure& s = *myStructure;
    const LatticeStructure::State* states = s.nodeStates(c);
    if (!myModel->starts()) {
        alpha[0] = 1.0;
        return true;
    }
    const std::size_t row = s.point(c, 0).dataIndex();
    const double* prior = myModel->startProbabilitiesAt(row);
    const int observed = observedAt(c, 0);
    for (std::uint32_t m = s.levelStart(c, 0); m < s.levelStart(c, 1); ++m) {
        const unsigned state = states[m];
        alpha[m] = prior[state];
        if (observed == -1) continue;
        const double error = myLevelErrors[state];
        if (error == 0.0 && myModel->isImpossibleRecord(state, observed, row)) return false;
        alpha[m] *= error;
    }
    return true;
}

// The misclassification's derivatives at the current node for the true
// states with weights in `weights`, for the record `observed` of `row`.
void StructuredEvaluator::addErrorGradient(const double* weights, int observed, std::size_t row) {
    const AbstractSpecification* errors = myModel->misclassification();
    Environment& env = *myEnvironment;
    double* gradient = myCaseGradient.data();
    for (unsigned i = 0; i < myNStates; ++i) {
        if (weights[i] == 0.0) continue;
        if (observed >= 0) {
            const unsigned seen = static_cast<unsigned>(observed);
            myErrorWeights[seen] = weights[i];
            errors->addLogGradient(env, i, myErrorWeights.data(), gradient);
            myErrorWeights[seen] = 0.0;
            continue;
        }
        myModel->recordWeights(errors->evaluate(env), i, observed, row, weights[i],
                               myErrorWeights.data());
        errors->addLogGradient(env, i, myErrorWeights.data(), gradient);
        std::fill(myErrorWeights.begin(), myErrorWeights.end(), 0.0);
    }
}

// The roots' share of the case gradient: the starting logit's terms
// (posterior minus prior, times the design) into the case gradient, the
// first record's posterior weights into level 0 of myLevelErrorWeights.
void StructuredEvaluator::addRootGradient(const LatticeStructure::Case& c) {
    const LatticeStructure& s = *myStructure;
    const unsigned n = myNStates;
    const LatticeStructure::State* states = s.nodeStates(c);
    const std::size_t last = c.nLevels - 1;
    const std::int64_t shift =
        myAlphaExponents[0] + (last == 0 ? 0 : myBackward.exponent(0)) - myAlphaExponents[last];
    const std::size_t row = s.point(c, 0).dataIndex();
    const Starts& starts = *myModel->starts();
    const bool weighs = observedAt(c, 0) != -1;
    double* posterior = myErrorWeights.data();  // per state, restored to 0 below
    for (std::uint32_t m = s.levelStart(c, 0); m < s.levelStart(c, 1); ++m) {
        const double product = myAlpha[m] * (last == 0 ? 1.0 : myBackward.mass(m));
        const double p = scaledByPowerOfTwo(product, shift) / myMantissa;
        posterior[states[m]] += p;
        if (weighs) myLevelErrorWeights[states[m]] += p;
    }
    if (starts.nParameters() > 0) {
        const double* prior = starts.probabilities(row);
        const double* x = starts.design(row);
        const std::size_t offset = myNParameters - starts.nParameters();
        for (unsigned state = 0; state < n; ++state)
            for (std::size_t j = 0; j < starts.nColumns(); ++j) {
                const int p = starts.position(state, j);
                if (p >= 0)
                    myCaseGradient[offset + static_cast<std::size_t>(p)] +=
                        (posterior[state] - prior[state]) * x[j];
            }
    }
    std::fill(myErrorWeights.begin(), myErrorWeights.end(), 0.0);
}

// The transition rows' (and, read per key, the misclassification's)
// derivatives weighted by each key's posterior weights.
void StructuredEvaluator::addKeyGradients(const LatticeStructure::Case& c) {
    const LatticeStructure& s = *myStructure;
    const unsigned n = myNStates;
    const std::size_t q = myNParameters;
    Environment& env = *myEnvironment;
    const AbstractSpecification& transition = *myModel->transition();
    const LogitRows* rows = myModel->transitionRows();
    const Data& data = *env.data();
    double* gradient = myCaseGradient.data();
    const auto addErrors = [this](const double* weights, int observed, std::size_t row) {
        addErrorGradient(weights, observed, row);
    };
    const std::uint32_t* shared = s.keyShared(c);
    const double* history = nullptr;
    const std::size_t nh = s.nHistoryValues();
    if (rows && !myErrorsReadPath) {
        for (std::size_t k = 0; k < c.nLevels; ++k) myLevelRows[k] = s.point(c, k).dataIndex();
        LogitRows::Keys k;
        k.count = c.nKeys;
        k.rows = shared;
        k.levels = s.keyLevels(c);
        k.dataRows = myLevelRows.data();
        k.states = s.sharedStates();
        k.history = nh == 0 ? nullptr : s.sharedHistory(0);
        k.nHistory = nh;
        k.probabilities = myRows.data();
        k.weights = myRowWeights.data();
        rows->addKeyGradients(data, k, myKeySums, gradient);
        return;
    }
    for (std::uint32_t j = 0; j < c.nKeys; ++j) {
        const double* weights = &myRowWeights[std::size_t{j} * n];
        if (std::all_of(weights, weights + n, [](double w) { return w == 0.0; })) continue;
        if (myUsesJacobians) {
            const double* jacobian = &myJacobians[std::size_t{shared[j]} * n * q];
            for (unsigned i = 0; i < n; ++i) {
                const double w = weights[i];
                if (w == 0.0) continue;
                const double* d = jacobian + i * q;
                for (std::size_t p = 0; p < q; ++p) gradient[p] += w * d[p];
            }
        } else if (rows) {
            const std::size_t g = shared[j];
            if (nh != 0) history = s.sharedHistory(g);
            rows->addKeyGradient(s.sharedState(g), data, s.point(c, s.keyLevel(c, j)).dataIndex(),
                                 history, &myRows[g * n], weights, myKeySums, gradient);
        } else {
            standAtKey(c, j);
            transition.addLogGradient(env, s.sharedState(shared[j]), weights, gradient);
        }
        if (!myErrorsReadPath) continue;
        const int observed = observedAt(c, s.keyLevel(c, j));
        if (observed < 0) continue;
        standAtKey(c, j);
        addErrors(&myKeyErrorWeights[std::size_t{j} * n], observed, 0);
    }
    if (rows) rows->finishKeyGradients(data, myKeySums, gradient);
}

// The backward pass GradientAccumulator runs over a merged lattice, except
// that the posterior weights of the moves that share a row key (or a
// misclassification column) are summed first, and the specifications'
// derivatives taken once per key.
void StructuredEvaluator::addCaseGradient(const LatticeStructure::Case& c) {
    const LatticeStructure& s = *myStructure;
    const unsigned n = myNStates;
    const std::size_t last = c.nLevels - 1;
    std::fill(myCaseGradient.begin(), myCaseGradient.end(), 0.0);
    std::fill_n(myLevelErrorWeights.begin(), std::size_t{c.nLevels} * n, 0.0);
    if (last == 0) {
        if (!myModel->starts()) return;
        addRootGradient(c);
        const int observed = observedAt(c, 0);
        if (observed == -1) return;
        standAtLevel(c, 0);
        addErrorGradient(&myLevelErrorWeights[0], observed, s.point(c, 0).dataIndex());
        return;
    }
    std::fill_n(myRowWeights.begin(), std::size_t{c.nKeys} * n, 0.0);
    if (myErrorsReadPath) std::fill_n(myKeyErrorWeights.begin(), std::size_t{c.nKeys} * n, 0.0);
    withIndices(s, c, [&](const auto* parents, const auto* keys) {
        using Parent = std::remove_const_t<std::remove_pointer_t<decltype(parents)>>;
        using Key = std::remove_const_t<std::remove_pointer_t<decltype(keys)>>;
        myBackward.run(View<Parent, Key>(*this, c, parents, keys));
    });
    // The pass summed each key's posteriors times the likelihood: through
    // the rows' derivatives they make the case gradient's transition part
    // times the likelihood, divided once; elsewhere the weights are divided.
    const double likelihood = myBackward.likelihoodMantissa();
    const auto divide = [likelihood](double* weights, std::size_t size) {
        for (std::size_t k = 0; k < size; ++k) weights[k] /= likelihood;
    };
    const bool beforeDividing = (myUsesJacobians || myModel->transitionRows()) && !myErrorsReadPath;
    if (beforeDividing) {
        if (myUsesJacobians)
            addJacobians(c.nKeys, n, myNParameters, s.keyShared(c), myRowWeights.data(),
                         myJacobians.data(), myCaseGradient.data());
        else
            addKeyGradients(c);
        divide(myCaseGradient.data(), myNParameters);
    } else {
        divide(myRowWeights.data(), std::size_t{c.nKeys} * n);
        if (myErrorsReadPath) divide(myKeyErrorWeights.data(), std::size_t{c.nKeys} * n);
    }
    if (myModel->misclassification() && !myErrorsReadPath)
        divide(&myLevelErrorWeights[n], last * n);
    if (myModel->starts()) addRootGradient(c);
    if (!beforeDividing) addKeyGradients(c);
    if (!myModel->misclassification() || myErrorsReadPath) return;
    for (std::size_t k = 0; k <= last; ++k) {
        const int observed = observedAt(c, k);
        if (observed == -1) continue;
        standAtLevel(c, k);
        addErrorGradient(&myLevelErrorWeights[k * n], observed, s.point(c, k).dataIndex());
    }
}

}  // namespace qorvel
