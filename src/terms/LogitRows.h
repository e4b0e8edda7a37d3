#ifndef QORVEL_TERMS_LOGITROWS_H
#define QORVEL_TERMS_LOGITROWS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/Array1D.h"
#include "core/Array2D.h"

namespace qorvel {

class Data;
class InterceptCoefficients;
class SlopeCoefficients;
class Specification;

// One row of a logit's matrix, and its log-derivatives, straight from the
// arrays they read: the coefficients, the covariates of one data row and the
// history values of the node left. Specification::evaluate computes every
// row through the Environment's cache and change tests, which costs far more
// than the arithmetic when the history values differ at every node; the
// routes that need only the row of the state left call this instead.
//
// The numbers are those of Specification::evaluate and addLogGradient, bit
// for bit: the linear predictors are summed member by member and term by term
// in the same order, and the row goes through the specification's own
// softmax. Only the row's own predictors are computed, and they are split
// where the sum allows it: the intercepts and covariate terms are the same
// for every node of one state that enters one data row (a caller's Memo
// keeps them), the path terms (time in state and its relatives, time since
// start) are added per node, one multiply-add per term and predictor.
//
// Read-only: one instance serves every thread, each with its own Memo.
class LogitRows {
public:
    // The most states a row may have.
    static constexpr std::size_t kMaxStates = 64;

    // Null when `specification` is not exactly a Specification whose linear
    // product is intercepts, regular-covariate products and path-dependent
    // products (alone or in a sum), or has more than kMaxStates states; its
    // rows then come from evaluate() as before. `specification` must outlive
    // the result.
    static std::unique_ptr<LogitRows> make(const Specification& specification);

    // What row() keeps between calls on one thread: per state left, the
    // part of its predictors that the nodes entering one data row share (the
    // members before the first path-dependent one), for the data row of the
    // last call. Consecutive rows of a lattice level mostly share it.
    class Memo {
    public:
        Memo() = default;

    private:
        friend class LogitRows;
        std::uint64_t mySerial = 0;  // of the LogitRows the parts are of; 0 for none
        const Data* myData = nullptr;
        std::vector<std::size_t> myRows;  // per state, the data row of its part; npos for none
        std::vector<double> myParts;      // per state, kMaxStates predictors
    };

    // Row `from` of the matrix at a node in data row `row` of `data` whose
    // predecessor has history values `history` (null when there are none):
    // values[0] ... values[n - 1], 0 in the cells that are not allowed.
    void row(unsigned from, const Data& data, std::size_t row, const double* history,
             double* values) const;
    // The same, the shared part of the predictors taken from `memo` when it
    // holds that of `row` (and kept there otherwise).
    void row(unsigned from, const Data& data, std::size_t row, const double* history,
             double* values, Memo& memo) const;
    // gradient[p] += sum over states k of weights[k] times d log P(from, k) /
    // d(parameter p) at the same node, `probabilities` being the row that
    // row() gives there; `weights` is zero wherever the row is.
    void addLogGradient(unsigned from, const Data& data, std::size_t row, const double* history,
                        const double* probabilities, const double* weights, double* gradient) const;

    // What addKeyGradient keeps between calls for one gradient: per state
    // left, the summed cell weights of the terms before the first
    // path-dependent one, for one data row at a time.
    class KeySums {
    public:
        KeySums() = default;

    private:
        friend class LogitRows;
        std::uint64_t mySerial = 0;       // of the LogitRows the sums are of; 0 for none
        std::vector<std::size_t> myRows;  // per state, the data row of its sums; npos for none
        std::vector<double> mySums;       // per state, kMaxStates cell weights
    };
    // addLogGradient's gradient in two parts: the path-dependent terms (and
    // the terms after them) now, the shared terms' cell weights summed in
    // `sums` over the calls for one state and data row, and added to
    // `gradient` by a call for another data row or by finishKeyGradients,
    // so that a data row's covariates are multiplied once for the many
    // history values that enter it. The sums in another order than
    // addLogGradient's: equal to its gradient up to rounding.
    inline void addKeyGradient(unsigned from, const Data& data, std::size_t row,
                               const double* history, const double* probabilities,
                               const double* weights, KeySums& sums, double* gradient) const;
    // Adds what `sums` holds for `data` to `gradient` and empties it.
    void finishKeyGradients(const Data& data, KeySums& sums, double* gradient) const;

