/*
 * Runs the selected cases of an engine share in four ways, each route keeping evaluators and
 * structures between runs. A run picks or makes its evaluator, passes it the current settings,
 * lets the share drive it over the cases, then copies totals into the results and keeps pointers
 * to the case results. Those pointers refer to objects the routes own, so dropping such an object
 * must also clear them. The markov and kept routes borrow the merged route's walker for their
 * first run, and the kept route returns to it for single cases. A false return hands the run to
 * the fallback.
 */
#include "engine/Routes.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "context/AbstractDataIterator.h"
#include "context/Interrupted.h"
#include "engine/EngineShare.h"
#include "engine/MemoryBudget.h"
#include "model/Starts.h"

namespace qorvel {
namespace {

// Whether a counting run over `a` is one over `b`: the same permissions,
// initial state and misclassification structure.
bool sameLattice(const Model& a, const Model& b) {
    // Parameter values are not compared, so two models that differ only in these match. The null
    // tests come first: once both sides are known to be null or non-null together, testing one
    // pointer is enough before using the pair.
    const AbstractSpecification* ea = a.misclassification();
    const AbstractSpecification* eb = b.misclassification();
    if (a.initialState() != b.initialState() || (ea == nullptr) != (eb == nullptr)) return false;
    const Starts* sa = a.starts();
    const Starts* sb = b.starts();
    if ((sa == nullptr) != (sb == nullptr) || (sa && !sa->sameSupport(*sb))) return false;
    const auto same = [](const Array2D<bool>& x, const Array2D<bool>& y) {
        // Shapes are compared before elements, so a 3 by 3 and a 4 by 4 table differ without an
        // index going out of range.
        if (x.rows() != y.rows() || x.columns() != y.columns()) return false;
        for (std::size_t i = 0; i < x.rows(); ++i)
            for (std::size_t j = 0; j < x.columns(); ++j)
                if (x(i, j) != y(i, j)) return false;
        return true;
    };
    return same(a.transition()->allowed(), b.transition()->allowed()) &&
           (ea == nullptr || same(ea->allowed(), eb->allowed()));
}

// chooseRoute never sends a request to a route that lacks it.
[[noreturn]] void notOnRoute(const char* route, const char* request) {
    throw std::logic_error(std::string("the route \"") + route + "\" has no " + request + " runs");
}

}  // namespace

// Exhaustive -----------------------------------------------------------------

void ExhaustiveRoute::reset() {
    // Users go before what they use: the generator holds a raw pointer to the recorder, and the
    // recorder may hold one to the evaluator.
    myGenerator.reset();
    myRecorder.reset();
    myEvaluator.reset();
}

// Expects the caller to have set myRecorder. The recorder's type decides what the enumeration
// computes, and the generator is made anew for each run.
void ExhaustiveRoute::run(RunResults& results) {
    myGenerator = std::make_unique<PathGenerator>(&myShare.environment(), myRecorder.get(),
                                                  &myShare.classifier(), &myShare.successors());
    myShare.drive(*myGenerator);
    // A counting run uses a plain SimpleRecorder, so the cast gives null and the log-likelihood is
    // reported as 0.
    const auto* evaluating = dynamic_cast<const EvaluatorRecorder*>(myRecorder.get());
    results.logLikelihood = evaluating ? evaluating->logLikelihood() : 0.0;
    results.cases = static_cast<double>(myRecorder->nCases());
    results.goodPaths = static_cast<double>(myRecorder->nGoodPaths());
    results.goodNodes = static_cast<double>(myRecorder->nGoodNodes());
    results.badNodes = static_cast<double>(myRecorder->nBadNodes());
    results.pathNodes = static_cast<double>(myRecorder->nPathNodes());
}

bool ExhaustiveRoute::likelihood(RunResults& results) {
    myGenerator.reset();
    myRecorder.reset();  // it refers to the evaluator being replaced
    myEvaluator = std::make_unique<Evaluator>(&myShare.model());
    myRecorder = std::make_unique<EvaluatorRecorder>(&myShare.environment(), myEvaluator.get());
    run(results);
    return true;
}

bool ExhaustiveRoute::count(RunResults& results) {
    // The generator points to the recorder replaced on the next line, so it goes first. The
    // evaluator of an earlier likelihood run stays, unused by this run.
    myGenerator.reset();
    myRecorder = std::make_unique<SimpleRecorder>(&myShare.environment());
    run(results);
    return true;
}

bool ExhaustiveRoute::gradient(RunResults&, std::vector<double>&) {
    notOnRoute("exhaustive", "gradient");
}

bool ExhaustiveRoute::analyse(RunResults&, LatticeAnalysis&) {
    notOnRoute("exhaustive", "analysis");
}

// Merged ---------------------------------------------------------------------

CollapsedEvaluator& MergedRoute::walker(bool doLikelihood) {
    // The walker is made once and reused, so the mode, memory limit and budget are set again on
    // each call: any of them may differ from the previous run's.
    if (!myWalker)
        myWalker = std::make_unique<CollapsedEvaluator>(&myShare.environment(), &myShare.model(),
                                                        &myShare.classifier(), doLikelihood);
    myWalker->setDoLikelihood(doLikelihood);
    myWalker->setMemoryLimit(myShare.setup().settings.memoryLimit);
    myWalker->setMemoryBudget(myShare.memoryBudget());
    return *myWalker;
}

void MergedRoute::modelReplaced() {
    // Both refer to the old model; the next run makes new ones.
    myWalker.reset();
    myGradientAccumulator.reset();
    forgetCaseResults();
}

double MergedRoute::heldBytes() const {
    return (myWalker ? myWalker->heldBytes() : 0.0) +
           (myGradientAccumulator ? myGradientAccumulator->heldBytes() : 0.0);
}

void MergedRoute::forgetCaseResults() {
    // Only the pointers are cleared; the results themselves belong to the walker and the
    // accumulator.
    myCaseResults = nullptr;
    myCaseGradients = nullptr;
}

bool MergedRoute::likelihood(RunResults& results) {
    CollapsedEvaluator& walk = walker(true);
    myShare.drive(walk);
    walk.getResults(results);
    // Points into the walker, so it holds this run's results only until the walker runs again or
    // is dropped.
    myCaseResults = &walk.caseResults();
    return true;
}

bool MergedRoute::count(RunResults& results) {
    CollapsedEvaluator& walk = walker(false);
    myShare.drive(walk);
    walk.getResults(results);
    myCaseResults = &walk.caseResults();
    return true;
}

bool MergedRoute::analyse(RunResults& results, LatticeAnalysis& analysis) {
    CollapsedEvaluator& walk = walker(true);
    // Detached on every way out, errors included: the analysis is the caller's.
    struct Detach {
        CollapsedEvaluator& walk;
        ~Detach() { walk.setAnalysis(nullptr); }
    } detach{walk};
    // Attached after the guard exists, so an exception from the drive below still detaches it.
    walk.setAnalysis(&analysis);
    myShare.drive(walk);
    walk.getResults(results);
    myCaseResults = &walk.caseResults();
    return true;
}

bool MergedRoute::gradient(RunResults& results, std::vector<double>& gradient) {
    // The accumulator is fixed at construction to keeping case gradients or not, so a changed
    // setting needs a new one; otherwise it is reused.
    const bool keeps = myShare.keepsCaseGradients();
    if (!myGradientAccumulator || myGradientAccumulator->keepsCases() != keeps)
        myGradientAccumulator = std::make_unique<GradientAccumulator>(&myShare.model(), keeps);
    // A gradient run is an analysis run with the accumulator as its analysis. This call also fills
    // the results and sets myCaseResults; the gradient can be read only after it.
    analyse(results, *myGradientAccumulator);
    gradient = myGradientAccumulator->gradient();
    myCaseGradients = &myGradientAccumulator->caseGradients();
    return true;
}

// Markov ---------------------------------------------------------------------

void MarkovRoute::modelReplaced(const Model& old, const Model& model) {
    // The census survives a change of parameter values alone, so repeated runs with new values do
    // not count the selection again. The evaluator is kept in either case and pointed to the new
    // model.
    if (myCensus && !sameLattice(old, model)) myCensus.reset();
    if (myEvaluator) myEvaluator->setModel(&model);
    forgetCaseResults();
}

void MarkovRoute::selectionChanged() {
    // Only the census belongs to the selection; the evaluator stays and is given the next census
    // when it runs.
    myCensus.reset();
    forgetCaseResults();
}

void MarkovRoute::discardRunState() {
    // A failed run may have left a matrix half made.
    if (myEvaluator) myEvaluator->clearCache();
    forgetCaseResults();
}

void MarkovRoute::forgetCaseResults() {
    myCaseResults = nullptr;
    myCaseGradients = nullptr;
}

void MarkovRoute::setCacheSlots(std::size_t slots) {
    // Without an evaluator nothing is stored here: evaluator() reads the slot count from the
    // settings when it makes one.
    if (myEvaluator) myEvaluator->setCacheSlots(slots);
}

MarkovEvaluator& MarkovRoute::evaluator() {
    if (!myEvaluator) {
        myEvaluator = std::make_unique<MarkovEvaluator>(&myShare.environment(), &myShare.model());
        const std::size_t slots = myShare.setup().settings.markovCacheSlots;
        // A setting of 0 leaves the evaluator's own number of slots in place.
        if (slots != 0) myEvaluator->setCacheSlots(slots);
    }
    // Set on each call, not just at creation, so a kept evaluator follows the share's current time
    // steps.
    myEvaluator->setClosingRows(myShare.setup().timeSteps.closingRows());
    return *myEvaluator;
}

const LatticeCensus& MarkovRoute::census() {
    if (myCensus) return *myCensus;
    // Filled as a local and moved into myCensus only at the end. An error is stored in the census
    // instead of leaving this method, so the walker is detached from it on both paths before the
    // walker is used again.
    auto census = std::make_unique<LatticeCensus>(myShare.model().nStates());
    CollapsedEvaluator& counting = myMerged.walker(false);
    counting.setCensus(census.get());
    try {
        myShare.drive(counting);
        census->finish();
    } catch (...) {
        census->fail(std::current_exception());
    }
    counting.setCensus(nullptr);
    myCensus = std::move(census);
    return *myCensus;
}

template <class Run>
void MarkovRoute::withCensus(Run run) {
    // The guard acts after `run` has returned or thrown, so the census stays alive while `run`
    // uses it. An incomplete one is then dropped, and the next run counts again.
    const LatticeCensus& counted = census();
    struct DropFailed {
        std::unique_ptr<LatticeCensus>& census;
        ~DropFailed() {
            if (census && !census->isComplete()) census.reset();
        }
    } dropFailed{myCensus};
    run(counted);
}

bool MarkovRoute::likelihood(RunResults& results) {
    withCensus([&](const LatticeCensus& counted) {
        MarkovEvaluator& markov = evaluator();
        markov.run(counted, results, false);
        myCaseResults = &markov.caseResults();
    });
    return true;
}

bool MarkovRoute::count(RunResults& results) {
    withCensus([&](const LatticeCensus& counted) {
        counted.count(results);
        // These case results lie inside the census itself, so whatever drops the census must also
        // forget them.
        myCaseResults = &counted.caseResults();
    });
    return true;
}

bool MarkovRoute::gradient(RunResults& results, std::vector<double>& gradient) {
    withCensus([&](const LatticeCensus& counted) {
        MarkovEvaluator& markov = evaluator();
        // Must precede the run, which is where the case gradients read below are made.
        markov.setKeepsCaseGradients(myShare.keepsCaseGradients());
        markov.run(counted, results, true);
        gradient = markov.gradient();
        myCaseResults = &markov.caseResults();
        myCaseGradients = &markov.caseGradients();
    });
    return true;
}

bool MarkovRoute::analyse(RunResults&, LatticeAnalysis&) { notOnRoute("markov", "analysis"); }

// Kept -----------------------------------------------------------------------

void KeptRoute::modelReplaced(const Model& old, const Model& model) {
    // Both tests must hold, or the evaluator goes with its lattices. A kept evaluator needs no new
    // model pointer here, since each run passes the model in.
    if (myEvaluator && !(sameLattice(old, model) && StructuredEvaluator::sameHistory(old, model)))
        myEvaluator.reset();
    forgetCaseResults();
}

void KeptRoute::selectionChanged() {
    myEvaluator.reset();
    forgetCaseResults();
}

std::unique_ptr<LatticeStructure> KeptRoute::releaseStructure() {
    return myEvaluator ? myEvaluator->releaseStructure() : nullptr;
}

void KeptRoute::adoptStructure(std::unique_ptr<LatticeStructure> structure) {
    // A share that has not run yet can also receive lattices, so the evaluator is made when
    // missing.
    if (!myEvaluator) myEvaluator = std::make_unique<StructuredEvaluator>(&myShare.environment());
    myEvaluator->adoptStructure(std::move(structure));
}

double KeptRoute::keptBytes() const {
    // An evaluator can exist without a structure, for example after releaseStructure, so both are
    // tested.
    return myEvaluator && myEvaluator->structure() ? myEvaluator->structure()->heldBytes() : 0.0;
}

double KeptRoute::scratchBytes() const {
    return (myEvaluator ? myEvaluator->scratchBytes() : 0.0) + heldBytesOf(myBuildResults.cases()) +
           heldBytesOf(myWalkedTotal);
}

void KeptRoute::forgetCaseResults() {
    myCaseResults = nullptr;
    myCaseGradients = nullptr;
}

bool KeptRoute::walkCases(const std::vector<std::size_t>& cases, bool withGradient,
                          CaseResults& caseResults, std::vector<double>& caseGradients) {
    Environment& env = myShare.environment();
    if (!myListed) myListed = std::make_unique<ListedCases>();
    // Needs a kept structure. Only pointers are stored, so the census and the list must outlive
    // the walk; a list of 2 and 5 visits the census entries at those indices, in that order.
    myListed->select(&myEvaluator->structure()->census(), &cases);
    // The share's selection and setting come back on every way out.
    struct Restore {
        Environment& env;
        EngineShare& share;
        std::unique_ptr<ListedCases>& listed;
        std::unique_ptr<AbstractDataIterator> selection;
        bool keeps;
        ~Restore() {
            // The iterator coming back is the ListedCases installed below, which is what makes the
            // downcast valid. Ownership returns to myListed for the next call.
            std::unique_ptr<AbstractDataIterator> back =
                env.exchangeDataIterator(std::move(selection));
            listed.reset(static_cast<ListedCases*>(back.release()));
            share.setKeepsCaseGradients(keeps);
        }
    } restore{env, myShare, myListed, env.exchangeDataIterator(std::move(myListed)),
              myShare.keepsCaseGradients()};
    // The per-case gradients read below exist only when the share keeps them, whatever the
    // caller's setting; the guard puts that setting back.
    myShare.setKeepsCaseGradients(true);
    try {
        RunResults walked;
        if (withGradient) {
            // The total over the listed cases goes to a reused buffer; the caller receives the
            // rows case by case.
            myMerged.gradient(walked, myWalkedTotal);
            caseGradients = myMerged.caseGradients()->cases();
        } else {
            myMerged.likelihood(walked);
        }
        // Copied, because the merged route's next run overwrites its own results.
        caseResults = *myMerged.caseResults();
    } catch (const Interrupted&) {
        throw;
    } catch (const MemoryBudget::Exhausted&) {
        throw;
    } catch (...) {
        return false;  // raised again by the run over every case
    }
    return true;
}

bool KeptRoute::run(RunResults& results, std::vector<double>* gradient) {
    // A misclassification that reads path values is weighed per row key,
    // which the kept pass does not do for starting distributions.
    const Model& model = myShare.model();
    if (model.starts() && model.misclassification() && model.misclassification()->readsPathValues())
        return false;
    const double limit = myShare.setup().settings.memoryLimit;
    if (!myEvaluator) myEvaluator = std::make_unique<StructuredEvaluator>(&myShare.environment());
    StructuredEvaluator& kept = *myEvaluator;
    // A share's kept lattices are held through every run: each run reserves
    // them once in the threads' budget.
    bool reserved = false;
    const auto reserveKept = [&] {
        MemoryBudget* budget = myShare.memoryBudget();
        // Does nothing when the bytes are already counted, when no budget is shared, or when no
        // lattices are kept.
        if (reserved || budget == nullptr || !kept.structure()) return;
        reserved = true;
        if (!budget->reserve(kept.structure()->bytes())) throw MemoryBudget::Exhausted();
    };
    if (!kept.hasStructure(limit)) {
        if (!kept.mayBuild(limit)) return false;
        // The selection's first run walks the merged lattices and keeps them.
        CollapsedEvaluator& walk = myMerged.walker(true);
        // The build reserves the kept cases' bytes as it keeps them.
        kept.build(
            myShare.model(), walk, [&] { myShare.drive(walk); }, limit, myShare.memoryBudget(),
            results);
        // Copied before releaseBuffers below destroys the walker that owns them.
        myBuildResults = walk.caseResults();
        myCaseResults = &myBuildResults;
        // Stops reserveKept from counting the lattices a second time when a gradient pass follows
        // the build: 10 MB would otherwise be charged as 20.
        reserved = true;
        // The walker's buffers were sized for the selection's largest lattice;
        // the kept passes need none of them, and walked cases grow them again
        // in their runs' budget.
        myMerged.releaseBuffers();
        // The build has already produced the likelihood results, so such a run ends here even if
        // the lattices were not kept. A gradient run needs them and otherwise goes to the
        // fallback.
        if (gradient == nullptr) return true;
        if (!kept.hasStructure(limit)) return false;
    }
    reserveKept();
    if (gradient != nullptr) {
        // The shared rows' derivatives are held beside the kept lattices:
        // within what the limit leaves on one thread; on threads all
        // shares' together within the one table's bound (the budget is the
        // walks').
        const double jacobians = kept.jacobianBytes(myShare.model());
        MemoryBudget* budget = myShare.memoryBudget();
        // With 4 sharers, 4 times this share's derivatives must fit the table's bound. Without a
        // budget, a limit of 100 with 60 held admits 30 but not 50. What does not fit gets a limit
        // of 0, not a partial one.
        const bool fits = budget
                              ? jacobians * budget->sharers() <= StructuredEvaluator::kJacobianBytes
                              : kept.structure()->heldBytes() + jacobians <= limit;
        kept.setJacobianLimit(fits ? jacobians : 0.0);
    }
    kept.keepCaseGradients(myShare.keepsCaseGradients());
    // The local name hides the member function, hence the explicit this-> in the body.
    const StructuredEvaluator::WalkCases walkCases =
        [this](const std::vector<std::size_t>& cases, bool withGradient, CaseResults& r,
               std::vector<double>& g) { return this->walkCases(cases, withGradient, r, g); };
    // The result pointers move to the evaluator only after a successful pass.
    if (!kept.run(myShare.model(), results, gradient, walkCases)) return false;
    myCaseResults = &kept.caseResults();
    myCaseGradients = &kept.caseGradients();
    return true;
}

// A null gradient pointer is what tells run that only the likelihood is wanted.
bool KeptRoute::likelihood(RunResults& results) { return run(results, nullptr); }

bool KeptRoute::gradient(RunResults& results, std::vector<double>& gradient) {
    return run(results, &gradient);
}

// chooseRoute sends counting runs of models with history computers to the merged route, so this is
// not reached through it.
bool KeptRoute::count(RunResults&) { notOnRoute("kept", "counting"); }

bool KeptRoute::analyse(RunResults&, LatticeAnalysis&) { notOnRoute("kept", "analysis"); }

}  // namespace qorvel
