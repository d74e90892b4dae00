/*
 * Orders armed timers by deadline in heap_, with position_ giving each timer's index there. arm()
 * and disarm() change one entry, then settle() restores the order, moving entries through put() so
 * that both arrays agree. Slots must come from make(), since no method checks them.
 */
#include "deadline_heap.h"

#include <algorithm>
#include <new>

namespace ab_linux {

bool deadline_heap::make(slot *out) {
    if (!released_.empty()) {
        *out = released_.back();
        released_.pop_back();
        return true;
    }
    // The highest slot is idle - 1, so no heap index can equal the idle mark.
    if (position_.size() >= idle) return false;
    const size_t count = position_.size() + 1;
    try {
        // Room for every timer in the heap and in the released list, so
        // that arm() and release() never allocate.
        if (heap_.capacity() < count) heap_.reserve(std::max(count, 2 * heap_.capacity()));
        if (released_.capacity() < count)
            released_.reserve(std::max(count, 2 * released_.capacity()));
        // Grown last: if any allocation throws, no slot has been added.
        position_.push_back(idle);
    } catch (const std::bad_alloc &) {
        return false;
    }
    *out = slot(count - 1);
    return true;
}

void deadline_heap::release(slot timer) {
    disarm(timer);
    released_.push_back(timer);
}

void deadline_heap::arm(slot timer, int64_t deadline_ns) {
    const entry e{deadline_ns, next_armed_as_++, timer};
    size_t at = position_[timer];
    if (at == idle) {
        at = heap_.size();
        heap_.push_back(e);
    }
    put(at, e);
    settle(at);
}

void deadline_heap::disarm(slot timer) {
    const size_t at = position_[timer];
    if (at == idle) return;
    position_[timer] = idle;
    const entry last = heap_.back();
    heap_.pop_back();
    if (at == heap_.size()) return;  // it was the last entry
    // The last entry may come from another subtree, so it may have to move up as well as down.
    put(at, last);
    settle(at);
}

void deadline_heap::put(size_t at, const entry &e) {
    heap_[at] = e;
    position_[e.timer] = uint32_t(at);
}

// Entries shift into the gap while e is held aside. Index 4 has parent 1 and children 9 and 10.
void deadline_heap::settle(size_t at) {
    const entry e = heap_[at];
    while (at > 0) {
        const size_t parent = (at - 1) / 2;
        if (!before(e, heap_[parent])) break;
        put(at, heap_[parent]);
        at = parent;
    }
    const size_t size = heap_.size();
    for (;;) {
        size_t child = 2 * at + 1;
        if (child >= size) break;
        if (child + 1 < size && before(heap_[child + 1], heap_[child])) ++child;
        if (!before(heap_[child], e)) break;
        put(at, heap_[child]);
        at = child;
    }
    put(at, e);
}

}  // namespace ab_linux