    // The keys of one gradient, for addKeyGradients: key j has the shared row
    // rows[j] and the data row dataRows[levels[j]]; shared row g has the
    // state left states[g], the history values history + g * nHistory and
    // the probabilities probabilities + g * nStates; key j's weights are
    // weights + j * nStates.
    struct Keys {
        std::size_t count = 0;
        const std::uint32_t* rows = nullptr;
        const std::uint32_t* levels = nullptr;
        const std::size_t* dataRows = nullptr;
        const std::uint16_t* states = nullptr;
        const double* history = nullptr;
        std::size_t nHistory = 0;
        const double* probabilities = nullptr;
        const double* weights = nullptr;
    };
    // addKeyGradient for each key in turn, then finishKeyGradients.
    void addKeyGradients(const Data& data, const Keys& keys, KeySums& sums, double* gradient) const;

private:
    static constexpr std::size_t kAccumulatedCells = 3;
    // One member of the linear product over one row's predictors, in the
    // sum's order: intercepts, or slopes times the covariates of the data row
    // or times path values.
    struct Term {
        bool isPath = false;
        std::size_t nValues = 0;             // values multiplied; 0 for intercepts
        std::vector<std::size_t> slots;      // per value, its history slot (path values)
        std::vector<double> coefficients;    // per predictor, per value from the last
        std::vector<std::size_t> positions;  // per value, per predictor: parameter position
    };
    struct Row {
        std::vector<std::size_t> cells;  // per predictor, the state its cell enters
        std::vector<Term> terms;
        // The terms from myShared on, when all are path terms, flattened for
        // addKeyGradient: per value its history slot, and per value, per
        // predictor its parameter position.
        bool flatPath = false;
        std::vector<std::size_t> pathSlots, pathPositions;
        // For addKeyGradients, when flatPath holds with one path value and at
        // most kAccumulatedCells cells: the distinct parameter positions of its cells
        // (nAccumulators of them; 0 for a row that does not qualify), and
        // per cell the index of its own among them.
        std::size_t nAccumulators = 0;
        std::size_t accumulatorPositions[kAccumulatedCells] = {},
                    accumulatorOf[kAccumulatedCells] = {};
    };

    explicit LogitRows(const Specification& specification);

    // Terms [begin, end) of the linear predictors of row r, summed into eta[0]
    // ... eta[count - 1] (the first of all terms assigned).
    void addTerms(const Row& r, std::size_t begin, std::size_t end, const Data& data,
                  std::size_t row, const double* history, double* eta) const;
    // gradient += w[j] times d eta[j] / d(parameter) for terms [begin, end) of row r.
    void addTermGradients(const Row& r, std::size_t begin, std::size_t end, const Data& data,
                          std::size_t row, const double* history, const double* w,
                          double* gradient) const;
    // The cell weights of row `from`: w[j] = the weight of cell j minus its
    // probability times the row's total weight; false when the total is 0.
    bool cellWeights(unsigned from, const double* probabilities, const double* weights,
                     double* w) const;
    // addKeyGradient's part for rows without flatPath, and for a data row
    // other than that of the sums.
    void addKeyGradientSlowly(unsigned from, const Data& data, std::size_t row,
                              const double* history, const double* probabilities,
                              const double* weights, KeySums& sums, double* gradient) const;
    // addKeyGradient's quick path for a row of kCells cells whose path
    // positions are kAccumulators distinct ones (nAccumulators).
    template <std::size_t kCells, std::size_t kAccumulators>
    void addKeyCells(const Row& r, unsigned from, const double* history,
                     const double* probabilities, const double* weights, KeySums& sums,
                     double* gradient) const;
    // Adds the sums of state `from` to `gradient`, empties them and sets their data row to `row`.
    void flushKeySums(unsigned from, const Data& data, std::size_t row, KeySums& sums,
                      double* gradient) const;

    const Specification* mySpecification;
    std::uint64_t mySerial;    // tells memos of different instances apart
    std::size_t myShared = 0;  // the leading terms that read no path values
    std::vector<Row> myRows;   // per state left
};

// In the header, so that the loops over many keys inline it.
__attribute__((always_inline)) inline void LogitRows::addKeyGradient(
    unsigned from, const Data& data, std::size_t row, const double* history,
    const double* probabilities, const double* weights, KeySums& sums, double* gradient) const {
    const Row& r = myRows[from];
    if (!r.flatPath || sums.mySerial != mySerial || sums.myRows[from] != row) {
        addKeyGradientSlowly(from, data, row, history, probabilities, weights, sums, gradient);
        return;
    }
    const std::size_t count = r.cells.size();
    const std::size_t* cells = r.cells.data();
    double total = weights[from];
    for (std::size_t j = 0; j < count; ++j) total += weights[cells[j]];
    if (total == 0.0) return;
    double* sum = &sums.mySums[std::size_t{from} * kMaxStates];
    const std::size_t nv = r.pathSlots.size();
    const std::size_t* slots = r.pathSlots.data();
    const std::size_t* positions = r.pathPositions.data();
    for (std::size_t j = 0; j < count; ++j) {
        const double w = weights[cells[j]] - probabilities[cells[j]] * total;
        sum[j] += w;
        for (std::size_t v = 0; v < nv; ++v)
            gradient[positions[v * count + j]] += w * history[slots[v]];
    }
}

}  // namespace qorvel

#endif
