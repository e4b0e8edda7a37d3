/*
 * Computes each case's log-likelihood, and its gradient when asked, by a forward recursion: a
 * vector over the states is carried from one observation to the next by powers of the one-step
 * transition matrix, then weighted by the probability of the record where the model has
 * misclassification. A run first gives the data rows their covariate keys, then takes the cases in
 * census order. Matrices come from two caches, filled recursively on a miss and addressed by slot
 * number. The slots a gap used are remembered and hold only while its mark equals the generation
 * counter, so whatever empties a cache or changes the choice of rows must raise that counter.
 */
#include "engine/MarkovEvaluator.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "core/ScaledNumber.h"
#include "data/Data.h"
#include "model/DataModelInconsistency.h"
#include "model/Starts.h"

namespace qorvel {
namespace {

// Slots of a cache: as many as fit in 32 MB of matrices with derivatives,
// within bounds that keep the smallest cache useful and the table small.
constexpr std::size_t kCacheDoubles = std::size_t{1} << 22;
// The lower bound also covers the longest gap: an int power has at most 31 bits, so slotsForPower
// asks for at most 64 slots, and a cache just emptied can serve any gap.
constexpr std::size_t kMinSlots = 128, kMaxSlots = std::size_t{1} << 16;
// A gap's mass below this after one product of a power: the product is
// redone step by step, rescaled at every step, so that nothing underflows.
const double kTinyMass = std::ldexp(1.0, -900);
const double kRescaleBelow = std::ldexp(1.0, -64);

// A lookup per gap: a multiplicative hash, its high bits folded into the low
// ones the table reads.
template <class Key>
std::uint64_t hashOf(const Key& key) {
    // The casts turn an `inside` of -1 into a large 32-bit value instead of a sign-extended 64-bit
    // one; the product then wraps, which is well defined for unsigned types.
    const std::uint64_t h = static_cast<unsigned>(key.row) * 0x9e3779b97f4a7c15ULL +
                            static_cast<unsigned>(key.power) * 0xc2b2ae3d27d4eb4fULL +
                            static_cast<unsigned>(key.inside) * 0x165667b19e3779f9ULL;
    return h ^ (h >> 29) ^ (h >> 47);
}

// The slots P^h can need: the powers of two up to h and the partial products.
std::size_t slotsForPower(int h) {
    // For h = 13, four bits long, this gives 10. The recursion makes the powers 1, 2, 4 and 8 and
    // the partial products 5 and 13, six matrices, so there is also room for the separate one-step
    // matrix into the observation.
    std::size_t bits = 0;
    for (unsigned v = static_cast<unsigned>(h); v != 0; v >>= 1) ++bits;
    return 2 * bits + 2;
}

}  // namespace

// Sizes the cache for n states and q parameters, with `slots` = 0 leaving the count to the memory
// bound. When nothing changed it returns at once and leaves the contents in place, so a caller
// whose matrices are out of date must clear the cache itself.
void MarkovEvaluator::MatrixCache::configure(unsigned n, std::size_t q, std::size_t slots) {
    const std::size_t matrixSize = std::size_t{n} * n;
    if (matrixSize == myMatrixSize && q == myQ && slots == myRequested && myCapacity > 0) return;
    myMatrixSize = matrixSize;
    myQ = q;
    myRequested = slots;
    const std::size_t largest = matrixSize * (1 + q);
    // The bound counts a slot with its derivatives even while none are stored, so a later switch
    // to gradients fits in the same reservation. With 4 states and 10 parameters a slot takes 16 *
    // 11 = 176 doubles, and 4194304 / 176 gives 23831 slots. A requested count is raised to the
    // minimum but has no upper limit here.
    myCapacity = slots != 0 ? std::max(slots, kMinSlots)
                            : std::clamp(kCacheDoubles / std::max<std::size_t>(largest, 1),
                                         kMinSlots, kMaxSlots);
    // Reserved once, so that slots never move and warm runs allocate nothing.
    myStorage = std::vector<double>();
    // The assignment above has already let the old block go, so the old and the new storage are
    // not held together.
    myStorage.reserve(myCapacity * largest);
    myExact.reserve(myCapacity);
    myKeys.reserve(myCapacity);
    myUsed.reserve(myCapacity);
    // The table starts small, so that it stays in cache for the common few
    // matrices, and doubles as slots come (in cold runs only).
    myTable.assign(256, -1);
    // The table's size stays a power of two, here 256 and doubled from there, so that this mask
    // can replace a modulo.
    myMask = myTable.size() - 1;
    // The positions noted so far belong to the previous table, which may have been larger; clear()
    // would write through them past the end of the new one.
    myUsed.clear();
    clear(false);
}

// Forgets all matrices and sets whether the next ones carry derivatives. Just the table positions
// in use are reset, so the cost follows the number of matrices and not the table's size. Slot
// numbers handed out before lose their meaning, and the caller has to raise myGeneration.
void MarkovEvaluator::MatrixCache::clear(bool withDerivatives) {
    for (std::size_t position : myUsed) myTable[position] = -1;
    myUsed.clear();
    myKeys.clear();
    myExact.clear();
    myStorage.clear();
    myWithDerivatives = withDerivatives;
    // With 3 states and 5 parameters a slot is 9 doubles, or 9 * 6 = 54 with derivatives.
    mySlotSize = myMatrixSize * (withDerivatives ? 1 + myQ : 1);
}

// Empties the whole cache when `slots` more would not fit, and returns true when it did, so that
// the caller raises the generation. It must run before a chain of power() calls, not within one:
// emptying midway would invalidate the factors already found.
bool MarkovEvaluator::MatrixCache::makeRoom(std::size_t slots) {
    if (myExact.size() + slots <= myCapacity) return false;
    clear(myWithDerivatives);
    return true;
}

// Linear probing; a negative result means the key is absent. Entries are not removed singly, so
// the first empty position proves absence, and one is reached because add() keeps the table at
// most half full.
std::int64_t MarkovEvaluator::MatrixCache::find(const Key& key) const {
    for (std::size_t position = hashOf(key) & myMask;; position = (position + 1) & myMask) {
        const std::int64_t slot = myTable[position];
        if (slot < 0 || myKeys[static_cast<std::size_t>(slot)] == key) return slot;
    }
}

// Appends a slot for a key that find() did not have; the caller fills in the matrix.
std::size_t MarkovEvaluator::MatrixCache::add(const Key& key) {
    const std::size_t slot = myExact.size();
    if (slot >= myCapacity) throw std::logic_error("MarkovEvaluator: the matrix cache is full");
    // The new slot comes out as zeros even where an earlier matrix lay, since clear() emptied the
    // vector. The derivative sums in power() start from these zeros.
    myStorage.resize((slot + 1) * mySlotSize, 0.0);
    myExact.push_back(1);
    myKeys.push_back(key);
    // The 129th key doubles a table of 256. The new key is already in myKeys, so the loop places
    // it along with the old ones, and myUsed is rebuilt for the new positions.
    if (2 * myKeys.size() > myTable.size()) {
        myTable.assign(2 * myTable.size(), -1);
        myMask = myTable.size() - 1;
        myUsed.clear();
        for (std::size_t k = 0; k < myKeys.size(); ++k) place(k);
    } else {
        place(slot);
    }
    return slot;
}

// Takes the first empty position from the key's hash on. It does not look for an equal key, so the
// caller must know that the key is not in the table.
void MarkovEvaluator::MatrixCache::place(std::size_t slot) {
    std::size_t position = hashOf(myKeys[slot]) & myMask;
    while (myTable[position] >= 0) position = (position + 1) & myMask;
    myTable[position] = static_cast<std::int64_t>(slot);
    myUsed.push_back(position);
}

// The state count is taken from the first model and then stays fixed, because setModel refuses any
// other; the rest of the set-up is left to setModel.
MarkovEvaluator::MarkovEvaluator(Environment* env, const Model* model)
    : myEnvironment(env),
      myModel(model),
      myNStates(model->nStates()),
      myProbe(StatePoint(0, 0.0), nullptr, 0) {
    setModel(model);
}

// Installs a model and drops the matrices of the previous one. Both refusals come before any
// member changes, so a rejected model leaves the evaluator as it was. Path-dependent variables are
// refused because a matrix is shared by all paths through rows with equal covariates.
void MarkovEvaluator::setModel(const Model* model) {
    if (model->nHistoryComputers() != 0)
        throw std::logic_error("MarkovEvaluator: the model has path-dependent variables");
    if (model->nStates() != myNStates)
        throw std::logic_error("MarkovEvaluator: the model has another number of states");
    myModel = model;
    myNParameters = model->nParameters();
    const AbstractSpecification* errors = model->misclassification();
    // The keys follow from which covariates each specification reads.
    const bool reads[5] = {model->transition()->readsCovariates(false),
                           model->transition()->readsCovariates(true), errors != nullptr,
                           errors && errors->readsCovariates(false),
                           errors && errors->readsCovariates(true)};
    // New parameters alone leave the keys valid; they are assigned again, at the next run, when a
    // specification starts or stops reading a block of covariates or the misclassification comes
    // or goes.
    if (!std::equal(reads, reads + 5, myReads)) {
        std::copy(reads, reads + 5, myReads);
        myKeysAreSet = false;
    }
    // Set when a state's own record or an allowed error has a structural zero. While it is false,
    // runCase can skip the test for impossible observations on single records.
    myErrorsCanBeImpossible = false;
    if (errors) {
        const Array2D<bool>& allowed = errors->allowed();
        for (unsigned j = 0; j < myNStates; ++j)
            for (unsigned o = 0; o < myNStates; ++o)
                if ((j == o || allowed(j, o)) && errors->isStructuralZero(j, o))
                    myErrorsCanBeImpossible = true;
    }
    // With unchanged sizes configure() returns early and keeps matrices made with the old
    // parameters, so clearCache() has to follow in every case.
    myTransitions.configure(myNStates, myNParameters, myCacheSlots);
    myErrors.configure(myNStates, myNParameters, myCacheSlots);
    clearCache();
}

// The count applies to each of the two caches. Going through setModel resizes them where needed
// and empties both.
void MarkovEvaluator::setCacheSlots(std::size_t slots) {
    myCacheSlots = slots;
    setModel(myModel);
}

// The cached matrices remain valid, since their keys name covariate values and not gaps.
void MarkovEvaluator::setClosingRows(bool closing) {
    if (closing == myIsClosingRows) return;
    myIsClosingRows = closing;
    ++myGeneration;  // every gap's slots were chosen by the other rows
}

// Both caches go back to storing no derivatives; the next gradient run switches them again.
void MarkovEvaluator::clearCache() {
    myTransitions.clear(false);
    myErrors.clear(false);
    ++myGeneration;
}

// Rows are sorted by the bit patterns of the covariates read, so that equal
// vectors (and only those) share a key.
void MarkovEvaluator::assignKeys(const AbstractSpecification& specification, std::vector<int>& keys,
                                 std::vector<unsigned long long>& rows) const {
    // On return keys[r] is the group of row r, and rows[k] a row that stands for group k.
    const Data& data = *myEnvironment->data();
    const std::size_t nRows = data.state().size();
    const Array2D<double>* blocks[2] = {&data.covariates(), &data.misclassificationCovariates()};
    std::size_t width = 0;
    for (int b = 0; b < 2; ++b)
        if (specification.readsCovariates(b == 1)) width += blocks[b]->rows();
    // Laid out row by row, so that one memcmp compares all the covariates a row has.
    std::vector<double> values(nRows * width);
    std::size_t column = 0;
    for (int b = 0; b < 2; ++b) {
        if (!specification.readsCovariates(b == 1)) continue;
        const Array2D<double>& block = *blocks[b];
        for (std::size_t k = 0; k < block.rows(); ++k, ++column)
            for (std::size_t r = 0; r < nRows; ++r) values[r * width + column] = block(k, r);
    }
    // With no covariates read `values` is empty, so each use tests `bytes` first; every row then
    // gets key 0.
    const auto bits = [&](std::size_t r) { return &values[r * width]; };
    std::vector<std::size_t> order(nRows);
    std::iota(order.begin(), order.end(), std::size_t{0});
    const std::size_t bytes = width * sizeof(double);
    // Comparing bits keeps the order total even with NaN, and parts 0.0 from -0.0, which costs a
    // second matrix but changes no result. Ties go by row number, so a group is represented by its
    // lowest row. For one covariate with values 2, 5, 2 the order is 0, 2, 1, the keys are 0, 1, 0
    // and the representatives are rows 0 and 1.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const int c = bytes == 0 ? 0 : std::memcmp(bits(a), bits(b), bytes);
        return c < 0 || (c == 0 && a < b);
    });
    keys.assign(nRows, 0);
    rows.clear();
    for (std::size_t i = 0; i < nRows; ++i) {
        const std::size_t r = order[i];
        if (i == 0 || (bytes != 0 && std::memcmp(bits(order[i - 1]), bits(r), bytes) != 0))
            rows.push_back(r);
        keys[r] = static_cast<int>(rows.size() - 1);
    }
}

