#ifndef QORVEL_ENGINE_ROUTES_H
#define QORVEL_ENGINE_ROUTES_H

#include <memory>
#include <vector>

#include "context/AbstractDataIterator.h"
#include "engine/CollapsedEvaluator.h"
#include "engine/GradientAccumulator.h"
#include "engine/LatticeCensus.h"
#include "engine/MarkovEvaluator.h"
#include "engine/PathGenerator.h"
#include "engine/Recorder.h"
#include "engine/Route.h"
#include "engine/StructuredEvaluator.h"

namespace qorvel {

class EngineShare;
class Model;

// The routes of one engine share, over the evaluators that do the work.
// Each keeps what it builds from run to run; modelReplaced keeps what the
// new model leaves valid, selectionChanged drops what belongs to the old
// selection, and discardRunState drops what a failed run may have left half
// done, keeping every structure a completed run made.

// Every path enumerated depth first: likelihood and counting runs only.
class ExhaustiveRoute final : public Route {
public:
    explicit ExhaustiveRoute(EngineShare& share) : myShare(share) {}
    RouteName name() const override { return RouteName::exhaustive; }
    bool likelihood(RunResults& results) override;
    bool count(RunResults& results) override;
    bool gradient(RunResults& results, std::vector<double>& gradient) override;
    bool analyse(RunResults& results, LatticeAnalysis& analysis) override;
    const CaseResults* caseResults() const override { return nullptr; }
    const CaseGradients* caseGradients() const override { return nullptr; }

    void reset();
    // Null until a run; that run's recorder afterwards.
    const SimpleRecorder* recorder() const { return myRecorder.get(); }

private:
    void run(RunResults& results);

    EngineShare& myShare;
    std::unique_ptr<SimpleRecorder> myRecorder;
    std::unique_ptr<Evaluator> myEvaluator;
    std::unique_ptr<PathGenerator> myGenerator;
};

// The walk over merged partial paths: every request.
class MergedRoute final : public Route {
public:
    explicit MergedRoute(EngineShare& share) : myShare(share) {}
    RouteName name() const override { return RouteName::merged; }
    bool likelihood(RunResults& results) override;
    bool count(RunResults& results) override;
    bool gradient(RunResults& results, std::vector<double>& gradient) override;
    bool analyse(RunResults& results, LatticeAnalysis& analysis) override;
    const CaseResults* caseResults() const override { return myCaseResults; }
    const CaseGradients* caseGradients() const override { return myCaseGradients; }

    // The kept walker (made when missing) in the run's mode, for the routes
    // that build their structure from a walk.
    CollapsedEvaluator& walker(bool doLikelihood);
    void modelReplaced();
    void forgetCaseResults();
    // Drops the walker and the gradient's buffers (the next run makes them
    // again), and with them the last run's case results.
    void releaseBuffers() { modelReplaced(); }
    // The bytes the walker and the gradient's buffers hold between runs.
    double heldBytes() const;

private:
    EngineShare& myShare;
    std::unique_ptr<CollapsedEvaluator> myWalker;  // kept so that its buffers stay warm
    std::unique_ptr<GradientAccumulator> myGradientAccumulator;
    const CaseResults* myCaseResults = nullptr;
    const CaseGradients* myCaseGradients = nullptr;
};

// Products of transition matrices over a counting run kept for the
// selection: models without history computers; no analyses.
class MarkovRoute final : public Route {
public:
    MarkovRoute(EngineShare& share, MergedRoute& merged) : myShare(share), myMerged(merged) {}
    RouteName name() const override { return RouteName::markov; }
    bool likelihood(RunResults& results) override;
    bool count(RunResults& results) override;
    bool gradient(RunResults& results, std::vector<double>& gradient) override;
    bool analyse(RunResults& results, LatticeAnalysis& analysis) override;
    const CaseResults* caseResults() const override { return myCaseResults; }
    const CaseGradients* caseGradients() const override { return myCaseGradients; }

