/*
 * Runs requests over the selected cases by handing them to one of four routes, all working on the
 * one environment, model and classifier held here. run picks the route, tries the fallback when
 * the first gives up, and keeps pointers to the per-case results of the route that succeeded.
 * drive and simulate hold the case loops, which check a case's time span before its grid is made.
 * Changes of model, selection or closing rows first clear what the routes derived from the old
 * state, so no result outlives the inputs it came from.
 */
#include "engine/EngineShare.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "data/DataIterator.h"
#include "model/Starts.h"

namespace qorvel {
namespace {

std::unique_ptr<StateTimeClassifier> makeClassifier(const Model* model, bool isPicky) {
    if (isPicky) return std::make_unique<PickyStateTimeClassifier>(model);
    return std::make_unique<StateTimeClassifier>(model);
}

}  // namespace

// The environment, successors and classifier take plain pointers from the setup. The copy in
// mySetup shares the model's ownership and so keeps it alive for them.
EngineShare::EngineShare(const EngineSetup& setup, InterruptCheck interrupt)
    : mySetup(setup),
      myEnvironment(std::make_unique<Path>(setup.model->nHistoryComputers()), setup.data.get(),
                    std::make_unique<DataIterator>(setup.data.get())),
      mySuccessors(setup.model.get()),
      myClassifier(makeClassifier(setup.model.get(), setup.isPicky)) {
    myEnvironment.setInterruptCheck(std::move(interrupt));
}

EngineShare::~EngineShare() = default;

void EngineShare::setSettings(const EngineSettings& settings) {
    // New slots drop the kept matrices, so they are set only when they change.
    if (settings.markovCacheSlots != mySetup.settings.markovCacheSlots)
        myMarkov.setCacheSlots(settings.markovCacheSlots);
    // Stored after the comparison above, which needs the old slot count.
    mySetup.settings = settings;
}

void EngineShare::replaceModel(std::shared_ptr<const Model> model) {
    // This reference lives only as long as mySetup.model holds the old model, so the routes that
    // compare old and new are told before the pointer is replaced.
    const Model& old = *mySetup.model;
    myExhaustive.reset();
    myMerged.modelReplaced();
    myMarkov.modelReplaced(old, *model);
    myKept.modelReplaced(old, *model);
    forgetCaseResults();
    myClassifier->setModel(model.get());
    mySuccessors.setModel(model.get());
    // Comes after every use of the old model and of the raw pointer to the new one, since the move
    // empties the parameter.
    mySetup.model = std::move(model);
    myEnvironment.clear();
}

void EngineShare::selectCases(std::unique_ptr<AbstractDataIterator> iterator) {
    // The merged route is not told to drop its walker here, unlike after a change of model or
    // closing rows; only its case results are forgotten.
    myEnvironment.setDataIterator(std::move(iterator));
    myMarkov.selectionChanged();
    myKept.selectionChanged();
    myEnvironment.clear();
    forgetCaseResults();
}

void EngineShare::setClosingRows(bool closing) {
    mySetup.timeSteps.setClosingRows(closing);
    myExhaustive.reset();
    myMerged.modelReplaced();  // its walker keeps steps by their rows
    myMarkov.selectionChanged();
    myKept.selectionChanged();
    myEnvironment.clear();
    forgetCaseResults();
}

// Leaves the merged route's walker and what the kept route holds in place, apart from their case
// results; releaseMemory goes on to drop those too.
void EngineShare::discardRunState() {
    myExhaustive.reset();
    myMarkov.discardRunState();
    myEnvironment.clear();
    forgetCaseResults();
}

void EngineShare::releaseMemory() {
    discardRunState();
    myMerged.modelReplaced();  // drops the walker, as a new model does
    myKept.selectionChanged();
}

HeldBytes EngineShare::heldBytes() const {
    HeldBytes held;
    held.keptLattices = myKept.keptBytes();
    held.runBuffers = myMerged.heldBytes() + myKept.scratchBytes();
    held.census = myMarkov.heldBytes();
    return held;
}

void EngineShare::releaseRunBuffers() {
    discardRunState();
    // Milder than releaseMemory: the merged route gives up its buffers and the kept route its
    // scratch, but neither is told that the model or selection changed.
    myMerged.releaseBuffers();
    myKept.releaseScratch();
}

void EngineShare::forgetCaseResults() {
    // These point at results held by a route, so they are cleared along with the routes' own
    // copies and cannot be left dangling.
    myCaseResults = nullptr;
    myCaseGradients = nullptr;
    myMerged.forgetCaseResults();
    myMarkov.forgetCaseResults();
    myKept.forgetCaseResults();
}

Route& EngineShare::route(RouteName name) {
    switch (name) {
        case RouteName::exhaustive:
            return myExhaustive;
        case RouteName::merged:
            return myMerged;
        case RouteName::markov:
            return myMarkov;
        case RouteName::kept:
            return myKept;
    }
    // Reached only by a value outside the enumerators, as each of them returns above.
    throw std::logic_error("EngineShare: no such route");
}

RunResults EngineShare::run(const RouteChoice& choice, Request request,
                            std::vector<double>* gradient, LatticeAnalysis* analysis) {
    // Done before anything can throw, so a failed run leaves no earlier run's case results to be
    // read as its own.
    forgetCaseResults();
    if ((request == Request::gradient && gradient == nullptr) ||
        (request == Request::analysis && analysis == nullptr))
        throw std::logic_error("EngineShare: a gradient or analysis run without its output");
    // Passes on the route's answer: false means that the route gave up on the request, which is
    // different from an error, as errors are thrown.
    const auto runOn = [&](Route& route, RunResults& results) {
        switch (request) {
            case Request::likelihood:
                return route.likelihood(results);
            case Request::count:
                return route.count(results);
            case Request::gradient:
                return route.gradient(results, *gradient);
            case Request::analysis:
                return route.analyse(results, *analysis);
        }
        return false;
    };
    RunResults results;
    Route* used = &route(choice.route);
    if (!runOn(*used, results)) {
        used = &route(choice.fallback);
        // The fallback is tried once. If it names the route that has just given up, there is
        // nothing else to try and the run throws.
        if (used->name() == choice.route || !runOn(*used, results))
            throw std::logic_error(std::string("EngineShare: the route \"") +
                                   routeName(used->name()) + "\" gave up without a fallback");
    }
    myCaseResults = used->caseResults();
    myCaseGradients = request == Request::gradient ? used->caseGradients() : nullptr;
    return results;
}

void EngineShare::drive(AbstractPathGenerator& generator) {
    AbstractDataIterator& cases = *myEnvironment.dataIterator();
    cases.startSession();
    generator.startSession();
    const Model& model = *mySetup.model;
    while (cases.next()) {
        myEnvironment.pollInterrupt();
        // Comes before the steps are made, so a span too large for the memory limit is refused
        // before its grid is built. The steps in turn must exist before startCase and startTrees,
        // which may read them.
        checkCaseSpan();
        mySetup.timeSteps.makeStepsFor(&myEnvironment);
        generator.startCase();
        generator.startTrees(model);
        generator.finishCase();
    }
    generator.finishSession();
}

void EngineShare::checkCaseSpan() const {
    const AbstractDataIterator& cases = *myEnvironment.dataIterator();
    // A case without rows has no first or last time to read.
    if (cases.end() <= cases.begin()) return;
    const Array1D<double>& time = mySetup.data->time();
    const double from = time[cases.begin()], to = time[cases.end() - 1];
    if (!std::isfinite(from) || !std::isfinite(to)) return;  // the generator names the row
    long long points = 0;
    try {
        // Both ends count, so integer times 3 to 10 give 8 points. Widening before the subtraction
        // keeps a large span from overflowing a narrower type.
        points = static_cast<long long>(mySetup.timeSteps.integerTime(to)) -
                 mySetup.timeSteps.integerTime(from) + 1;
    } catch (const std::out_of_range&) {
        return;  // the generator names the row
    }
    // Covers a case at a single time and one whose last row lies before its first; neither gives a
    // span to measure.
    if (points <= 1) return;
    std::ostringstream what;
    what << "The lattice of case " << cases.subject() << " from time " << from << " to " << to;
    checkLatticeSpan(static_cast<std::size_t>(points), *mySetup.model, mySetup.settings.memoryLimit,
                     cases.subject(), what.str());
}

// The part that grows with the states is two chars and two doubles each: with 8-byte doubles, 3
// states take 3 * 18 = 54 bytes per point on top of the fixed part.
std::size_t bytesPerLatticePoint(unsigned nStates) {
    // The time point, the walks' per-(point, state) tables (admissible, can
    // complete, tree nodes, failing below) and, in a simulation, the path node
    // and the true state recorded there.
    return sizeof(TimePoint) + std::size_t{nStates} * (2 * sizeof(char) + 2 * sizeof(double)) +
           sizeof(Node) + 3 * sizeof(double);
}

void checkLatticeSpan(std::size_t points, const Model& model, double memoryLimit, int caseId,
                      const std::string& what) {
    // Computed in doubles, so a huge number of points cannot wrap round to a small figure. A need
    // equal to the limit still passes.
    const double bytes =
        static_cast<double>(points) * static_cast<double>(bytesPerLatticePoint(model.nStates()));
    if (bytes <= memoryLimit) return;
    const std::string text = what + " (" + std::to_string(points) + " points) needs about " +
                             CollapsedEvaluator::megabytesText(bytes) +
                             " MB before any path is walked, more than " +
                             CollapsedEvaluator::megabytesText(memoryLimit) +
                             " MB (the memory limit); use a larger step, or raise the limit";
    // A caseId of -1 means that no case can be named, so a plain argument error is thrown;
    // otherwise the exception carries the case.
    if (caseId == -1) throw std::invalid_argument(text);
    throw CollapsedEvaluator::LatticeTooLarge(caseId, text);
}

std::unique_ptr<std::vector<RandomPathGenerator::SimResult>> EngineShare::simulate(
    std::vector<RandomPathGenerator::TrueState>* truePath) {
    auto results = std::make_unique<std::vector<RandomPathGenerator::SimResult>>();
    const Model& model = *mySetup.model;
    RandomPathGenerator generator(&myEnvironment, mySetup.isPicky, myClassifier.get(), &model,
                                  results.get(), truePath);
    AbstractDataIterator& cases = *myEnvironment.dataIterator();
    cases.startSession();
    generator.startSession();
    // One draw per run for the description's single initial state (as
    // always), one per case from its own distribution otherwise.
    const Starts* starts = model.startsFor(*mySetup.data);
    const bool perCase = starts && starts->hasProbabilities();
    // Without per-case distributions this one draw serves every case. With them the 0 is only a
    // placeholder, replaced in the loop before it is used, and no random number is spent here.
    unsigned initial = perCase ? 0 : myEnvironment.randomDraw(model.initialProbabilities());
    while (cases.next()) {
        myEnvironment.pollInterrupt();
        checkCaseSpan();
        mySetup.timeSteps.makeStepsFor(&myEnvironment);
        generator.startCase();
        // Drawn once the case's steps are made and the generator has started the case, so the draw
        // sees the environment of this case.
        if (perCase) initial = model.drawStart(myEnvironment);
        // A simulated case follows one drawn start state, hence startTree with a single root where
        // drive calls startTrees.
        generator.startTree(StatePoint(initial, myEnvironment.timeSteps().front().time()), 1.0);
        generator.finishCase();
    }
    generator.finishSession();
    return results;
}

}  // namespace qorvel