// Puts the environment on a data row, so that a specification evaluated next reads that row's
// covariates. The point and the probe are members because the environment is read after this
// returns. Time and state are fixed at 0, as the matrix made there serves all rows of a key.
void MarkovEvaluator::standAt(unsigned long long row) {
    myPoint = TimePoint(0.0, true, row);
    myProbe.reset(StatePoint(0, 0.0), &myPoint);
    myEnvironment->setCurrentNode(&myProbe);
}

// The one-step matrix is the specification's at a row of the key; a power
// is the product of two smaller ones, P^(2^a) P^(h - 2^a) with 2^a the
// largest power of two up to h, so that P^(2^a) is shared by every h.
std::size_t MarkovEvaluator::power(const AbstractSpecification& specification, MatrixCache& cache,
                                   const Key& key, const std::vector<unsigned long long>& rows,
                                   const char* inside) {
    // Returns the slot of the power, making it and the smaller powers it needs on a miss. Room
    // must have been made beforehand, because add() throws on a full cache.
    const std::int64_t found = cache.find(key);
    if (found >= 0) return static_cast<std::size_t>(found);
    const unsigned n = myNStates;
    const std::size_t q = myNParameters;
    const int h = key.power;
    if (h == 1) {
        standAt(rows[static_cast<std::size_t>(key.row)]);
        const Array2D<double>& p = specification.evaluate(*myEnvironment);
        const std::size_t slot = cache.add(key);
        double* m = cache.matrix(slot);
        // Zeroing the columns of states outside `inside` in the one-step factor removes, in the
        // powers built from it, the paths that visit such a state at any of their points. The key
        // carries `inside`, so restricted and unrestricted matrices are kept apart.
        for (unsigned i = 0; i < n; ++i)
            for (unsigned k = 0; k < n; ++k) m[i * n + k] = inside && !inside[k] ? 0.0 : p(i, k);
        if (cache.hasDerivatives()) {
            double* d = cache.derivatives(slot);
            std::fill(d, d + std::size_t{n} * n * q, 0.0);
            for (unsigned i = 0; i < n; ++i)
                specification.addRowDerivatives(*myEnvironment, i, d + std::size_t{i} * n * q, q);
            // A zeroed cell is a constant, so its derivatives must be zero as well.
            if (inside)
                for (unsigned i = 0; i < n; ++i)
                    for (unsigned k = 0; k < n; ++k)
                        if (!inside[k]) std::fill_n(d + (std::size_t{i} * n + k) * q, q, 0.0);
        }
        return slot;
    }
    // Comparing with h / 2 keeps `top` from overflowing. For h = 13 it goes 1, 2, 4, 8 and stops,
    // as 8 exceeds 6, which splits 13 into 8 + 5. For h = 8 it reaches 8 itself, and the power is
    // then the square of P^4.
    int top = 1;
    while (top <= h / 2) top *= 2;
    const Key first{key.row, top == h ? h / 2 : top, key.inside};
    const std::size_t a = power(specification, cache, first, rows, inside);
    const std::size_t b =
        top == h ? a : power(specification, cache, Key{key.row, h - top, key.inside}, rows, inside);
    const std::size_t slot = cache.add(key);
    const double* x = cache.matrix(a);
    const double* y = cache.matrix(b);
    double* c = cache.matrix(slot);
    // A cell some term of which is positive must come out a normal number;
    // otherwise it lost its precision to underflow, and so does the power.
    bool exact = cache.isExact(a) && cache.isExact(b);
    for (unsigned i = 0; i < n; ++i)
        for (unsigned j = 0; j < n; ++j) {
            double sum = 0.0;
            bool positive = false;
            for (unsigned k = 0; k < n; ++k) {
                const double xik = x[i * n + k], ykj = y[k * n + j];
                sum += xik * ykj;
                positive = positive || (xik != 0.0 && ykj != 0.0);
            }
            c[i * n + j] = sum;
            // Two factors of 2^-600 give 2^-1200, which is stored as 0 although the term is
            // positive; such a cell marks the product as inexact.
            if (positive && sum < DBL_MIN) exact = false;
        }
    // The slot is kept all the same: runCase finds the mark there and goes step by step instead of
    // using the matrix.
    if (!exact) cache.setInexact(slot);
    if (!cache.hasDerivatives()) return slot;
    // d(XY) = dX Y + X dY, parameter by parameter.
    const double* dx = cache.derivatives(a);
    const double* dy = cache.derivatives(b);
    double* dc = cache.derivatives(slot);
    for (unsigned i = 0; i < n; ++i)
        for (unsigned j = 0; j < n; ++j) {
            double* out = dc + (std::size_t{i} * n + j) * q;
            for (unsigned k = 0; k < n; ++k) {
                const double xik = x[i * n + k], ykj = y[k * n + j];
                const double* dxik = dx + (std::size_t{i} * n + k) * q;
                const double* dykj = dy + (std::size_t{k} * n + j) * q;
                for (std::size_t p = 0; p < q; ++p) out[p] += dxik[p] * ykj + xik * dykj[p];
            }
        }
    return slot;
}

