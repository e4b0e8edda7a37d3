/*
 * Copies a logit specification's coefficients and parameter positions into flat per-state arrays,
 * then computes single matrix rows and their parameter gradients from those arrays. The leading
 * terms that read no path values depend only on the state left and the data row, so their work is
 * shared: a Memo keeps their predictors, and a KeySums collects their cell weights until a flush
 * multiplies them by the covariates. Both carry the serial of the instance that filled them. A
 * gradient built key by key is complete only after finishKeyGradients has flushed the last sums.
 */
#include "terms/LogitRows.h"

#include <algorithm>
#include <atomic>
#include <typeinfo>

#include "data/Data.h"
#include "terms/Coefficients.h"
#include "terms/LinearProduct.h"
#include "terms/Specification.h"

namespace qorvel {
namespace {

// Incremented before use, so the first instance gets 1 and the 0 of a fresh Memo or KeySums
// matches no instance. Atomic, so that instances made on different threads still get different
// serials.
std::atomic<std::uint64_t> theSerials{0};

// The largest std::size_t, which serves as no data row's index: it marks a state whose part or
// sums hold nothing yet.
constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);

}  // namespace

LogitRows::LogitRows(const Specification& specification)
    : mySpecification(&specification), mySerial(++theSerials) {}

// The coefficients are copied by value, so a result does not follow later changes to the
// specification's slopes or intercepts; make a new one after such a change.
std::unique_ptr<LogitRows> LogitRows::make(const Specification& specification) {
    // The exact type is asked for because a derived class could compute its rows in another way,
    // which the copied arrays would not show.
    if (typeid(specification) != typeid(Specification)) return nullptr;
    const Array2D<bool>& allowed = specification.allowed();
    const std::size_t n = allowed.columns();
    // row() and the gradient methods keep their predictors and cell weights in stack arrays of
    // kMaxStates elements, so a larger n must not get past this point.
    if (n > kMaxStates) return nullptr;
    // The members, as evaluate() sums them.
    std::vector<const AbstractLinearProduct*> members;
    const AbstractLinearProduct& product = specification.linearProduct();
    if (typeid(product) == typeid(SumLinearProducts)) {
        // Only one level is unpacked: a sum nested inside this one is none of the member types
        // accepted below and ends in a null result.
        for (const auto& member : static_cast<const SumLinearProducts&>(product).members())
            members.push_back(member.get());
        // Without a member there would be no term 0, the one that assigns the predictors in
        // addTerms, and they would be read unset.
        if (members.empty()) return nullptr;
    } else {
        members.push_back(&product);
    }
    std::unique_ptr<LogitRows> rows(new LogitRows(specification));
    rows->myRows.resize(n);
    // Index of the current row's first predictor among those of the whole product, which run
    // through the cells state by state. With 3 states and every move allowed, the rows begin at 0,
    // 2 and 4.
    std::size_t begin = 0;
    for (std::size_t i = 0; i < n; ++i) {
        Row& r = rows->myRows[i];
        // The cell of staying in i gets no predictor even when allowed. The remaining cells are
        // kept in ascending order of k, which is also the order of their predictors.
        for (std::size_t k = 0; k < n; ++k)
            if (k != i && allowed(i, k)) r.cells.push_back(k);
        const std::size_t count = r.cells.size();
        // Every row receives one term per member in member order, so term t has the same kind in
        // all rows. The count of shared terms below relies on this.
        for (const AbstractLinearProduct* member : members) {
            Term term;
            const SlopeCoefficients* slopes = nullptr;
            if (typeid(*member) == typeid(ConstantLinearProduct)) {
                const InterceptCoefficients& intercepts =
                    static_cast<const ConstantLinearProduct*>(member)->intercepts();
                if (intercepts.coefficients().size() < begin + count) return nullptr;
                for (std::size_t j = 0; j < count; ++j) {
                    // Cells with the same constraint get the same parameter position, so their
                    // gradient contributions add up in one element.
                    term.coefficients.push_back(intercepts.coefficients()[begin + j]);
                    term.positions.push_back(intercepts.firstParameter() +
                                             intercepts.constraints()[begin + j]);
                }
                r.terms.push_back(std::move(term));
                continue;
            }
            if (typeid(*member) == typeid(DataLinearProduct)) {
                const auto* data = static_cast<const DataLinearProduct*>(member);
                // addTerms reads data.covariates() only, so a product over the misclassification
                // covariates cannot be represented.
                if (data->isMisclassification()) return nullptr;
                slopes = &data->slopes();
                // The covariates are the data's, as many as it has: known per run.
                term.nValues = slopes->coefficients().rows();
            } else if (typeid(*member) == typeid(PathDependentLinearProduct)) {
                const auto* path = static_cast<const PathDependentLinearProduct*>(member);
                slopes = &path->slopes();
                term.isPath = true;
                term.nValues = path->indices().size();
                for (std::size_t k = 0; k < term.nValues; ++k)
                    term.slots.push_back(static_cast<std::size_t>(path->indices()[k]));
                // Slope rows beyond the number of path values are accepted and ignored; fewer
                // would make the copy below read outside the matrix.
                if (slopes->coefficients().rows() < term.nValues) return nullptr;
            } else {
                return nullptr;
            }
            const Array2D<double>& b = slopes->coefficients();
            if (b.columns() < begin + count) return nullptr;
            // Stored from the last value to the first, so that addTerms can sum in that order
            // while reading forward. With two values, two cells and begin 0 the order is b(1,0),
            // b(0,0), b(1,1), b(0,1).
            for (std::size_t j = 0; j < count; ++j)
                for (std::size_t k = term.nValues; k-- > 0;)
                    term.coefficients.push_back(b(k, begin + j));
            // The opposite nesting to the coefficients: all cells of value 0, then all cells of
            // value 1, because addTermGradients takes one value at a time across the cells.
            for (std::size_t k = 0; k < term.nValues; ++k)
                for (std::size_t j = 0; j < count; ++j)
                    term.positions.push_back(slopes->firstParameter() +
                                             slopes->constraints()(k, begin + j));
            r.terms.push_back(std::move(term));
        }
        begin += count;
    }
    // The first row can speak for all. Counting stops at the first path term, so a covariate term
    // behind it is not shared: intercepts, covariates, path, covariates gives 2.
    const std::vector<Term>& terms = rows->myRows.front().terms;
    while (rows->myShared < terms.size() && !terms[rows->myShared].isPath) ++rows->myShared;
    for (Row& r : rows->myRows) {
        // A row with no terms after the shared ones also stays flat, with empty path arrays. When
        // a later term is not a path term, the arrays may be left partly filled, and flatPath
        // being false keeps them from being read.
        r.flatPath = true;
        for (std::size_t t = rows->myShared; t < r.terms.size(); ++t) {
            const Term& term = r.terms[t];
            if (!term.isPath) {
                r.flatPath = false;
                break;
            }
            // Each term's positions come in blocks of one value times all cells, so appending
            // terms keeps the rule that value v of cell j lies at v * count + j.
            r.pathSlots.insert(r.pathSlots.end(), term.slots.begin(), term.slots.end());
            r.pathPositions.insert(r.pathPositions.end(), term.positions.begin(),
                                   term.positions.end());
        }
        const std::size_t count = r.cells.size();
        // Rows passed over here keep nAccumulators at 0, which sends them through addKeyGradient
        // in addKeyGradients.
        if (!r.flatPath || r.pathSlots.size() != 1 || count == 0 || count > kAccumulatedCells)
            continue;
        // Cells of one parameter (a constrained slope) share its accumulator,
        // which then takes their shares in cell order, as the gradient does.
        for (std::size_t j = 0; j < count; ++j) {
            // Positions 7, 9, 7 give accumulatorPositions 7, 9, accumulatorOf 0, 1, 0 and
            // nAccumulators 2.
            const std::size_t position = r.pathPositions[j];
            std::size_t a = 0;
            while (a < r.nAccumulators && r.accumulatorPositions[a] != position) ++a;
            if (a == r.nAccumulators) r.accumulatorPositions[r.nAccumulators++] = position;
            r.accumulatorOf[j] = a;
        }
    }
    return rows;
}

