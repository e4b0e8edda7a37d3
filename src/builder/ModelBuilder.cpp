/*
 * Checks the host's counts, then builds the parts of a Model in a fixed sequence: history
 * computers, transition specification, initial state, misclassification specification. The
 * specifications draw their coefficient blocks through fillparvec, which moves three shared
 * cursors (next position, next fixed entry, next free value), so the order of the build calls
 * decides which parameter lands in which coefficient. Path terms go through a catalogue of
 * computers, which are marked by request, put in dependency order and given node slots; an
 * indirection table then links each term to its slot. The cursors are compared with the host's
 * sizes at the end, once the blocks have shown how many positions the model takes.
 */
#include "builder/ModelBuilder.h"

#include <algorithm>
#include <climits>
#include <set>
#include <sstream>
#include <stdexcept>

#include "history/LnHistoryComputer.h"
#include "history/TimeInPreviousStatesComputer.h"
#include "history/TimeInStateComputer.h"
#include "history/TimeSinceOriginComputer.h"
#include "terms/LinearProduct.h"

namespace qorvel {
namespace {

// Zero passes, since an absent block is a valid request. The counts are later widened to
// std::size_t, where a negative one would turn into a huge size.
void requireNonNegative(int count, const char* name) {
    if (count < 0)
        throw std::invalid_argument(std::string("'") + name + "' must not be negative; got " +
                                    std::to_string(count));
}

// The host's counts are ints; a size beyond their range is a negative count
// that was widened on the way in.
std::size_t checkedSize(std::size_t size, const char* name) {
    // With both parameter counts held to INT_MAX, their sum in fillparvec cannot wrap around.
    if (size > static_cast<std::size_t>(INT_MAX)) {
        // Casting back recovers the number the host gave: with a 64-bit size, -1 arrives as
        // 18446744073709551615 and is reported as -1 again.
        const long long asSigned = static_cast<long long>(size);
        if (asSigned < 0)
            throw std::invalid_argument(std::string("'") + name + "' must not be negative; got " +
                                        std::to_string(asSigned));
        throw std::invalid_argument(std::string("'") + name + "' must not exceed " +
                                    std::to_string(INT_MAX) + "; got " + std::to_string(size));
    }
    return size;
}

// Only exactly 1 takes the singular, so zero and negative counts read as "0 moves" or "-2 moves".
std::string counted(long long n, const char* singular, const char* plural) {
    return std::to_string(n) + " " + (n == 1 ? singular : plural);
}

// Counts the nonzero cells off the diagonal; what the diagonal holds makes no difference. For n =
// 3 and the rows 0 1 1, 0 0 1, 0 0 0 the result is 3, and that many predictors and intercept
// constraints are then expected.
std::size_t permittedCells(const int* allowed, std::size_t n) {
    std::size_t cells = 0;
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < n; ++c)
            if (r != c && allowed[r * n + c] != 0) ++cells;
    return cells;
}

std::unique_ptr<Array2D<bool>> allowedMatrix(const int* allowed, std::size_t n) {
    auto matrix = std::make_unique<Array2D<bool>>();
    matrix->setRaw(allowed, n, n);
    return matrix;
}

// The 0-based positions of `count` host constraints into a block of
// `blockSize` values, each checked while it still counts from 1.
Array1D<unsigned long long> zeroBased(const int* constraints, std::size_t count,
                                      std::size_t blockSize, const std::string& label) {
    // With a count of 0 the result is empty and `constraints` is not read. Several constraints may
    // name the same value, which makes their coefficients share one parameter.
    Array1D<unsigned long long> positions(count);
    for (std::size_t k = 0; k < count; ++k) {
        const int c = constraints[k];
        // The test for c < 1 comes first so that a negative value is never cast to an unsigned
        // size. For a block of 3, the constraints 1, 2, 3 become 0, 1, 2, while 0 and 4 throw; an
        // empty block rejects every constraint.
        if (c < 1 || static_cast<std::size_t>(c) > blockSize)
            throw std::invalid_argument(label + " constraint " + std::to_string(k + 1) + " is " +
                                        std::to_string(c) + "; constraints must lie in 1 ... " +
                                        std::to_string(blockSize) + " (the block size)");
        positions[k] = static_cast<unsigned long long>(c - 1);
    }
    return positions;
}

}  // namespace

