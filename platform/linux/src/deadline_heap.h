// The deadlines of the loop's timers: a binary min-heap whose entries know
// their timer and whose timers know their entry's place, so that arming,
// re-arming and disarming any timer take O(log n) and the earliest deadline
// is at hand in O(1). Deadlines that are equal come out in the order they
// were armed.
//
// A timer is a slot number that the heap hands out (make) and takes back
// (release); released slots are used again. All the memory a timer needs is
// taken when it is made, so arming and disarming never allocate.
#ifndef ASSET_BUNDLE_LINUX_DEADLINE_HEAP_H
#define ASSET_BUNDLE_LINUX_DEADLINE_HEAP_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ab_linux {

class deadline_heap {
  public:
    using slot = uint32_t;

    // A new idle timer in *out; false when there is no memory for it.
    bool make(slot *out);
    // Disarms the timer; its slot may be handed out again.
    void release(slot timer);
    // Arms the timer at deadline_ns, or moves it there when armed; it then
    // counts as armed last among equal deadlines.
    void arm(slot timer, int64_t deadline_ns);
    void disarm(slot timer);
    bool armed(slot timer) const { return position_[timer] != idle; }

    bool empty() const { return heap_.empty(); }
    size_t size() const { return heap_.size(); }
    // The armed timer that is due first, and its deadline (not empty()).
    slot earliest() const { return heap_.front().timer; }
    int64_t earliest_deadline() const { return heap_.front().deadline_ns; }

  private:
    static constexpr uint32_t idle = UINT32_MAX;
    struct entry {
        int64_t deadline_ns;
        uint64_t armed_as;  // arming order, breaks ties
        slot timer;
    };
    static bool before(const entry &a, const entry &b) {
        return a.deadline_ns != b.deadline_ns ? a.deadline_ns < b.deadline_ns
                                              : a.armed_as < b.armed_as;
    }
    void put(size_t at, const entry &e);
    // Moves the entry at `at` up or down to its place.
    void settle(size_t at);

    std::vector<entry> heap_;
    std::vector<uint32_t> position_;  // by slot: its entry's index, or idle
    std::vector<slot> released_;
    uint64_t next_armed_as_ = 0;
};

}  // namespace ab_linux

#endif
