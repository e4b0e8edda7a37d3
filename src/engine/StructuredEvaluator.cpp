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
// The largest the derivatives of the shared rows may take; beyond it the
// derivatives are taken per case and key.
constexpr double kJacobianBytes = 64.0 * 1024 * 1024;

template <class T>
void reserveEntries(std::vector<T>& v, std::size_t size) {
    if (v.size() < size) v.resize(size);
}

}  // namespace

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
        myUsesJacobians = static_cast<double>(shared) * n * q * sizeof(double) <= kJacobianBytes;
        if (myUsesJacobians) reserveEntries(myJacobians, shared * n * q);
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

// Calls f(children, keys) with the case's moves and node keys in their widths.
template <class F>
auto withIndices(const LatticeStructure& s, const LatticeStructure::Case& c, F&& f) {
    if (c.wideChildren) {
        if (c.wideKeys) return f(s.moveChildren32(c), s.nodeKeys32(c));
        return f(s.moveChildren32(c), s.nodeKeys16(c));
    }
    if (c.wideKeys) return f(s.moveChildren16(c), s.nodeKeys32(c));
    return f(s.moveChildren16(c), s.nodeKeys16(c));
}

// The moves out of nodes begin to end - 1 of a level into a level without a
// weighed record, from move `move` on: each child's mass (in `next`, by its
// offset) grows by the parent's mass times its transition probability, which
// is also kept per move with kKeepWeights. Returns the next level's first move.
template <bool kKeepWeights, class Child, class Key>
std::size_t plainLevel(std::uint32_t begin, std::uint32_t end, std::size_t move,
                       const double* alpha, double* next, const LatticeStructure::State* nextStates,
                       const LatticeStructure::MoveCount* moves, const Child* children,
                       const Key* keys, const std::uint32_t* shared, const double* rows, unsigned n,
                       double* weights) {
    for (std::uint32_t m = begin; m < end; ++m) {
        const double from = alpha[m];
        const double* row = rows + std::size_t{shared[keys[m]]} * n;
        for (std::size_t last = move + moves[m]; move < last; ++move) {
            const std::size_t child = children[move];
            const double weight = row[nextStates[child]];
            if (kKeepWeights) weights[move] = weight;
            next[child] += from * weight;
        }
    }
    return move;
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
            for (std::size_t p = 0; p < q; ++p) gradient[p] += wi * d[p];
        }
    }
}

}  // namespace

bool StructuredEvaluator::forward(const LatticeStructure::Case& c) {
    return withIndices(*myStructure, c, [&](const auto* children, const auto* keys) {
        return forward(c, children, keys);
    });
}