// One vector-matrix product, to = from * M, with the product rule for the derivatives, which lie
// state by state, q to a state. The outputs must not overlap the inputs, since `from` is still
// read while they are written. With a gradient the cache must hold derivatives.
void MarkovEvaluator::advance(const double* from, const double* dFrom, MatrixCache& cache,
                              std::size_t slot, double* to, double* dTo) {
    const unsigned n = myNStates;
    const std::size_t q = myNParameters;
    const double* m = cache.matrix(slot);
    for (unsigned j = 0; j < n; ++j) {
        double sum = 0.0;
        for (unsigned i = 0; i < n; ++i) sum += from[i] * m[i * n + j];
        to[j] = sum;
    }
    if (!myWithGradient) return;
    const double* d = cache.derivatives(slot);
    std::fill(dTo, dTo + std::size_t{n} * q, 0.0);
    for (unsigned i = 0; i < n; ++i) {
        const double* dFromI = dFrom + std::size_t{i} * q;
        for (unsigned j = 0; j < n; ++j) {
            const double mij = m[i * n + j];
            const double* dij = d + (std::size_t{i} * n + j) * q;
            double* out = dTo + std::size_t{j} * q;
            for (std::size_t p = 0; p < q; ++p) out[p] += dFromI[p] * mij + from[i] * dij[p];
        }
    }
}