// Only the three sizes are checked here. The vectors are not read until a block is filled, and the
// cursors start at 0 because positions count from 0 across the whole model.
ModelBuilder::ModelBuilder(const double* freeParams, const double* fullParams,
                           std::size_t nFreeParams, std::size_t nStates, std::size_t nFixed,
                           const int* fixedPositions)
    : myFreeParams(freeParams),
      myFullParams(fullParams),
      myNFreeParams(checkedSize(nFreeParams, "nFreeParams")),
      myNStates(checkedSize(nStates, "nStates")),
      myNFixed(checkedSize(nFixed, "nFixed")),
      myFixedPositions(fixedPositions),
      myFixedCursor(0),
      myFreeCursor(0),
      myNextPosition(0) {}

// The transition blocks take the first parameter positions and the misclassification blocks the
// ones after them. Swapping the two builds would still pass the final count but would hand each
// specification the other's values.
std::unique_ptr<Model> ModelBuilder::makeModel(
    const int* misclassificationType, const int* transitionAllowed,
    const int* misclassificationAllowed, const int* transitionCovariateConstraints,
    const int* misclassificationCovariateConstraints, const int* transitionInterceptConstraints,
    const int* misclassificationInterceptConstraints, const int* transitionPathConstraints,
    const int* misclassificationPathConstraints, const double* initialProbabilities,
    const int* /*ignoredArgument*/, const int* nTransitionPredictors,
    const int* nTransitionInterceptParams, const int* nMisclassificationPredictors,
    const int* nMisclassificationInterceptParams, const int* nTransitionCovariates,
    const int* nTransitionCovariateParams, const int* nMisclassificationCovariates,
    const int* nMisclassificationCovariateParams, const int* nPathTerms,
    const char* const* pathTermNames, const double* pathInitialValue,
    const int* nTransitionPathParams, const int* nMisclassificationPathParams) {
    const int type = *misclassificationType;
    const bool hasMisclassification = type != kNoMisclassification;
    // Any code that is neither none nor fixed ends up here, which is why the covariate and path
    // counts of the misclassification are read only under this flag.
    const bool isLogitMisclassification = hasMisclassification && type != kFixedMisclassification;

    // Everything is checked before anything is built, so that a bad count
    // never reaches an allocation.
    requireNonNegative(*nTransitionPredictors, "nTransitionPredictors");
    requireNonNegative(*nTransitionInterceptParams, "nTransitionInterceptParams");
    // Fixed probabilities need just these two counts; the covariate and path counts stay unread
    // for them. With no misclassification, none of the pointers in this branch is dereferenced.
    if (hasMisclassification) {
        requireNonNegative(*nMisclassificationPredictors, "nMisclassificationPredictors");
        requireNonNegative(*nMisclassificationInterceptParams, "nMisclassificationInterceptParams");
    }
    requireNonNegative(*nTransitionCovariates, "nTransitionCovariates");
    requireNonNegative(*nTransitionCovariateParams, "nTransitionCovariateParams");
    if (isLogitMisclassification) {
        requireNonNegative(*nMisclassificationCovariates, "nMisclassificationCovariates");
        requireNonNegative(*nMisclassificationCovariateParams, "nMisclassificationCovariateParams");
    }
    requireNonNegative(*nPathTerms, "nPathTerms");
    requireNonNegative(*nTransitionPathParams, "nTransitionPathParams");
    if (isLogitMisclassification)
        requireNonNegative(*nMisclassificationPathParams, "nMisclassificationPathParams");

    // The initial value is read only when there are path terms, so its pointer does not matter
    // otherwise. makeHistory returns null for zero terms, and the model then gets no computers.
    std::unique_ptr<HistoryComputers> computers =
        makeHistory(pathTermNames, *nPathTerms, *nPathTerms > 0 ? *pathInitialValue : 0.0);
    std::unique_ptr<Indirection> pathIndices;
    // Must run before `computers` is moved into the model below, because the table is worked out
    // from the slots of those computers. Both specifications use the same table.
    if (computers) pathIndices = makeHistoryIndirection(*computers);

    std::unique_ptr<AbstractSpecification> transition = makeSpecification(
        *nTransitionInterceptParams, *nTransitionPredictors, transitionInterceptConstraints,
        *nTransitionCovariateParams, *nTransitionCovariates, transitionCovariateConstraints,
        *nTransitionPathParams, *nPathTerms, transitionPathConstraints, transitionAllowed,
        pathIndices.get(), false);

    // Read while `transition` still owns its specification; it is moved into the model further
    // down.
    const int initialState = makeInitial(transition->allowed().columns(), initialProbabilities);

    std::unique_ptr<AbstractSpecification> misclassification;
    // Stays null when there is no misclassification, and the model is then given a null
    // specification.
    if (type == kFixedMisclassification) {
        misclassification = makeSimpleSpecification(
            *nMisclassificationInterceptParams, *nMisclassificationPredictors,
            misclassificationInterceptConstraints, misclassificationAllowed);
    } else if (isLogitMisclassification) {
        misclassification = makeSpecification(
            *nMisclassificationInterceptParams, *nMisclassificationPredictors,
            misclassificationInterceptConstraints, *nMisclassificationCovariateParams,
            *nMisclassificationCovariates, misclassificationCovariateConstraints,
            *nMisclassificationPathParams, *nPathTerms, misclassificationPathConstraints,
            misclassificationAllowed, pathIndices.get(), true);
    }

    // myNextPosition is passed as the number of positions taken, so this has to follow both
    // specification builds.
    auto model =
        std::make_unique<Model>(static_cast<unsigned>(initialState), std::move(transition),
                                std::move(misclassification), std::move(computers), myNextPosition);
    // If this throws, the finished model is released by its unique_ptr and the caller gets
    // nothing.
    requireEveryValueUsed();
    return model;
}