    // The kept counting run is kept when the new model has the old one's
    // permissions, initial state and misclassification structure.
    void modelReplaced(const Model& old, const Model& model);
    void selectionChanged();
    void discardRunState();
    void forgetCaseResults();
    void setCacheSlots(std::size_t slots);
    // Null until a run has counted the selection.
    const LatticeCensus* census() const { return myCensus.get(); }
    double heldBytes() const { return myCensus ? myCensus->heldBytes() : 0.0; }

private:
    // The counting run over the selected cases, made when missing; a run that
    // failed is handed out once (its error rises where it arose) and not kept.
    const LatticeCensus& census();
    // Runs `run(census)`, dropping a failed census after.
    template <class Run>
    void withCensus(Run run);
    MarkovEvaluator& evaluator();

    EngineShare& myShare;
    MergedRoute& myMerged;
    std::unique_ptr<LatticeCensus> myCensus;
    std::unique_ptr<MarkovEvaluator> myEvaluator;
    const CaseResults* myCaseResults = nullptr;
    const CaseGradients* myCaseGradients = nullptr;
};

// The merged lattices kept from the selection's first run: likelihood and
// gradient runs of models with history computers.
class KeptRoute final : public Route {
public:
    KeptRoute(EngineShare& share, MergedRoute& merged) : myShare(share), myMerged(merged) {}
    RouteName name() const override { return RouteName::kept; }
    bool likelihood(RunResults& results) override;
    bool count(RunResults& results) override;
    bool gradient(RunResults& results, std::vector<double>& gradient) override;
    bool analyse(RunResults& results, LatticeAnalysis& analysis) override;
    const CaseResults* caseResults() const override { return myCaseResults; }
    const CaseGradients* caseGradients() const override { return myCaseGradients; }

    // The kept lattices are kept when the new model has the old one's
    // permissions, initial state, misclassification structure and history
    // computers.
    void modelReplaced(const Model& old, const Model& model);
    void selectionChanged();
    void forgetCaseResults();
    // Null until a run has used the kept lattices.
    StructuredEvaluator* evaluator() { return myEvaluator.get(); }
    const StructuredEvaluator* evaluator() const { return myEvaluator.get(); }
    // The kept lattices handed over (null when none are kept), and lattices
    // made for the selection and model installed (CaseShares moves them).
    std::unique_ptr<LatticeStructure> releaseStructure();
    void adoptStructure(std::unique_ptr<LatticeStructure> structure);
    // The kept lattices' bytes (with their census) and the passes' scratch.
    double keptBytes() const;
    double scratchBytes() const;
    void releaseScratch() {
        if (myEvaluator) myEvaluator->releaseScratch();
    }

private:
    bool run(RunResults& results, std::vector<double>* gradient);
    // The cases the kept lattices walk, over the merged route (see
    // StructuredEvaluator::WalkCases).
    bool walkCases(const std::vector<std::size_t>& cases, bool withGradient,
                   CaseResults& caseResults, std::vector<double>& caseGradients);

    // The listed cases of a census, in its order.
    class ListedCases final : public AbstractDataIterator {
    public:
        void select(const LatticeCensus* census, const std::vector<std::size_t>* cases) {
            myCensus = census;
            myCases = cases;
        }
        void startSession() override { myNext = 0; }
        bool next() override {
            if (myNext >= myCases->size()) return false;
            myCase = &myCensus->cases()[(*myCases)[myNext++]];
            return true;
        }
        unsigned long long begin() const override { return myCase->begin; }
        unsigned long long end() const override { return myCase->end; }
        int subject() const override { return myCase->subject; }
        unsigned long long size() const override { return myCase->end - myCase->begin; }

    private:
        const LatticeCensus* myCensus = nullptr;
        const std::vector<std::size_t>* myCases = nullptr;
        const LatticeCensus::Case* myCase = nullptr;
        std::size_t myNext = 0;
    };

    EngineShare& myShare;
    MergedRoute& myMerged;
    std::unique_ptr<StructuredEvaluator> myEvaluator;
    std::unique_ptr<ListedCases> myListed;  // the walked cases' selection while they are walked
    std::vector<double> myWalkedTotal;
    CaseResults myBuildResults;  // of the run that built the kept lattices
    const CaseResults* myCaseResults = nullptr;
    const CaseGradients* myCaseGradients = nullptr;
};

}  // namespace qorvel

#endif