// After a gap only a sum below 2^-64 is rescaled, so that most gaps pay
// nothing; the stepwise product rescales at every step, as the collapsed
// evaluator does at every level. A power of two up to 2^1000 scales exactly
// by one multiplication; beyond that (subnormal sums) ldexp does.
void MarkovEvaluator::rescale(double* alpha, double* dAlpha, std::int64_t& exponent, double below) {
    const unsigned n = myNStates;
    double sum = 0.0;
    for (unsigned j = 0; j < n; ++j) sum += alpha[j];
    // A sum of zero has no exponent to take out, and the negated tests turn a NaN away too.
    if (!(sum > 0.0) || !(sum < below)) return;
    const int e = binaryExponent(sum);
    const std::size_t derivatives = myWithGradient ? std::size_t{n} * myNParameters : 0;
    scaleByPowerOfTwo(alpha, n, e);
    // The derivatives take the same factor as the vector, so their ratio to it is unchanged. The
    // true vector is alpha times 2^exponent throughout.
    scaleByPowerOfTwo(dAlpha, derivatives, e);
    exponent += e;
}

// Replaces the single product with P^h by h one-step products. It works in myBeta, so `alpha` must
// not point there, and copies each result back instead of swapping, which leaves the caller's
// pointers valid.
void MarkovEvaluator::advanceStepwise(Key key, const char* inside, double* alpha, double* dAlpha,
                                      std::int64_t& exponent) {
    const int h = key.power;
    key.power = 1;
    // Making any power leaves its one-step factor in the cache, and the two are dropped together,
    // so this lookup finds it and needs no room.
    const std::size_t slot =
        power(*myModel->transition(), myTransitions, key, myTransitionRows, inside);
    double* beta = myBeta.data();
    double* dBeta = myDBeta.data();
    for (int t = 0; t < h; ++t) {
        advance(alpha, dAlpha, myTransitions, slot, beta, dBeta);
        std::copy(beta, beta + myNStates, alpha);
        if (myWithGradient) std::copy(dBeta, dBeta + myNStates * myNParameters, dAlpha);
        rescale(alpha, dAlpha, exponent, 1.0);
    }
}