// Every free value and every fixed position must have been taken: anything
// left over means the caller's parameter vector does not describe this model.
void ModelBuilder::requireEveryValueUsed() const {
    // With 5 free values and 1 fixed position the blocks must take 6 positions; a model that takes
    // 5 is refused here.
    if (myNextPosition != myNFreeParams + myNFixed)
        throw std::invalid_argument(
            "The model takes " +
            counted(static_cast<long long>(myNextPosition), "parameter position",
                    "parameter positions") +
            ", but nFreeParams + nFixed = " + std::to_string(myNFreeParams) + " + " +
            std::to_string(myNFixed) + " = " + std::to_string(myNFreeParams + myNFixed));
    // The free cursor needs no test of its own: once the total agrees and every fixed entry was
    // honoured, the other positions number exactly nFreeParams and each took a free value. An
    // entry out of order stops the cursor for good: with fixed positions 4, 2 and six positions in
    // all, 4 is honoured, 2 is already past, and the message names element 2.
    if (myFixedCursor != myNFixed)
        throw std::invalid_argument(
            "'fixedPositions' must be strictly increasing positions below " +
            std::to_string(myNextPosition) + "; element " + std::to_string(myFixedCursor + 1) +
            " is " + std::to_string(myFixedPositions[myFixedCursor]));
}

std::unique_ptr<Specification> ModelBuilder::makeSpecification(
    int nParams, int nPredictors, const int* interceptConstraints, int nCovariateParams,
    int nCovariates, const int* covariateConstraints, int nPathParams, int nPathTerms,
    const int* pathConstraints, const int* allowed, const Indirection* pathIndices,
    bool isMisclassification) {
    const std::string name = isMisclassification ? "Misclassification" : "Transition";
    // The number of linear predictors must equal this count, because the intercept constraints and
    // the slope columns are laid out with one entry per permitted cell.
    const std::size_t cells = permittedCells(allowed, myNStates);
    if (nPredictors < 0 || static_cast<std::size_t>(nPredictors) != cells)
        throw std::invalid_argument(
            name + " specification: " +
            counted(nPredictors, "linear predictor was", "linear predictors were") +
            " given but the allowed matrix permits " +
            (isMisclassification
                 ? counted(static_cast<long long>(cells), "misclassification", "misclassifications")
                 : counted(static_cast<long long>(cells), "move", "moves")));
    // Path terms without path parameters add no slopes and take no positions, and the table is not
    // needed for them.
    const bool hasPathSlopes = nPathTerms > 0 && nPathParams > 0;
    // Each path term is a row of the slope matrix and needs its own node slot, so a table of
    // another length would leave rows without a slot or slots without a row.
    if (hasPathSlopes &&
        (pathIndices == nullptr || pathIndices->size() != static_cast<std::size_t>(nPathTerms)))
        throw std::invalid_argument(
            name + " specification: " +
            counted(nPathTerms, "path-dependent term", "path-dependent terms") + " but " +
            std::to_string(pathIndices ? pathIndices->size() : 0) + " node slots for them");

    Array1D<double> block;
    // Saved before fillparvec, which moves myNextPosition past the block; the coefficients need
    // the position where their block begins.
    const std::size_t first = myNextPosition;
    fillparvec(block, nParams);
    auto constant = std::make_unique<ConstantLinearProduct>(std::make_unique<InterceptCoefficients>(
        block, zeroBased(interceptConstraints, cells, block.size(), name + " intercept"), first));

    std::unique_ptr<AbstractLinearProduct> product;
    // The separate inserts fix the order in which the blocks take their positions: intercepts,
    // data slopes, path slopes. When there are path terms but neither covariates nor path
    // parameters, the sum holds the constant part alone.
    if (nCovariates > 0 || nPathTerms > 0) {
        auto sum = std::make_unique<SumLinearProducts>();
        sum->insert(std::move(constant));
        if (nCovariates > 0)
            sum->insert(std::make_unique<DataLinearProduct>(
                makeSlope(block, nCovariateParams, nCovariates, nPredictors, covariateConstraints,
                          name + " data slope"),
                isMisclassification));
        if (hasPathSlopes)
            sum->insert(std::make_unique<PathDependentLinearProduct>(
                makeSlope(block, nPathParams, nPathTerms, nPredictors, pathConstraints,
                          name + " path slope"),
                *pathIndices));
        product = std::move(sum);
    } else {
        // With neither covariates nor path terms, the intercepts serve as the whole product and no
        // sum is wrapped around them.
        product = std::move(constant);
    }
    return std::make_unique<Specification>(allowedMatrix(allowed, myNStates), std::move(product));
}

