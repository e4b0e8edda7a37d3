/*
 * Releasing erases the item stored under this producer's address, if any.
 */
#include "context/ScratchPad.h"

namespace qorvel {

void ScratchDataProducer::release(ScratchPad* pad) const { pad->erase(this); }

}  // namespace qorvel