// Evaluates all cases of the census. `results` is written in the last line, so an error in any
// case leaves it untouched.
void MarkovEvaluator::run(const LatticeCensus& census, RunResults& results, bool withGradient) {
    const unsigned n = myNStates;
    myWithGradient = withGradient;
    if (!myKeysAreSet) {
        assignKeys(*myModel->transition(), myTransitionKeys, myTransitionRows);
        if (myModel->misclassification())
            assignKeys(*myModel->misclassification(), myErrorKeys, myErrorRows);
        myKeysAreSet = true;
    }
    // A cache without derivatives cannot serve a gradient; one with them
    // serves a likelihood run too.
    if (withGradient && !myTransitions.hasDerivatives()) {
        // The two caches are switched together, which is why testing one is enough. They are not
        // switched back for a likelihood run.
        myTransitions.clear(true);
        myErrors.clear(true);
        ++myGeneration;
    }
    // The slots each gap used, remembered for this census until a cache empties.
    if (census.id() != myGapCensus) {
        myGapCensus = census.id();
        const std::size_t gaps = census.nGaps();
        // Each gap has three slots: the power for the points inside it, the step into the
        // observation and the record probabilities. Slot numbers noted for another census's gaps
        // mean nothing here, while the cached matrices stay usable.
        myGapSlots.assign(3 * gaps, 0);
        myGapGeneration.assign(gaps, 0);
        ++myGeneration;
    }
    const std::size_t q = myNParameters;
    myAlpha.resize(n);
    myBeta.resize(n);
    myDAlpha.resize(withGradient ? n * q : 0);
    myDBeta.resize(withGradient ? n * q : 0);
    myGradients.start(withGradient ? q : 0, myKeepsCaseGradients);
    myResults.clear();
    const std::vector<CaseResults::Case>& counts = census.caseResults().cases();
    for (std::size_t i = 0; i < census.cases().size(); ++i) {
        const LatticeCensus::Case& c = census.cases()[i];
        if (!c.hasPath) throw DataModelInconsistency(c.subject, kNoCompletePath);
        // The counts come from the census, whose results run parallel to its cases; just the
        // log-likelihood is filled in here.
        CaseResults::Case result = counts[i];
        result.logLikelihood = runCase(census, c);
        myResults.add(result);
    }
    // A failure the census carries is raised after its cases have run, so an error in one of them
    // comes first.
    if (census.failure()) std::rethrow_exception(census.failure());
    myResults.write(results);
}