// Takes a single block, with no slopes, and holds the probabilities in the same intercept
// coefficients and constant product that a logit uses for its intercepts. The values still come
// out of the parameter vector, so they take positions and can be fixed or shared through
// constraints like any others.
std::unique_ptr<SimpleSpecification> ModelBuilder::makeSimpleSpecification(int nParams,
                                                                           int nProbabilities,
                                                                           const int* constraints,
                                                                           const int* allowed) {
    const std::size_t cells = permittedCells(allowed, myNStates);
    if (nProbabilities < 0 || static_cast<std::size_t>(nProbabilities) != cells)
        throw std::invalid_argument(
            "Misclassification specification: " +
            counted(nProbabilities, "fixed probability was", "fixed probabilities were") +
            " given but the allowed matrix permits " +
            counted(static_cast<long long>(cells), "misclassification", "misclassifications"));

    Array1D<double> block;
    const std::size_t first = myNextPosition;
    fillparvec(block, nParams);
    auto constants =
        std::make_unique<ConstantLinearProduct>(std::make_unique<InterceptCoefficients>(
            block, zeroBased(constraints, cells, block.size(), "Misclassification probability"),
            first));
    return std::make_unique<SimpleSpecification>(std::move(constants), myNStates,
                                                 allowedMatrix(allowed, myNStates));
}

// Rows are covariates or path terms and columns are linear predictors. The caller's `block` is
// overwritten, so whatever it held from an earlier block is gone afterwards.
std::unique_ptr<SlopeCoefficients> ModelBuilder::makeSlope(Array1D<double>& block, int nParams,
                                                           int nRows, int nColumns,
                                                           const int* constraints,
                                                           const std::string& label) {
    // Tested here as well because the method can be called without makeModel, and both numbers are
    // about to be widened and multiplied.
    requireNonNegative(nRows, "nRows");
    requireNonNegative(nColumns, "nColumns");
    const std::size_t first = myNextPosition;
    fillparvec(block, nParams);
    const std::size_t rows = static_cast<std::size_t>(nRows);
    const std::size_t columns = static_cast<std::size_t>(nColumns);
    // For 2 rows and 3 columns six constraints are read, and the last of them, at index 5, belongs
    // to row 1, column 2. If nParams is 0 while the matrix has cells, the first constraint already
    // throws.
    return std::make_unique<SlopeCoefficients>(
        block,
        Array2D<unsigned long long>(zeroBased(constraints, rows * columns, block.size(), label),
                                    columns),
        first);
}

