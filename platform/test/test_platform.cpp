/*
 * Plays the platform for a unit test: each extern "C" function records its call, then acts on one
 * shared state and gives the result the test has set. The test_platform functions are the test's
 * side of that state; they choose results, read records back, and run the library's callbacks
 * through deliver and fire_timer. Recording comes first, so calls that then fail are in the record
 * too. clear_calls empties the call record alone; results, timers, blocks and allocator errors
 * stay as they were. Nothing locks the state, so calls must come from one thread at a time.
 */
#include "asset_bundle/test_platform.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

namespace test_platform {

namespace {

// The platform's own records are kept with malloc, not operator new, so that
// a test that makes operator new fail still sees every call recorded and no
// exception ever leaves a platform function.
template <typename T>
struct malloc_allocator {
    using value_type = T;
    malloc_allocator() = default;
    template <typename U>
    malloc_allocator(const malloc_allocator<U> &) {}
    T *allocate(size_t n) {
        void *block = std::malloc(n * sizeof(T));
        if (block == nullptr) std::abort();  // the machine itself is out of memory
        return static_cast<T *>(block);
    }
    void deallocate(T *block, size_t) { std::free(block); }
    // Always equal: a block from one instance may be freed by another, since all of them use
    // malloc and free.
    template <typename U>
    bool operator==(const malloc_allocator<U> &) const { return true; }
    template <typename U>
    bool operator!=(const malloc_allocator<U> &) const { return false; }
};

using text = std::basic_string<char, std::char_traits<char>, malloc_allocator<char>>;
template <typename T>
using list = std::vector<T, malloc_allocator<T>>;
template <typename K, typename V>
using table = std::map<K, V, std::less<K>, malloc_allocator<std::pair<const K, V>>>;

// One call as recorded, with its text and bytes copied, so the caller may change or free its
// buffers afterwards.
struct stored_call {
    text name;
    list<uintptr_t> args;
    text text_arg;
    list<uint8_t> bytes;
};

struct timer_entry {
    int value;
    ctimer_cb callback;
};

struct block_info {
    size_t size;
    text file;
    int line;
};

struct state {
    list<stored_call> calls;

    bool create_fails = false;
    int register_callback_result = 0;
    int send_result = 0;
    // Calls left until one fails, 0 for none; see countdown_fires.
    int dcalloc_countdown = 0;
    bool dcalloc_always_fails = false;
    int dstrdup_countdown = 0;
    int gethandle_result = 7;
    int timer_setup_result = 0;
    int timer_unsetup_result = 0;

    // Counts up with each successful kelipc_create, so a handle from an earlier create differs
    // from the current one.
    uintptr_t next_handle = 0x1000;
    // 0 means that no handle is open.
    kelipc_handle handle = 0;
    kelipc_receive_cb receive_cb = nullptr;
    void *receive_user_data = nullptr;