// alpha (and its derivatives) over the starting states of case c: each
// state's starting probability times, when the first visit is weighed, the
// probability of its record; 0 for a state whose paths cannot start there.
void MarkovEvaluator::startAlpha(const LatticeCensus::Case& c, double* alpha, double* dAlpha) {
    // Expects alpha and dAlpha to be all zeros, as runCase leaves them, and writes just the
    // entries of states that can start.
    const unsigned n = myNStates;
    const std::size_t q = myNParameters;
    const Data& data = *myEnvironment->data();
    const Starts& starts = *myModel->starts();
    const double* prior = myModel->startProbabilitiesAt(c.begin);
    for (unsigned s = 0; s < n; ++s)
        if (myModel->mayStartAt(s, c.begin, data)) alpha[s] = prior[s];
    if (myWithGradient && starts.nParameters() > 0) {
        // d pi_s / d beta(t, j) = pi_s (delta_st - pi_t) x_j.
        const double* x = starts.design(c.begin);
        // The starting parameters are the last ones of the parameter vector.
        const std::size_t offset = q - starts.nParameters();
        // With starting probabilities 0.2 and 0.8, the coefficient of state 1 moves state 0 by 0.2
        // * (0 - 0.8) * x_j = -0.16 x_j and state 1 by 0.8 * (1 - 0.8) * x_j = 0.16 x_j, so the
        // changes cancel.
        for (unsigned s = 0; s < n; ++s) {
            if (alpha[s] == 0.0) continue;
            for (unsigned t = 0; t < n; ++t)
                for (std::size_t j = 0; j < starts.nColumns(); ++j) {
                    const int p = starts.position(t, j);
                    // A coefficient without a position is not a parameter and gets no derivative.
                    if (p < 0) continue;
                    dAlpha[s * q + offset + static_cast<std::size_t>(p)] +=
                        prior[s] * ((s == t ? 1.0 : 0.0) - prior[t]) * x[j];
                }
        }
    }
    if (!myModel->weighsRoot()) return;
    const int record = myModel->weighedRecord(c.begin, data);
    if (record == -1) return;
    // Emptying the error cache here also invalidates the slots remembered for gaps, hence the
    // raised generation.
    if (myErrors.makeRoom(slotsForPower(1))) ++myGeneration;
    const std::size_t slot = power(*myModel->misclassification(), myErrors,
                                   Key{myErrorKeys[c.begin], 1, -1}, myErrorRows, nullptr);
    std::vector<char>& onLattice = myStartFlags;
    onLattice.assign(n, 0);
    // The first visit has no gap whose flags could be used, so the states with a positive start
    // stand in; a state that cannot start raises no error for an impossible record.
    for (unsigned s = 0; s < n; ++s) onLattice[s] = alpha[s] > 0.0;
    weighRecord(slot, c.begin, record, onLattice.data(), c.subject, alpha, dAlpha);
}

