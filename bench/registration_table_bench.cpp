// The registration table as it grows: memory per registration, the cost per
// registration of setting up N distinct registrations, and of one retry over
// N pending ones. Run in this order (no interleaving): the first two leave
// the table empty, the retry only ever adds to it.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "asset_bundle/asset_bundle.h"
#include "stub_platform.h"

namespace {

asset_bundle_activation ignore(const char *, const char *, const char *, bool, const char *,
                               void *) {
    return ASSET_BUNDLE_NOT_ACTIVATED;
}

// Distinct names of 26 characters, in no particular order, one after the
// other in memory as an application's own table of names would lie.
struct name_list {
    static constexpr size_t stride = 32;
    std::vector<char> texts;
    size_t size() const { return texts.size() / stride; }
    const char *operator[](size_t i) const { return texts.data() + i * stride; }
};

name_list names(const char *prefix, size_t count) {
    name_list all;
    all.texts.resize(count * name_list::stride);
    int digits = 26 - 1 - static_cast<int>(std::strlen(prefix));
    for (size_t i = 0; i < count; ++i)
        std::snprintf(all.texts.data() + i * name_list::stride, name_list::stride, "%s.%0*zu",
                      prefix, digits, i * 2654435761u % 1000000007u);
    return all;
}

void register_all(const name_list &all) {
    for (size_t i = 0; i < all.size(); ++i)
        asset_bundle_register(all[i], nullptr, "1.2.3", 3, 0, ignore, nullptr);
}

// Refused by the IPC layer, so each registration goes at once.
void unregister_all(const name_list &all) {
    stub_platform::set_send_result(-1);
    for (size_t i = 0; i < all.size(); ++i) asset_bundle_unregister(all[i]);
    stub_platform::set_send_result(0);
}

benchmark::Counter per(size_t count) {
    return benchmark::Counter(static_cast<double>(count),
                              benchmark::Counter::kIsIterationInvariantRate |
                                  benchmark::Counter::kInvert);
}

// In-use heap bytes (malloc's chunk overhead included) per registration:
// 10,000 names of 26 characters, content versions of 5.
void BM_memory_per_registration(benchmark::State &state) {
    name_list all = names("mem", 10000);
    double bytes = 0;
    for (auto _ : state) {
        size_t before = mallinfo2().uordblks;
        register_all(all);
        size_t after = mallinfo2().uordblks;
        bytes = static_cast<double>(after - before) / static_cast<double>(all.size());
        state.PauseTiming();
        unregister_all(all);
        state.ResumeTiming();
    }
    state.counters["bytes_per_registration"] = bytes;
}

// Registering N distinct names into an empty table, per registration.
void BM_register_distinct(benchmark::State &state) {
    name_list all = names("new", static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        register_all(all);
        state.PauseTiming();
        unregister_all(all);
        state.ResumeTiming();
    }
    state.counters["per_registration"] = per(all.size());
}

// One retry over N pending registrations (every send refused), per registration.
void BM_reregister_all(benchmark::State &state) {
    static size_t registered = 0;
    static name_list all = names("pending", 100000);
    size_t count = static_cast<size_t>(state.range(0));
    stub_platform::set_send_result(-1);
    for (; registered < count; ++registered)
        asset_bundle_register(all[registered], nullptr, "1.2.3", 3, 0, ignore, nullptr);
    ctimer_cb retry = stub_platform::armed_callback();
    for (auto _ : state) retry();
    stub_platform::set_send_result(0);
    state.counters["per_registration"] = per(count);
}

}  // namespace

BENCHMARK(BM_memory_per_registration)->Iterations(1)->Repetitions(1);
BENCHMARK(BM_register_distinct)
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_reregister_all)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