// Each member as its product computes it (SlopeCoefficients::multiply sums
// from the last value to the first, from 0), the first member taken as it is
// and the others added in order, as SumLinearProducts does.
void LogitRows::addTerms(const Row& r, std::size_t begin, std::size_t end, const Data& data,
                         std::size_t row, const double* history, double* eta) const {
    const std::size_t count = r.cells.size();
    const Array2D<double>& covariates = data.covariates();
    // Covariates lie along the matrix rows and data rows along its columns, so value k of this
    // data row is x[k * stride]. With 100 columns, value 2 of data row 5 is element 205.
    const double* x = covariates.elements().size() == 0 ? nullptr : &covariates.elements()[0] + row;
    const std::size_t stride = covariates.columns();
    for (std::size_t t = begin; t < end; ++t) {
        const Term& term = r.terms[t];
        const double* c = term.coefficients.data();
        const std::size_t nv = term.nValues;
        for (std::size_t j = 0; j < count; ++j) {
            double value;
            if (nv == 0 && !term.isPath) {
                value = c[j];
            } else if (term.isPath) {
                const double* cj = c + j * nv;
                value = 0.0;
                for (std::size_t k = nv, at = 0; k-- > 0; ++at)
                    value += history[term.slots[k]] * cj[at];
            } else {
                // A data matrix with fewer covariates than slope rows reads only its own.
                const std::size_t nx = covariates.rows();
                const double* cj = c + j * nv;
                value = 0.0;
                // The index into the coefficients advances even for a value that is skipped, which
                // keeps each remaining value paired with its own slope.
                for (std::size_t k = nv, at = 0; k-- > 0; ++at)
                    if (k < nx) value += x[k * stride] * cj[at];
            }
            // Term 0 overwrites, so eta may come in unset when begin is 0. For a later begin it
            // must already hold the sum of the terms before.
            if (t == 0)
                eta[j] = value;
            else
                eta[j] += value;
        }
    }
}