// alpha[j] *= P(the record of `row` | j), a single state or a censored set,
// with the product rule on the derivatives.
void MarkovEvaluator::weighRecord(std::size_t slot, unsigned long long row, int record,
                                  const char* onLattice, int subject, double* alpha,
                                  double* dAlpha) {
    const unsigned n = myNStates;
    const std::size_t q = myNParameters;
    const double* e = myErrors.matrix(slot);
    const double* de = myWithGradient ? myErrors.derivatives(slot) : nullptr;
    std::vector<unsigned>& single = mySingleRecord;
    single.assign(1, 0);
    const std::vector<unsigned>* seen = &single;
    // A censored record is weighted by the sum over its set: with probabilities 0.1 and 0.05 for
    // its two states, alpha[j] is multiplied by 0.15.
    if (record >= 0)
        single[0] = static_cast<unsigned>(record);
    else
        seen = &myModel->starts()->censored(row);
    for (unsigned j = 0; j < n; ++j) {
        double ej = 0.0;
        for (unsigned o : *seen) ej += e[j * n + o];
        if (onLattice[j] && ej == 0.0 && myModel->isImpossibleRecord(j, record, row))
            throw DataModelInconsistency(subject, kImpossibleObservation);
        // The derivatives go first, because the product rule needs alpha[j] before it is
        // multiplied.
        if (myWithGradient) {
            double* out = dAlpha + j * q;
            for (std::size_t p = 0; p < q; ++p) {
                double dej = 0.0;
                for (unsigned o : *seen) dej += de[(std::size_t{j} * n + o) * q + p];
                out[p] = out[p] * ej + alpha[j] * dej;
            }
        }
        alpha[j] *= ej;
    }
}

