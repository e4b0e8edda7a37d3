#include "context/Environment.h"

#include <stdexcept>

namespace qorvel {
namespace {

double noUniformSource() {
    throw std::logic_error("Environment: no source of uniform random numbers was installed");
}

}  // namespace

Environment::Environment(std::unique_ptr<Path> path, const Data* data,
                         std::unique_ptr<AbstractDataIterator> dataIterator)
    : myPath(std::move(path)),
      myData(data),
      myCurrentNode(nullptr),
      myDataIterator(std::move(dataIterator)),
      myUniform(noUniformSource) {}

// Path first, then the iterator and the grid; the cached items go last with the pad.
Environment::~Environment() {
    myCurrentNode = nullptr;
    myPath.reset();
    myDataIterator.reset();
    myTimeSteps.clear();
}

void Environment::setDataIterator(std::unique_ptr<AbstractDataIterator> iterator) {
    if (iterator.get() != myDataIterator.get()) myDataIterator = std::move(iterator);
}

}  // namespace qorvel