void LogitRows::row(unsigned from, const Data& data, std::size_t row, const double* history,
                    double* values) const {
    double eta[kMaxStates];
    const Row& r = myRows[from];
    addTerms(r, 0, r.terms.size(), data, row, history, eta);
    mySpecification->computeRowFrom(from, eta, values);
}

void LogitRows::row(unsigned from, const Data& data, std::size_t row, const double* history,
                    double* values, Memo& memo) const {
    const std::size_t n = myRows.size();
    // The data are recognised by address alone, so the covariates must stay unchanged for as long
    // as a memo is used with them.
    if (memo.mySerial != mySerial || memo.myData != &data) {
        memo.mySerial = mySerial;
        memo.myData = &data;
        memo.myRows.assign(n, kNoRow);
        // Old numbers may survive the resize, but with every entry of myRows reset none is read
        // before it is recomputed.
        memo.myParts.resize(n * kMaxStates);
    }
    const Row& r = myRows[from];
    double* part = &memo.myParts[std::size_t{from} * kMaxStates];
    if (memo.myRows[from] != row) {
        addTerms(r, 0, myShared, data, row, history, part);
        memo.myRows[from] = row;
    }
    double eta[kMaxStates];
    // The path terms go onto a copy, so the memo keeps the shared part alone for the next node.
    // When no term is shared, term 0 is a path term and overwrites whatever was copied.
    std::copy(part, part + r.cells.size(), eta);
    addTerms(r, myShared, r.terms.size(), data, row, history, eta);
    mySpecification->computeRowFrom(from, eta, values);
}

// Specification::addLogGradient: d log P(i, k) / d eta(i, c) = [k == c] - P(i, c),
// so sum over k of weights[k] d log P(i, k) / d eta(i, c) is
// weights[c] - P(i, c) times the row's total weight.
bool LogitRows::cellWeights(unsigned from, const double* probabilities, const double* weights,
                            double* w) const {
    const Row& r = myRows[from];
    const std::size_t count = r.cells.size();
    // The weight of staying counts in the total though that cell has no predictor. From state 0
    // with weights 1, 3 and probabilities 0.6, 0.4 the total is 4 and w[0] = 3 - 0.4 * 4 = 1.4.
    double total = weights[from];
    for (std::size_t k : r.cells) total += weights[k];
    // w is left unwritten here, so a caller must return on false before reading it.
    if (total == 0.0) return false;
    for (std::size_t j = 0; j < count; ++j)
        w[j] = weights[r.cells[j]] - probabilities[r.cells[j]] * total;
    return true;
}

