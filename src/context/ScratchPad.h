#ifndef QORVEL_CONTEXT_SCRATCHPAD_H
#define QORVEL_CONTEXT_SCRATCHPAD_H

#include <cstddef>
#include <map>
#include <memory>
#include <type_traits>
#include <typeinfo>

namespace qorvel {

class ScratchPad;

// Base of every item kept in a ScratchPad.
class ScratchData {
public:
    virtual ~ScratchData() = default;
};

// `item` as the final class Item, or null when it is null or of another type.
// The change tests run at every evaluated node, where an exact type test is
// much cheaper than a dynamic_cast.
template <class Item>
const Item* exactCast(const ScratchData* item) {
    static_assert(std::is_final_v<Item>, "an exact type test needs a final class");
    return item != nullptr && typeid(*item) == typeid(Item) ? static_cast<const Item*>(item)
                                                            : nullptr;
}

// The same for a slot that must hold an Item; std::bad_cast otherwise.
template <class Item>
Item& exactCast(ScratchData& item) {
    static_assert(std::is_final_v<Item>, "an exact type test needs a final class");
    if (typeid(item) != typeid(Item)) throw std::bad_cast();
    return static_cast<Item&>(item);
}

// Base of every object that keeps an item in a ScratchPad, keyed by its address.
class ScratchDataProducer {
public:
    virtual ~ScratchDataProducer() = default;
    // Removes this producer's item from `pad`, if it has one; composites extend
    // it to release their components too.
    virtual void release(ScratchPad* pad) const;
};

// The cache of intermediate results: at most one owned item per producer.
class ScratchPad {
public:
    ScratchPad() = default;
    ScratchPad(const ScratchPad&) = delete;
    ScratchPad& operator=(const ScratchPad&) = delete;
    virtual ~ScratchPad() = default;

    // Deletes every item.
    virtual void clear() { myItems.clear(); }

    // The producer's item, or null.
    ScratchData* find(const ScratchDataProducer* producer) const {
        auto it = myItems.find(producer);
        return it == myItems.end() ? nullptr : it->second.get();
    }
    // The producer's item, which must exist (else the container's lookup error).
    ScratchData& at(const ScratchDataProducer* producer) { return *myItems.at(producer); }
    // Stores `item` for the producer; an item already present is kept and the new one discarded.
    ScratchData& insert(const ScratchDataProducer* producer, std::unique_ptr<ScratchData> item) {
        return *myItems.emplace(producer, std::move(item)).first->second;
    }
    void erase(const ScratchDataProducer* producer) { myItems.erase(producer); }
    std::size_t size() const { return myItems.size(); }

    // The producer's item of type Item, created with `make()` on first use.
    // Every producer keeps items of one type only, so the cast is safe.
    template <class Item, class Make>
    Item& getOrCreate(const ScratchDataProducer* producer, Make make) {
        if (ScratchData* item = find(producer)) return static_cast<Item&>(*item);
        return static_cast<Item&>(insert(producer, make()));
    }

private:
    std::map<const ScratchDataProducer*, std::unique_ptr<ScratchData>> myItems;
};

}  // namespace qorvel

#endif
