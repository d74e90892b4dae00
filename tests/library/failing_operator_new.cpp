/*
 * Replaces the global allocation operators with versions built on malloc and free that can refuse
 * requests and track blocks. Each new form goes through allocate(), which applies the overall
 * limit first and the window's counting second; each delete form goes through release(), which
 * drops the block from the table before freeing it. Tests steer both through the static counters
 * set by the functions in between.
 */
#include "failing_operator_new.h"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace failing_new {

namespace {

long allocations_left = -1;
bool window_open = false;
long counted_allocations = 0;
long counted_to_fail = 0;
bool counted_failure = false;

// The blocks counted and not freed: an open-addressed set of addresses,
// kept in static storage so that it never allocates.
constexpr size_t SLOTS = 1 << 14;
const void *live[SLOTS];
long live_blocks = 0;
// The table's own address can never be a heap block. A freed slot gets this mark instead of null,
// because null would end the search in forget() before blocks stored further along.
const void *const REMOVED = &live;

size_t slot_of(const void *block) {
    // The shift drops low bits that malloc's alignment usually leaves zero. Block 0x1000 becomes
    // 0x100 and lands in slot 5376.
    return (reinterpret_cast<uintptr_t>(block) >> 4) * 0x9e3779b97f4a7c15ull % SLOTS;
}

void remember(const void *block) {
    for (size_t i = slot_of(block), n = 0; n < SLOTS; i = (i + 1) % SLOTS, ++n) {
        if (live[i] == nullptr || live[i] == REMOVED) {
            live[i] = block;
            ++live_blocks;
            return;
        }
    }
    std::abort();  // more live counted blocks than any scenario of ours makes
}

// A block that was allocated outside the window is simply not found. The window need not be open
// when a counted block is freed.
void forget(const void *block) {
    if (live_blocks == 0) return;
    for (size_t i = slot_of(block), n = 0; n < SLOTS && live[i] != nullptr;
         i = (i + 1) % SLOTS, ++n) {
        if (live[i] == block) {
            live[i] = REMOVED;
            --live_blocks;
            return;
        }
    }
}

void *allocate(std::size_t size) {
    // Once the limit reaches 0 it stays there, and requests refused here are not counted.
    if (allocations_left == 0) return nullptr;
    if (allocations_left > 0) --allocations_left;
    bool counts = window_open;
    if (counts) {
        ++counted_allocations;
        // With 2 set, the first counted request leaves 1, the second reaches 0 and is refused, and
        // later ones see 0 and pass. The refused request is still counted.
        if (counted_to_fail > 0 && --counted_to_fail == 0) {
            counted_failure = true;
            return nullptr;
        }
    }
    // malloc(0) may return null, which would look like a failed allocation.
    void *block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr && counts) remember(block);
    return block;
}

void release(void *block) {
    if (block == nullptr) return;
    // Must come before the free, after which malloc may hand out the same address again.
    forget(block);
    std::free(block);
}

}  // namespace

void fail_after(long allowed) { allocations_left = allowed; }
void stop_failing() { allocations_left = -1; }
void open_window() { window_open = true; }
void close_window() { window_open = false; }

// The limit set by fail_after() stays in force; only stop_failing() or another fail_after()
// changes it.
void reset_counts() {
    window_open = false;
    counted_allocations = 0;
    counted_to_fail = 0;
    counted_failure = false;
    for (const void *&slot : live) slot = nullptr;
    live_blocks = 0;
}

long counted() { return counted_allocations; }

void fail_counted(long n) {
    counted_to_fail = n;
    counted_failure = false;
}

bool counted_failure_happened() { return counted_failure; }
long live_counted() { return live_blocks; }

}  // namespace failing_new

void *operator new(std::size_t size) {
    void *block = failing_new::allocate(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
void *operator new[](std::size_t size) { return operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return failing_new::allocate(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return failing_new::allocate(size);
}
void operator delete(void *block) noexcept { failing_new::release(block); }
void operator delete[](void *block) noexcept { failing_new::release(block); }
void operator delete(void *block, std::size_t) noexcept { failing_new::release(block); }
void operator delete[](void *block, std::size_t) noexcept { failing_new::release(block); }