// The collapsed evaluator's order: the nodes of a level in index order, each
// node's moves in ascending state order, every child's probability the sum of
// its shares in that order; each level but the last rescaled as
// MergedLattice::rescaleLevel does.
template <class Child, class Key>
bool StructuredEvaluator::forward(const LatticeStructure::Case& c, const Child* children,
                                  const Key* keys) {
    const LatticeStructure& s = *myStructure;
    const unsigned n = myNStates;
    const LatticeStructure::State* states = s.nodeStates(c);
    const LatticeStructure::MoveCount* moves = s.nodeMoves(c);
    const std::uint32_t* shared = s.keyShared(c);
    const double* rows = myRows.data();
    double* weights = myWithGradient ? myMoveWeights.data() : nullptr;
    double* alpha = myAlpha.data();
    std::int64_t* exponents = myAlphaExponents.data();
    const std::size_t last = c.nLevels - 1;
    exponents[0] = 0;
    if (!startRoots(c, alpha)) return false;
    std::size_t move = 0;
    for (std::size_t k = 0; k < last; ++k) {
        myLevelMoves[k] = move;
        const std::uint32_t begin = s.levelStart(c, k), end = s.levelStart(c, k + 1),
                            next = s.levelStart(c, k + 2);
        std::fill(alpha + end, alpha + next, 0.0);
        exponents[k + 1] = exponents[k];
        const int observed = observedAt(c, k + 1);
        const LatticeStructure::State* nextStates = states + end;
        if (observed == -1) {
            move = weights ? plainLevel<true>(begin, end, move, alpha, alpha + end, nextStates,
                                              moves, children, keys, shared, rows, n, weights)
                           : plainLevel<false>(begin, end, move, alpha, alpha + end, nextStates,
                                               moves, children, keys, shared, rows, n, weights);
        } else {
            const std::size_t dataRow = s.point(c, k + 1).dataIndex();
            const double* levelErrors = myErrorsReadPath ? nullptr : &myLevelErrors[(k + 1) * n];
            for (std::uint32_t m = begin; m < end; ++m) {
                const double from = alpha[m];
                const double* row = &rows[std::size_t{shared[keys[m]]} * n];
                const double* error =
                    myErrorsReadPath ? &myKeyErrors[std::size_t{keys[m]} * n] : levelErrors;
                for (std::uint16_t t = 0; t < moves[m]; ++t, ++move) {
                    const std::size_t child = children[move];
                    const unsigned state = nextStates[child];
                    double weight = row[state];
                    if (error[state] == 0.0 &&
                        myModel->isImpossibleRecord(state, observed, dataRow))
                        return false;
                    weight *= error[state];
                    if (weights) weights[move] = weight;
                    alpha[end + child] += from * weight;
                }
            }
        }
        if (k + 1 < last) exponents[k + 1] += normaliseToSum(alpha + end, next - end);
    }
    myMantissa = 0.0;
    for (std::uint32_t m = s.levelStart(c, last); m < s.levelStart(c, last + 1); ++m)
        myMantissa += alpha[m];
    myExponent = exponents[last];
    return true;
}