// Chained through the members as their addGradient does.
void LogitRows::addTermGradients(const Row& r, std::size_t begin, std::size_t end, const Data& data,
                                 std::size_t row, const double* history, const double* w,
                                 double* gradient) const {
    const std::size_t count = r.cells.size();
    const Array2D<double>& covariates = data.covariates();
    const double* x = covariates.elements().size() == 0 ? nullptr : &covariates.elements()[0] + row;
    const std::size_t stride = covariates.columns();
    for (std::size_t t = begin; t < end; ++t) {
        const Term& term = r.terms[t];
        const std::size_t* p = term.positions.data();
        if (term.nValues == 0 && !term.isPath) {
            // A predictor's derivative with respect to its own intercept is 1, so the cell weight
            // is added as it is.
            for (std::size_t j = 0; j < count; ++j) gradient[p[j]] += w[j];
            continue;
        }
        // The same limit as in addTerms: slopes without a covariate in the data had no part in the
        // predictor and get no gradient.
        const std::size_t nv =
            term.isPath ? term.nValues : std::min(term.nValues, covariates.rows());
        for (std::size_t k = 0; k < nv; ++k) {
            const double value = term.isPath ? history[term.slots[k]] : x[k * stride];
            if (value == 0.0) continue;
            const std::size_t* pk = p + k * count;
            for (std::size_t j = 0; j < count; ++j) gradient[pk[j]] += w[j] * value;
        }
    }
}

void LogitRows::addLogGradient(unsigned from, const Data& data, std::size_t row,
                               const double* history, const double* probabilities,
                               const double* weights, double* gradient) const {
    const Row& r = myRows[from];
    double w[kMaxStates];
    if (!cellWeights(from, probabilities, weights, w)) return;
    addTermGradients(r, 0, r.terms.size(), data, row, history, w, gradient);
}

void LogitRows::addKeyGradientSlowly(unsigned from, const Data& data, std::size_t row,
                                     const double* history, const double* probabilities,
                                     const double* weights, KeySums& sums, double* gradient) const {
    const std::size_t n = myRows.size();
    // Sums still held for another instance are dropped here, not added, so finishKeyGradients of
    // that instance has to run first. A KeySums does not record its Data either: finish before
    // passing other data.
    if (sums.mySerial != mySerial) {
        sums.mySerial = mySerial;
        sums.myRows.assign(n, kNoRow);
        sums.mySums.assign(n * kMaxStates, 0.0);
    }
    // Has to come before the quick call below: it makes the sums' data row equal to `row`, so that
    // addKeyGradient does not come straight back here.
    if (sums.myRows[from] != row) flushKeySums(from, data, row, sums, gradient);
    const Row& r = myRows[from];
    if (r.flatPath) {
        addKeyGradient(from, data, row, history, probabilities, weights, sums, gradient);
        return;
    }
    double w[kMaxStates];
    if (!cellWeights(from, probabilities, weights, w)) return;
    // Only the terms from the first path term on are added now; the same weights go into the sums
    // for the shared ones.
    addTermGradients(r, myShared, r.terms.size(), data, row, history, w, gradient);
    double* sum = &sums.mySums[std::size_t{from} * kMaxStates];
    for (std::size_t j = 0; j < r.cells.size(); ++j) sum[j] += w[j];
}

void LogitRows::flushKeySums(unsigned from, const Data& data, std::size_t row, KeySums& sums,
                             double* gradient) const {
    const Row& r = myRows[from];
    double* sum = &sums.mySums[std::size_t{from} * kMaxStates];
    if (sums.myRows[from] != kNoRow) {
        // Uses the data row the sums were collected for, not the new `row`. The null history is
        // never read, since the terms before myShared are not path terms.
        addTermGradients(r, 0, myShared, data, sums.myRows[from], nullptr, sum, gradient);
        std::fill(sum, sum + r.cells.size(), 0.0);
    }
    // Set even when nothing was held, which is how a state's first data row gets recorded.
    sums.myRows[from] = row;
}

namespace {

// The shared rows of the keys a little ahead are fetched on the way, as
// they lie anywhere in the tables.
constexpr std::size_t kAhead = 8;

inline void fetchAhead(const LogitRows::Keys& keys, std::size_t j, std::size_t n) {
    // Keeps the read of keys.rows within its count: with 20 keys, only keys 0 to 11 fetch ahead.
    // The prefetches are hints and change no result.
    if (j + kAhead >= keys.count) return;
    const std::size_t ahead = keys.rows[j + kAhead];
    __builtin_prefetch(keys.probabilities + ahead * n);
    __builtin_prefetch(keys.states + ahead);
    if (keys.nHistory != 0) __builtin_prefetch(keys.history + ahead * keys.nHistory);
}

}  // namespace