    // Keyed by the caller's timer variable, so setting up the same timer again replaces its entry.
    table<ctimer *, timer_entry> armed;
    table<const void *, block_info> blocks;
    list<text> allocator_errors;
};

// Never destroyed: the library may call the platform while the process exits.
state &st() {
    // Placement new on malloc's memory keeps even this first allocation away from operator new.
    // Being built on first use, the state also serves calls made before main.
    static state *s = new (std::malloc(sizeof(state))) state();
    return *s;
}

// Appends one call. A null text_arg is stored as empty text, the same as an empty string, so where
// the difference matters the pointer must be passed as a word too, as cstr_is_set does.
void record(const char *name, std::initializer_list<uintptr_t> args,
            const char *text_arg = nullptr, const void *bytes = nullptr, size_t size = 0) {
    stored_call c;
    c.name = name;
    c.args.assign(args.begin(), args.end());
    if (text_arg != nullptr) c.text_arg = text_arg;
    if (bytes != nullptr) {
        const auto *b = static_cast<const uint8_t *>(bytes);
        c.bytes.assign(b, b + size);
    }
    st().calls.push_back(std::move(c));
}

// Copies a record into the standard types of the test's interface. These use operator new, so the
// functions that read records can throw while a test makes it fail.
call to_call(const stored_call &c) {
    return {std::string(c.name.begin(), c.name.end()),
            std::vector<uintptr_t>(c.args.begin(), c.args.end()),
            std::string(c.text_arg.begin(), c.text_arg.end()),
            std::vector<uint8_t>(c.bytes.begin(), c.bytes.end())};
}

uintptr_t word(const void *p) { return reinterpret_cast<uintptr_t>(p); }
uintptr_t word(long long v) { return static_cast<uintptr_t>(v); }

// A countdown that fires on its n-th step: 0 means never.
bool countdown_fires(int &countdown) {
    // Set to 2, the first call leaves 1 and returns false, the second reaches 0 and returns true,
    // and later calls find 0 and return false, so one setting gives one failure.
    if (countdown <= 0) return false;
    return --countdown == 0;
}

}  // namespace

std::vector<call> calls() {
    std::vector<call> all;
    for (const stored_call &c : st().calls) all.push_back(to_call(c));
    return all;
}
size_t call_count() { return st().calls.size(); }
void clear_calls() { st().calls.clear(); }

std::vector<std::string> call_names() {
    std::vector<std::string> names;
    for (const stored_call &c : st().calls) names.emplace_back(c.name.begin(), c.name.end());
    return names;
}

std::vector<call> calls_of(const std::string &name) {
    std::vector<call> found;
    for (const stored_call &c : st().calls)
        if (name.compare(c.name.c_str()) == 0) found.push_back(to_call(c));
    return found;
}

// Takes the payload of every recorded send, including those for which set_send_result made the
// send report a failure.
std::vector<std::vector<uint8_t>> sent_messages() {
    std::vector<std::vector<uint8_t>> sent;
    for (const stored_call &c : st().calls)
        if (c.name == "kelipc_msg_send") sent.emplace_back(c.bytes.begin(), c.bytes.end());
    return sent;
}

void set_create_fails(bool fails) { st().create_fails = fails; }
void set_register_callback_result(int result) { st().register_callback_result = result; }
void set_send_result(int result) { st().send_result = result; }
void fail_dcalloc_at(int n) { st().dcalloc_countdown = n; }
void fail_dcalloc_always(bool fails) { st().dcalloc_always_fails = fails; }
void fail_dstrdup_at(int n) { st().dstrdup_countdown = n; }
void set_gethandle_result(int result) { st().gethandle_result = result; }
void set_timer_setup_result(int result) { st().timer_setup_result = result; }
void set_timer_unsetup_result(int result) { st().timer_unsetup_result = result; }

kelipc_handle current_handle() { return st().handle; }
bool receive_callback_installed() { return st().handle != 0 && st().receive_cb != nullptr; }

// INT64_MIN comes back without a callback being run when no handle is open or it has no callback.
int64_t deliver(const void *data, uint32_t size) {
    state &s = st();
    if (!receive_callback_installed()) return INT64_MIN;
    return s.receive_cb(s.handle, s.receive_user_data, data, size);
}

int64_t deliver(const std::vector<uint8_t> &bytes) {
    return deliver(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

std::vector<timer_state> armed_timers() {
    std::vector<timer_state> armed;
    for (const auto &entry : st().armed)
        armed.push_back({entry.first, entry.second.value, entry.second.callback});
    return armed;
}

bool timer_armed_with_value(int value) {
    for (const auto &entry : st().armed)
        if (entry.second.value == value) return true;
    return false;
}

// Fires one timer, once: the first armed with `value` in order of the timers' addresses. Others
// with the same value stay armed for the next call.
bool fire_timer(int value) {
    state &s = st();
    for (auto it = s.armed.begin(); it != s.armed.end(); ++it) {
        if (it->second.value != value) continue;
        ctimer *timer = it->first;
        ctimer_cb callback = it->second.callback;
        // Disarmed before the callback runs, so that the callback can set up the same timer again
        // and have it stay armed. The copies above are needed because erase invalidates the
        // iterator.
        s.armed.erase(it);
        *timer = 0;
        if (callback != nullptr) callback();
        return true;
    }
    return false;
}

std::vector<allocation> live_allocations() {
    std::vector<allocation> live;
    for (const auto &entry : st().blocks)
        live.push_back({entry.first, entry.second.size,
                        std::string(entry.second.file.begin(), entry.second.file.end()),
                        entry.second.line});
    return live;
}

// Goes through the library's own free function, so it is recorded as a call and checked against
// the live blocks like any other free.
void release(void *block) { slab_cbcontext_free(block, "test", 0); }

std::vector<std::string> allocator_errors() {
    std::vector<std::string> errors;
    for (const text &e : st().allocator_errors) errors.emplace_back(e.begin(), e.end());
    return errors;
}

}  // namespace test_platform

using namespace test_platform;

extern "C" {

kelipc_handle kelipc_create(uint32_t flags) {
    record("kelipc_create", {word(static_cast<long long>(flags))});
    state &s = st();
    // A failed create leaves an earlier handle and its callback in place.
    if (s.create_fails) return 0;
    s.handle = s.next_handle++;
    s.receive_cb = nullptr;
    s.receive_user_data = nullptr;
    return s.handle;
}

int kelipc_msg_ret_register(kelipc_handle handle, kelipc_receive_cb cb, void *user_data) {
    record("kelipc_msg_ret_register",
           {handle, reinterpret_cast<uintptr_t>(cb), word(user_data)});
    state &s = st();
    // A negative result installs nothing, while 0 or above does. A handle that is not the current
    // one is recorded and otherwise ignored.
    if (s.register_callback_result < 0) return s.register_callback_result;
    if (handle == s.handle) {
        s.receive_cb = cb;
        s.receive_user_data = user_data;
    }
    return s.register_callback_result;
}

int kelipc_destroy(kelipc_handle handle) {
    record("kelipc_destroy", {handle});
    state &s = st();
    if (handle == s.handle) {
        s.handle = 0;
        s.receive_cb = nullptr;
    }
    return 0;
}

int kelipc_msg_send(kelipc_handle handle, const char *endpoint, const void *data, uint32_t size) {
    record("kelipc_msg_send", {handle, word(static_cast<long long>(size))}, endpoint, data, size);
    return st().send_result;
}

int ctimer_setup_internal(int a0, ctimer *timer, int a2, int a3, int value, int unit,
                          ctimer_cb callback, int a7, int a8, int a9) {
    record("ctimer_setup_internal",
           {word(static_cast<long long>(a0)), word(timer), word(static_cast<long long>(a2)),
            word(static_cast<long long>(a3)), word(static_cast<long long>(value)),
            word(static_cast<long long>(unit)), reinterpret_cast<uintptr_t>(callback),
            word(static_cast<long long>(a7)), word(static_cast<long long>(a8)),
            word(static_cast<long long>(a9))});
    state &s = st();
    if (timer != nullptr) {
        s.armed[timer] = {value, callback};
        *timer = 1;
    }
    return s.timer_setup_result;
}

int ctimer_unsetup_internal(ctimer *timer, int a1) {
    record("ctimer_unsetup_internal", {word(timer), word(static_cast<long long>(a1))});
    state &s = st();
    if (timer != nullptr) {
        s.armed.erase(timer);
        *timer = 0;
    }
    return s.timer_unsetup_result;
}

void *slab_dcalloc(size_t count, size_t size, const char *file, int line) {
    record("slab_dcalloc", {count, size, word(static_cast<long long>(line))}, file);
    state &s = st();
    // The countdown is asked first, so it advances even while every call is made to fail.
    bool fails = countdown_fires(s.dcalloc_countdown) || s.dcalloc_always_fails;
    if (fails) return nullptr;
    void *block = std::calloc(count, size);
    if (block != nullptr) s.blocks[block] = {count * size, file != nullptr ? file : "", line};
    return block;
}

char *slab_dstrdup(const char *text, const char *file, int line) {
    record("slab_dstrdup", {word(static_cast<long long>(line))}, text);
    state &s = st();
    // A null text still uses up a step of the countdown, as the countdown is asked first.
    if (countdown_fires(s.dstrdup_countdown) || text == nullptr) return nullptr;
    char *copy = strdup(text);
    // The size counts the terminator: "abc" takes 4 bytes.
    if (copy != nullptr) s.blocks[copy] = {std::strlen(text) + 1, file != nullptr ? file : "", line};
    return copy;
}

void slab_cbcontext_free(void *block, const char *file, int line) {
    record("slab_cbcontext_free", {word(block), word(static_cast<long long>(line))}, file);
    state &s = st();
    if (block == nullptr) {
        s.allocator_errors.push_back("free of a null block");
        return;
    }
    auto it = s.blocks.find(block);
    if (it == s.blocks.end()) {
        // Noted and not passed on to free, so the process lives on and the test can read the error
        // through allocator_errors.
        s.allocator_errors.push_back("free of a block not handed out (or freed twice)");
        return;
    }
    s.blocks.erase(it);
    std::free(block);
}

int debug_gethandle(const char *module) {
    record("debug_gethandle", {}, module);
    return st().gethandle_result;
}

int cstr_is_set(const char *text) {
    record("cstr_is_set", {word(text)}, text);
    return text != nullptr && text[0] != '\0';
}

}  // extern "C"
