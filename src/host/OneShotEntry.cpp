// The one-shot entry: builds an engine from the host's vectors, runs it once
// over all cases and writes six results. Called through .C, so every
// argument is a pointer to the first element of an R vector.

#include <memory>
#include <string>

#include "host/ErrorMessage.h"
#include "host/HostEntries.h"
#include "host/HostServices.h"
#include "host/ModelVectors.h"

namespace qorvel {

void runOneShot(const ModelVectors& vectors, int doLikelihood, double* results) {
    std::unique_ptr<Manager> manager = makeEngine(vectors, hostUniform, hostInterruptPending);
    const RunResults run = doLikelihood != 0 ? manager->likelihood() : manager->count();
    writeHostResults(run, results);
}

}  // namespace qorvel

// Inputs: doLikelihood (1: non-zero for the log-likelihood, zero to count the
// work only), then the 40 model and data vectors in the order of
// qorvel::ModelVectors, then results (6 doubles).
// Output: results = -2 log-likelihood (0 when counting), cases, complete
// paths, evaluated nodes, rejected candidates, path nodes; written only when
// the run completes.
// What this entry cannot check: .C hands over bare pointers, so the lengths
// of the vectors are invisible here (R checks their types against the
// registration, and coerces nothing). Every vector must be at least as long
// as its counts imply (ModelVectors.h gives the shapes); a shorter one is
// read past its end, and a count larger than its vector (nObservations = 5e7
// with 20 rows) makes the engine copy memory that is not the vector's. The
// values themselves are checked as in the handle interface. R code never
// calls this entry: the package's one_shot_entry() (R/engine.R) goes through
// the checked door oneShot (ManagerHandle.cpp), which checks every length
// and type first and then runs the same runOneShot.
// Any failure becomes an R error "Caught exception: <message>" and a line end;
// an interrupt from the user becomes the R error "interrupted".
extern "C" void qorvelCEntry(int* doLikelihood,
#define QORVEL_MODEL_VECTOR_PARAMETER(name, rType, element) element *name,
                             QORVEL_MODEL_VECTORS(QORVEL_MODEL_VECTOR_PARAMETER)
#undef QORVEL_MODEL_VECTOR_PARAMETER
                                 double* results) {
    qorvel::ErrorMessage message;
    message.guard([&] {
        qorvel::ModelVectors vectors;
#define QORVEL_MODEL_VECTOR_FIELD(name, rType, element) vectors.name = name;
        QORVEL_MODEL_VECTORS(QORVEL_MODEL_VECTOR_FIELD)
#undef QORVEL_MODEL_VECTOR_FIELD
        qorvel::runOneShot(vectors, *doLikelihood, results);
    });
    if (!message.empty()) {
        if (!message.interrupted()) message.appendLineEnd();
        Rf_error("%s", message.text());
    }
}
