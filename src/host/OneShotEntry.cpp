// The one-shot entry: builds an engine from the host's vectors, runs it once
// over all cases and writes six results. Called through .C, so every
// argument is a pointer to the first element of an R vector.

#include <memory>
#include <string>

#include "host/ErrorMessage.h"
#include "host/HostEntries.h"
#include "host/HostServices.h"
#include "host/ModelVectors.h"

// Inputs: doLikelihood (1: non-zero for the log-likelihood, zero to count the
// work only), then the 40 model and data vectors in the order of
// qorvel::ModelVectors, then results (6 doubles).
// Output: results = -2 log-likelihood (0 when counting), cases, complete
// paths, evaluated nodes, rejected candidates, path nodes; written only when
// the run completes.
// Precondition this entry cannot check: .C hands over bare pointers, so the
// lengths of the vectors (and their types: the registration lists none) are
// invisible here. Every vector must be at least as long as its counts imply
// (ModelVectors.h gives the shapes; makeManager checks the same rules); a
// shorter one is read past its end. The values themselves are checked as in
// the handle interface. R code calls this entry only through the package's
// checked wrapper one_shot_entry() (R/engine.R), which applies those length
// and type rules first.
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
        std::unique_ptr<qorvel::Manager> manager =
            qorvel::makeEngine(vectors, qorvel::hostUniform, qorvel::hostInterruptPending);
        const qorvel::RunResults run =
            *doLikelihood != 0 ? manager->likelihood() : manager->count();
        qorvel::writeHostResults(run, results);
    });
    if (!message.empty()) {
        if (!message.interrupted()) message.appendLineEnd();
        Rf_error("%s", message.text());
    }
}