// addKeyGradient's arithmetic, but each distinct path position of the row
// read and written once: cells of one constrained slope added to it in
// cell order, instead of a store and a load between them on which the next
// cell's add waits.
template <std::size_t kCells, std::size_t kAccumulators>
__attribute__((always_inline)) inline void LogitRows::addKeyCells(
    const Row& r, unsigned from, const double* history, const double* probabilities,
    const double* weights, KeySums& sums, double* gradient) const {
    double total = weights[from];
    for (std::size_t c = 0; c < kCells; ++c) total += weights[r.cells[c]];
    if (total == 0.0) return;
    double* sum = &sums.mySums[std::size_t{from} * kMaxStates];
    // Each accumulator stands for a different parameter, so loading them once and storing them
    // once at the end loses no addition.
    double accumulator[kAccumulators];
    for (std::size_t a = 0; a < kAccumulators; ++a)
        accumulator[a] = gradient[r.accumulatorPositions[a]];
    // One slot is enough, because nAccumulators is nonzero only for rows with exactly one path
    // value.
    const double h = history[r.pathSlots[0]];
    for (std::size_t c = 0; c < kCells; ++c) {
        const double w = weights[r.cells[c]] - probabilities[r.cells[c]] * total;
        sum[c] += w;
        const double share = w * h;
        // Exactly one index matches each cell. With accumulatorOf 0, 1, 0, the shares of cells 0
        // and 2 go to accumulator 0 in that order.
        for (std::size_t a = 0; a < kAccumulators; ++a)
            if (r.accumulatorOf[c] == a) accumulator[a] += share;
    }
    for (std::size_t a = 0; a < kAccumulators; ++a)
        gradient[r.accumulatorPositions[a]] = accumulator[a];
}

void LogitRows::addKeyGradients(const Data& data, const Keys& keys, KeySums& sums,
                                double* gradient) const {
    const std::size_t n = myRows.size(), nh = keys.nHistory;
    for (std::size_t j = 0; j < keys.count; ++j) {
        fetchAhead(keys, j, n);
        // Two indices are in play: g finds the state, history and probabilities, which several
        // keys may have in common, while j finds the key's own level and weights.
        const std::size_t g = keys.rows[j];
        const unsigned from = keys.states[g];
        const std::size_t row = keys.dataRows[keys.levels[j]];
        const Row& r = myRows[from];
        const double* history = nh == 0 ? nullptr : keys.history + g * nh;
        const double* probabilities = keys.probabilities + g * n;
        const double* weights = keys.weights + j * n;
        // Once the state's sums are of this data row (as addKeyGradient's
        // quick path asks).
        if (r.nAccumulators != 0 && sums.mySerial == mySerial && sums.myRows[from] == row) {
// The `continue` belongs to the loop over the keys, not to the switch, so a key handled here skips
// the general call below.
#define QORVEL_KEY_CELLS(CELLS, ACCUMULATORS)                                            \
    case CELLS * 4 + ACCUMULATORS:                                                       \
        addKeyCells<CELLS, ACCUMULATORS>(r, from, history, probabilities, weights, sums, \
                                         gradient);                                      \
        continue;
            // Multiplying by 4 keeps the pairs apart because there are at most 3 accumulators: 3
            // cells with 2 accumulators is 14. Raising kAccumulatedCells needs a larger factor and
            // more cases.
            switch (r.cells.size() * 4 + r.nAccumulators) {
                QORVEL_KEY_CELLS(1, 1)
                QORVEL_KEY_CELLS(2, 1)
                QORVEL_KEY_CELLS(2, 2)
                QORVEL_KEY_CELLS(3, 1)
                QORVEL_KEY_CELLS(3, 2)
                QORVEL_KEY_CELLS(3, 3)
                default:
                    break;
            }
#undef QORVEL_KEY_CELLS
        }
        // Also takes the first key of each state and data row, which flushes the earlier sums and
        // prepares them for the quick path of the keys that follow. Keys grouped by data row
        // therefore flush least often.
        addKeyGradient(from, data, row, history, probabilities, weights, sums, gradient);
    }
    finishKeyGradients(data, sums, gradient);
}

void LogitRows::finishKeyGradients(const Data& data, KeySums& sums, double* gradient) const {
    // Sums that were never used, or that belong to another instance, hold nothing for this one.
    if (sums.mySerial != mySerial) return;
    // Passing kNoRow as the next data row marks each state empty after its flush, so a second call
    // adds nothing.
    for (unsigned from = 0; from < sums.myRows.size(); ++from)
        flushKeySums(from, data, kNoRow, sums, gradient);
}

}  // namespace qorvel
