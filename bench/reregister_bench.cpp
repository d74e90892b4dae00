// Cost of one registration retry over N pending registrations, per
// registration. The floor is a plain copy of one message buffer per
// registration, measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asset_bundle/asset_bundle.h"
#include "asset_bundle/asset_bundle_platform.h"

namespace {

// The registration retry's callback, as the library arms it.
ctimer_cb armed_callback = nullptr;

asset_bundle_activation ignore(const char *, const char *, const char *, bool, const char *,
                               void *) {
    return 0;
}

std::string bundle_name(size_t i) { return "bundle/" + std::to_string(i * 2654435761u % 1000003); }

void register_pending(size_t count) {
    static size_t registered = 0;  // the table lives as long as the process
    for (; registered < count; ++registered)
        asset_bundle_register(bundle_name(registered).c_str(), nullptr, "1.0", 1, 0, ignore,
                              nullptr);
}

void BM_reregister_all(benchmark::State &state) {
    size_t count = static_cast<size_t>(state.range(0));
    // The benchmarks run smallest first; registrations only ever grow, and
    // every send is refused so all of them stay pending.
    register_pending(count);
    for (auto _ : state) armed_callback();
    state.counters["per_registration"] = benchmark::Counter(
        static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                        benchmark::Counter::kInvert);
}

void BM_floor_copy_one_buffer_per_registration(benchmark::State &state) {
    size_t count = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> from(1032, 1), to(1032);
    for (auto _ : state) {
        for (size_t i = 0; i < count; ++i) {
            std::memcpy(to.data(), from.data(), to.size());
            benchmark::DoNotOptimize(to.data());
            benchmark::ClobberMemory();
        }
    }
    state.counters["per_registration"] = benchmark::Counter(
        static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                        benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_floor_copy_one_buffer_per_registration)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_reregister_all)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A platform that records nothing: every send is refused, so every
// registration stays pending and each retry sends all of them again.
extern "C" {
kelipc_handle kelipc_create(uint32_t) { return 1; }
int kelipc_msg_ret_register(kelipc_handle, kelipc_receive_cb, void *) { return 0; }
int kelipc_destroy(kelipc_handle) { return 0; }
int kelipc_msg_send(kelipc_handle, const char *, const void *, uint32_t) { return -1; }
int ctimer_setup_internal(int, ctimer *, int, int, int, int, ctimer_cb callback, int, int, int) {
    armed_callback = callback;
    return 0;
}
int ctimer_unsetup_internal(ctimer *, int) { return 0; }
void *slab_dcalloc(size_t count, size_t size, const char *, int) { return std::calloc(count, size); }
char *slab_dstrdup(const char *text, const char *, int) { return strdup(text); }
void slab_cbcontext_free(void *block, const char *, int) { std::free(block); }
int debug_gethandle(const char *) { return 1; }
int cstr_is_set(const char *text) { return text != nullptr && text[0] != '\0'; }
}

BENCHMARK_MAIN();