// The kept lattice of one case as the backward pass reads it, with the
// move weights of the last forward pass. Its level loop also adds each
// move's posterior to its key's row weights (and to its observation's
// misclassification weights) while the move's weight and child mass are at
// hand: the pass over the moves that BackwardPass::visitMovePosteriors makes
// is then not needed. The levels come last to first, so a key's weights
// (one key serves nodes of several levels) are summed in that order.
template <class Child, class Key>
class StructuredEvaluator::View {
public:
    View(StructuredEvaluator& e, const LatticeStructure::Case& c, const Child* children,
         const Key* keys)
        : myEvaluator(e),
          myStructure(*e.myStructure),
          myCase(c),
          myChildren(children),
          myKeys(keys),
          myAlpha(e.myAlpha.data()),
          myExponents(e.myAlphaExponents.data()),
          myLevelMoves(e.myLevelMoves.data()),
          myMoveWeights(e.myMoveWeights.data()) {}
    std::size_t nLevels() const { return myCase.nLevels; }
    std::size_t size() const { return myStructure.levelStart(myCase, myCase.nLevels); }
    std::size_t levelBegin(std::size_t k) const { return myStructure.levelStart(myCase, k); }
    std::size_t levelEnd(std::size_t k) const { return myStructure.levelStart(myCase, k + 1); }
    double forward(std::size_t m) const { return myAlpha[m]; }
    std::int64_t forwardExponent(std::size_t k) const { return myExponents[k]; }
    // The moves of a level are consecutive, node after node; children are
    // offsets from `next`, the next level's first node.
    struct Moves {
        const LatticeStructure::MoveCount* counts;
        const LatticeStructure::State* states;
        const Child* children;
        const Key* keys;
        const double* weights;
        const double* alpha;
        std::size_t move, next;
        unsigned n;
        double* rowWeights;    // per key, n
        double* errorWeights;  // per key, per level's column, or null
        bool perKey;           // errorWeights per key
        bool byFactor;
        double factor;
        std::int64_t shift;
        double likelihood;
        template <class F>
        void visit(std::size_t m, F&& f) {
            for (std::uint16_t t = 0; t < counts[m]; ++t, ++move) {
                const std::size_t child = next + children[move];
                f(child, weights[move], unsigned{states[child]});
            }
        }
        // As MergedLattice::View::Moves::backward, over the level's
        // consecutive moves, with the posteriors of visitMovePosteriors.
        double backward(std::size_t begin, std::size_t end, double* mass) {
            const double* below = mass + next;
            const LatticeStructure::State* nextStates = states + next;
            double largest = 0.0;
            for (std::size_t m = begin; m < end; ++m) {
                double* to = rowWeights + std::size_t{keys[m]} * n;
                double* errors = !errorWeights ? nullptr
                                 : perKey      ? errorWeights + std::size_t{keys[m]} * n
                                               : errorWeights;
                const double from = alpha[m];
                double sum = 0.0;
                for (std::size_t last = move + counts[m]; move < last; ++move) {
                    const std::size_t child = children[move];
                    const double weight = weights[move], beta = below[child];
                    sum += weight * beta;
                    const double product = from * weight * beta;
                    const double posterior =
                        (byFactor ? product * factor : scaledByPowerOfTwo(product, shift)) /
                        likelihood;
                    const unsigned state = nextStates[child];
                    to[state] += posterior;
                    if (errors) errors[state] += posterior;
                }
                mass[m] = sum;
                if (sum > largest) largest = sum;
            }
            return largest;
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
        if (e.observedAt(myCase, k + 1) != -1)
            errorWeights = e.myErrorsReadPath ? e.myKeyErrorWeights.data()
                                              : &e.myLevelErrorWeights[(k + 1) * n];
        return Moves{myStructure.nodeMoves(myCase),
                     myStructure.nodeStates(myCase),
                     myChildren,
                     myKeys,
                     myMoveWeights,
                     myAlpha,
                     myLevelMoves[k],
                     levelBegin(k + 1),
                     e.myNStates,
                     e.myRowWeights.data(),
                     errorWeights,
                     e.myErrorsReadPath,
                     byFactor,
                     byFactor ? std::ldexp(1.0, static_cast<int>(shift)) : 0.0,
                     shift,
                     e.myBackward.likelihoodMantissa()};
    }

private:
    StructuredEvaluator& myEvaluator;
    const LatticeStructure& myStructure;
    const LatticeStructure::Case& myCase;
    const Child* myChildren;
    const Key* myKeys;
    const double* myAlpha;
    const std::int64_t* myExponents;
    const std::size_t* myLevelMoves;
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
            rows->addLogGradient(s.sharedState(g), data, s.point(c, s.keyLevel(c, j)).dataIndex(),
                                 s.nHistoryValues() == 0 ? nullptr : s.sharedHistory(g),
                                 &myRows[g * n], weights, gradient);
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
    withIndices(s, c, [&](const auto* children, const auto* keys) {
        using Child = std::remove_const_t<std::remove_pointer_t<decltype(children)>>;
        using Key = std::remove_const_t<std::remove_pointer_t<decltype(keys)>>;
        myBackward.run(View<Child, Key>(*this, c, children, keys));
    });
    if (myModel->starts()) addRootGradient(c);

    if (myUsesJacobians && !myErrorsReadPath) {
        addJacobians(c.nKeys, n, myNParameters, s.keyShared(c), myRowWeights.data(),
                     myJacobians.data(), myCaseGradient.data());
    } else {
        addKeyGradients(c);
    }
    if (!myModel->misclassification() || myErrorsReadPath) return;
    for (std::size_t k = 0; k <= last; ++k) {
        const int observed = observedAt(c, k);
        if (observed == -1) continue;
        standAtLevel(c, k);
        addErrorGradient(&myLevelErrorWeights[k * n], observed, s.point(c, k).dataIndex());
    }
}

}  // namespace qorvel