// Example: with free values 0.1, 0.2, full vector 0.1, 9, 0.2 and fixed position 1, a count of 3
// gives the block 0.1, 9, 0.2. The fixed cursor then stands at 1, the free cursor at 2 and the
// next position at 3.
void ModelBuilder::fillparvec(Array1D<double>& block, int count) {
    const std::size_t n = count > 0 ? static_cast<std::size_t>(count) : 0;
    // Checked before the block grows: a count no parameter vector can fill
    // must not reach an allocation.
    const std::size_t total = myNFreeParams + myNFixed;  // never below myNextPosition
    // Compares with the room that is left: with 6 positions in total and 3 already taken, a block
    // of 3 fits and one of 4 throws. The cursors have not moved at that point.
    if (n > total - myNextPosition)
        throw std::invalid_argument("A block of " + counted(count, "parameter", "parameters") +
                                    " at position " + std::to_string(myNextPosition) +
                                    " runs past the " + std::to_string(total) +
                                    " parameter positions that nFreeParams + nFixed give");
    if (block.size() != n) block.resize(n);
    // Clears what an earlier block left behind, so a position that gets neither a fixed nor a free
    // value reads as 0.
    block = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t p = myNextPosition;
        // Only the entry at the cursor is compared: the list must be ascending.
        if (myFixedCursor < myNFixed && myFixedPositions[myFixedCursor] >= 0 &&
            static_cast<std::size_t>(myFixedPositions[myFixedCursor]) == p) {
            // The full vector is indexed by position, whereas the free vector has its own cursor
            // because it leaves out the fixed entries.
            block[j] = myFullParams[p];
            ++myFixedCursor;
        } else if (myFreeCursor < myNFreeParams) {
            block[j] = myFreeParams[myFreeCursor];
            ++myFreeCursor;
        }
        // Advances even when no value was found, which keeps positions in step with the full
        // vector.
        ++myNextPosition;
    }
}

// For 0, 1, 0 the result is 1. For 0.5, 0.5 the second state raises OneInitialState, and 0.5, 0
// fails the sum test, as do all zeros.
int ModelBuilder::makeInitial(std::size_t nStates, const double* probabilities) const {
    if (probabilities == nullptr) return 0;
    double sum = 0.0;
    int chosen = 0;
    for (std::size_t i = 0; i < nStates; ++i) {
        const double c = probabilities[i];
        if (c == 0) continue;
        // Tested before the single-state rule, so 1, 2 is reported as an impossible probability
        // and not as a second state. A NaN passes this test but makes the sum NaN, which can never
        // equal 1.
        if (c < 0 || c > 1) {
            std::ostringstream detail;
            // The state number in this message counts from 0, unlike the element numbers in the
            // constraint messages.
            detail << "State " << i << " has impossible probability " << c;
            throw BadInitialProbs(detail.str());
        }
        // A positive sum means that a state was already chosen, since zeros are skipped.
        if (sum > 0) throw OneInitialState();
        chosen = static_cast<int>(i);
        sum += c;
    }
    // An exact comparison is enough: at most one value was added to 0.0, so there is no rounding
    // to allow for.
    if (sum != 1.0) throw BadInitialProbs(" must sum to 1");
    return chosen;
}

std::unique_ptr<ModelBuilder::HistoryComputers> ModelBuilder::makeHistory(const char* const* names,
                                                                          int n,
                                                                          double initialValue) {
    if (n < 1) return nullptr;
    const std::vector<std::string> requests = makeRequests(names, n);
    std::unique_ptr<Catalogue> catalogue = allComputers(initialValue);
    // Marking has to come first, because the second stage takes only computers that are marked as
    // required. The ones it leaves behind are destroyed with the catalogue on return.
    makeHistoryStage1(*catalogue, requests);
    return makeHistoryStage2(*catalogue);
}

std::vector<std::string> ModelBuilder::makeRequests(const char* const* names, int n) const {
    std::vector<std::string> requests;
    for (int k = 0; k < n; ++k) {
        // Checked before the copy, as building a std::string from a null pointer is undefined.
        if (names == nullptr || names[k] == nullptr)
            throw std::invalid_argument("'pathTermNames' element " + std::to_string(k + 1) +
                                        " is missing");
        requests.emplace_back(names[k]);
    }
    return requests;
}

std::unique_ptr<ModelBuilder::Catalogue> ModelBuilder::allComputers(double initialValue) const {
    auto catalogue = std::make_unique<Catalogue>();
    catalogue->push_back(std::make_unique<TimeInStateComputer>(initialValue));
    catalogue->push_back(std::make_unique<TimeInPreviousStatesComputer>(initialValue));
    catalogue->push_back(std::make_unique<TimeSinceOriginComputer>(initialValue));
    // The list grows while `primitive` walks along it, which is fine for a std::list because
    // push_back leaves its iterators valid; a vector could reallocate under the loop.
    Catalogue::iterator primitive = catalogue->begin();
    // The bound is the number of primitives pushed above and must change with them. Running to
    // end() instead would go on to the logarithms just added and never finish.
    for (int k = 0; k < 3; ++k, ++primitive)
        catalogue->push_back(std::make_unique<LnHistoryComputer>(**primitive));
    return catalogue;
}