// Carries the vector through the case's observations and returns the log of its final sum. The
// pointers alpha and dAlpha must follow myAlpha and myDAlpha after each swap.
double MarkovEvaluator::runCase(const LatticeCensus& census, const LatticeCensus::Case& c) {
    const unsigned n = myNStates;
    const std::size_t q = myNParameters;
    const AbstractSpecification& transition = *myModel->transition();
    const AbstractSpecification* errors = myModel->misclassification();
    const Array1D<int>& observed = myEnvironment->data()->state();
    double* alpha = myAlpha.data();
    double* dAlpha = myDAlpha.data();
    std::fill(alpha, alpha + n, 0.0);
    if (myWithGradient) std::fill(dAlpha, dAlpha + n * q, 0.0);
    if (myModel->starts())
        startAlpha(c, alpha, dAlpha);
    else
        alpha[myModel->initialState()] = 1.0;
    std::int64_t exponent = 0;
    // Clears the states that are off the lattice at the current point, with their derivatives, so
    // that nothing flows on from them.
    const auto drop = [&](const char* onLattice) {
        for (unsigned j = 0; j < n; ++j) {
            if (onLattice[j]) continue;
            alpha[j] = 0.0;
            if (myWithGradient) std::fill(dAlpha + j * q, dAlpha + (j + 1) * q, 0.0);
        }
    };
    // Swapping leaves the vector from before the step in myBeta, which allows a step to be undone
    // as long as no other has followed.
    const auto step = [&](std::size_t slot) {
        advance(alpha, dAlpha, myTransitions, slot, myBeta.data(), myDBeta.data());
        std::swap(myAlpha, myBeta);
        std::swap(myDAlpha, myDBeta);
        alpha = myAlpha.data();
        dAlpha = myDAlpha.data();
    };
    for (unsigned long long row = c.begin + 1; row < c.end; ++row) {
        const std::size_t gap = c.firstGap + (row - c.begin - 1);
        // With g = 5 the vector is multiplied by the fourth power for the points inside the gap,
        // then by one step into the observation. With g = 1 there are no points between, and
        // slots[0] is neither filled nor read.
        const int g = census.steps(gap);
        // The points inside the gap carry the earlier observation's row (the
        // later one's with closing rows), and only states on the lattice
        // there are kept; the step into the observation reads its own row.
        const unsigned long long between = myIsClosingRows ? row : row - 1;
        const Key key{myTransitionKeys[between], g - 1, census.inside(gap)};
        const char* inside = census.insideFlags(key.inside);
        std::uint32_t* slots = &myGapSlots[3 * gap];
        if (myGapGeneration[gap] != myGeneration) {
            // Room is made for the whole gap before any matrix is looked up. If that empties a
            // cache, the raised generation makes other gaps look up their slots again when they
            // are next reached.
            if (myTransitions.makeRoom(slotsForPower(g))) ++myGeneration;
            if (errors && myErrors.makeRoom(slotsForPower(1))) ++myGeneration;
            if (g >= 2)
                slots[0] = static_cast<std::uint32_t>(
                    power(transition, myTransitions, key, myTransitionRows, inside));
            slots[1] = static_cast<std::uint32_t>(power(transition, myTransitions,
                                                        Key{myTransitionKeys[row], 1, -1},
                                                        myTransitionRows, nullptr));
            if (errors)
                slots[2] = static_cast<std::uint32_t>(
                    power(*errors, myErrors, Key{myErrorKeys[row], 1, -1}, myErrorRows, nullptr));
            myGapGeneration[gap] = myGeneration;
        }
        if (g >= 2) {
            bool stepwise = !myTransitions.isExact(slots[0]);
            if (!stepwise) {
                step(slots[0]);
                double mass = 0.0;
                for (unsigned j = 0; j < n; ++j) mass += alpha[j];
                // Above this limit underflow does no harm: a term lost below 2^-1022 is less than
                // 2^-122 of a mass of 2^-900, far beyond the 53 bits of a double.
                if (mass < kTinyMass) {
                    // Back to where the gap started, which the step left in myBeta.
                    std::swap(myAlpha, myBeta);
                    std::swap(myDAlpha, myDBeta);
                    alpha = myAlpha.data();
                    dAlpha = myDAlpha.data();
                    stepwise = true;
                }
            }
            if (stepwise) {
                advanceStepwise(key, inside, alpha, dAlpha, exponent);
                alpha = myAlpha.data();
                dAlpha = myDAlpha.data();
            }
            // The last point before the observation has flags of its own, apart from those built
            // into the power.
            drop(census.before(gap));
        }
        step(slots[1]);
        drop(census.at(gap));
        // With modelled starts and misclassification the model decides which record counts;
        // otherwise the observed state is taken. A negative value other than the censored mark
        // leaves the vector unweighted.
        const int o = myModel->starts() && errors
                          ? myModel->weighedRecord(row, *myEnvironment->data())
                          : observed[row];
        if (errors && o == Model::kCensoredRecord) {
            weighRecord(slots[2], row, o, census.at(gap), c.subject, alpha, dAlpha);
        } else if (errors && o >= 0) {
            const unsigned seen = static_cast<unsigned>(o);
            const std::size_t slot = slots[2];
            const double* e = myErrors.matrix(slot);
            const double* de = myWithGradient ? myErrors.derivatives(slot) : nullptr;
            for (unsigned j = 0; j < n; ++j) {
                const double ej = e[j * n + seen];
                // A probability that merely comes out as 0 is let through; the error is raised for
                // a structural zero, in a state the lattice allows here.
                if (myErrorsCanBeImpossible && census.at(gap)[j] && ej == 0.0 &&
                    errors->isStructuralZero(j, seen))
                    throw DataModelInconsistency(c.subject, kImpossibleObservation);
                if (myWithGradient) {
                    double* out = dAlpha + j * q;
                    const double* dej = de + (std::size_t{j} * n + seen) * q;
                    for (std::size_t p = 0; p < q; ++p) out[p] = out[p] * ej + alpha[j] * dej[p];
                }
                alpha[j] *= ej;
            }
        }
        rescale(alpha, dAlpha, exponent, kRescaleBelow);
    }
    double likelihood = 0.0;
    for (unsigned j = 0; j < n; ++j) likelihood += alpha[j];
    if (myWithGradient) {
        double* gradient = myGradients.startCase();
        // This is the derivative of the logarithm, dL / L. Both parts carry the same power of two,
        // so the exponent drops out: 0.1 / 0.5 is 0.2 whatever has been scaled away.
        for (unsigned j = 0; j < n; ++j)
            for (std::size_t p = 0; p < q; ++p) gradient[p] += dAlpha[j * q + p] / likelihood;
        myGradients.finishCase();
    }
    // The exponent is put back here: a final sum of 0.5 with exponent -10 stands for a likelihood
    // of 2^-11.
    return logOfScaled(likelihood, exponent);
}

}  // namespace qorvel