// The position of a request becomes the covariate index, so the order of the names decides which
// row of the path slopes a term uses. The first match in catalogue order wins.
void ModelBuilder::makeHistoryStage1(Catalogue& catalogue,
                                     const std::vector<std::string>& requests) const {
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const std::string& request = requests[i];
        const Catalogue::iterator found =
            std::find_if(catalogue.begin(), catalogue.end(),
                         [&request](const auto& c) { return c->matches(request); });
        if (found == catalogue.end()) throw UnknownTerm(request);
        (*found)->makeCovariate(i);
    }
}

// Works in passes: a computer is placed once the one it needs is no longer pending. If A needs B
// and A comes first in the catalogue, the first pass puts B in slot 0 and the second puts A in
// slot 1. Since the catalogue lists primitives ahead of their logarithms, a logarithm that needs
// its primitive can follow it within the same pass.
std::unique_ptr<ModelBuilder::HistoryComputers> ModelBuilder::makeHistoryStage2(
    Catalogue& catalogue) const {
    auto result = std::make_unique<HistoryComputers>();
    // Visited in catalogue order, so computers that become ready together keep it.
    std::vector<Catalogue::iterator> pending;
    // Holds the addresses of the computers themselves, which do not change when their unique_ptr
    // moves from the catalogue to the result.
    std::set<const HistoryComputer*> isPending;
    for (Catalogue::iterator it = catalogue.begin(); it != catalogue.end(); ++it)
        if ((*it)->isRequired()) {
            pending.push_back(it);
            isPending.insert(it->get());
        }
    std::size_t counter = 0;
    while (!pending.empty()) {
        std::vector<Catalogue::iterator> waiting;
        for (const Catalogue::iterator& it : pending) {
            // A needed computer that is not pending holds nothing up; only one still waiting for
            // its slot does.
            const HistoryComputer* needed = (*it)->required();
            if (needed != nullptr && isPending.count(needed) != 0) {
                waiting.push_back(it);
                continue;
            }
            (*it)->setIndex(counter++);
            // Has to precede the move, after which get() returns null and the entry would stay in
            // the set, blocking whatever needs this computer. Removing it at once lets a dependent
            // later in this pass go ahead.
            isPending.erase(it->get());
            result->push_back(std::move(*it));
            // Erasing from a std::list invalidates only this iterator, so those still to be
            // visited and those in `waiting` remain usable.
            catalogue.erase(it);
        }
        // A pass that placed nothing would repeat forever, so equal sizes mean that the remaining
        // computers wait on one another.
        if (waiting.size() == pending.size()) throw TangledDependencies();
        // The old list, with its erased iterators, is dropped at the end of this round.
        pending.swap(waiting);
    }
    return result;
}

// Example: for the requests log of TIS, then TSO, with TIS needed by its logarithm, the slots are
// TIS 0, TSO 1 and the logarithm 2. The table starts with 2, 1, and the result is cut to those two
// entries.
std::unique_ptr<ModelBuilder::Indirection> ModelBuilder::makeHistoryIndirection(
    const HistoryComputers& computers) const {
    // Sized for the case that every computer is a covariate, as their number is known only after
    // the loop.
    auto table = std::make_unique<Indirection>(computers.size());
    std::size_t count = 0;
    for (std::size_t i = 0; i < computers.size(); ++i) {
        const HistoryComputer& computer = *computers[i];
        // A computer that is there only because another needs it has a node slot but no row in the
        // path slopes.
        if (!computer.isCovariate()) continue;
        if (computer.covariateIndex() >= computers.size())
            throw InconsistentModel(
                "Path-Dependent Variable thinks it lives at an impossibly high index");
        (*table)[computer.covariateIndex()] = i;
        ++count;
    }
    if (count == computers.size()) return table;
    auto covariates = std::make_unique<Indirection>(count);
    // Copying the first `count` entries relies on the covariate indices running from 0 without
    // gaps, as the request positions in makeHistoryStage1 do.
    for (std::size_t k = 0; k < count; ++k) (*covariates)[k] = (*table)[k];
    return covariates;
}

}  // namespace qorvel
