// The library's paths against their floors, measured in the same run: each
// BM_floor_X is the work that path X cannot avoid, done directly.
//
// Runs only in a private /var (scripts/bench.sh provides one): it lays out
// manifests at the fixed storage paths. Two other modes, used by the same
// script:
//   library_paths_bench --syscalls       each query and its floor once, between
//                                        marker writes to fd -1 (for strace)
//   library_paths_bench --calls NAME N   the exported call NAME, N times, inside
//                                        measured_calls() (for callgrind)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asset_bundle/asset_bundle.h"
#include "asset_bundle/asset_bundle_intern.h"
#include "stub_platform.h"

namespace {

namespace intern = asset_bundle_intern;

// The two storage roots the queries look under. main lays out "in_internal" beneath the first and
// "in_var" beneath the second.
const char *const internal_base = "/var/VodeviviVevazoda/VELKO/asset_bundle";
const char *const var_base = "/var/asset_bundle";
// 55 bytes in all, so one read into the 1,024-byte buffer of floor_query takes in the whole file.
// The type_version of 3 is the number that the queries pass to the library.
const char *const manifest_text = "content_version: 1.2.3\ntype_version: 3\ntype_id: raster\n";

std::string internal_dir(const char *name) { return std::string(internal_base) + "/" + name; }
std::string var_dir(const char *name) { return std::string(var_base) + "/" + name; }

// Makes each parent in turn, then the directory itself. For "/var/asset_bundle" the loop tries "/"
// and "/var", and the call after it makes the full path. Results are ignored because a directory
// that already exists is normal here; a real failure under lay_out shows up when the manifest
// cannot be opened.
void make_dirs(const std::string &path) {
    for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

// Makes one bundle directory as the queries expect it: an "active" directory with the manifest
// beside it, not inside it. Opening with "w" replaces a manifest that is already there.
void lay_out(const std::string &dir) {
    make_dirs(dir + "/active");
    FILE *file = std::fopen((dir + "/asset_bundle.mf").c_str(), "w");
    // The text is buffered by stdio, so a failed write may be reported only by fclose; that is why
    // its result counts too.
    if (file == nullptr || std::fputs(manifest_text, file) < 0 || std::fclose(file) != 0) {
        std::perror(dir.c_str());
        std::exit(1);
    }
}

// Looks at the file system type of /var, and a failed statfs counts as no. main calls it before
// anything is written, since the storage paths are fixed and would otherwise be those of the
// running system.
bool var_is_private_tmpfs() {
    struct statfs fs;
    return statfs("/var", &fs) == 0 && fs.f_type == 0x01021994 /* TMPFS_MAGIC */;
}

// Declines every activation whatever the arguments. fill_table and the repeated registrations pass
// the same function, so registering again changes nothing in the entry's arguments.
asset_bundle_activation ignore(const char *, const char *, const char *, bool, const char *,
                               void *) {
    return ASSET_BUNDLE_NOT_ACTIVATED;
}

// 100 registrations, names of 26 characters, so that look-ups meet a table
// of that size.
std::string table_name(int i) {
    // 12 characters of prefix and 14 digits make 26, which fits with the terminating zero. The
    // largest number is 99 * 7919 = 783981, so the width holds and the names stay distinct;
    // table_name(50) is "bundle.name.00000000395950".
    char name[32];
    std::snprintf(name, sizeof name, "bundle.name.%014d", i * 7919);
    return name;
}
// Must run before the calls that use table_name(50), which are meant to find that name already
// registered.
void fill_table() {
    for (int i = 0; i < 100; ++i)
        asset_bundle_register(table_name(i).c_str(), nullptr, "1.2.3", 3, 0, ignore, nullptr);
}

// Copies only the bytes in use, not the whole payload array, so that receive() hands over a
// message of its true length.
std::vector<uint8_t> bytes_of(const cmdbuf &buf) {
    return std::vector<uint8_t>(buf.payload, buf.payload + buf.length);
}

// --- active content queries -------------------------------------------------

void query(const char *name) {
    // The library allocates the string and the caller frees it, so the free is part of the
    // measured cost. A failed query aborts the run rather than being timed as a fast one.
    char *version = nullptr;
    if (asset_bundle_get_active_content_version(name, 3, &version) != 0) std::abort();
    std::free(version);
}

// access on "active", then one open/read/close of the manifest.
void floor_query(const std::vector<std::string> &actives, const std::string &manifest) {
    // A missing "active" is an expected answer, not an error: for "in_var" the internal directory
    // has none. The result is used only to keep the check in place.
    for (const std::string &active : actives)
        if (access(active.c_str(), F_OK) != 0) benchmark::DoNotOptimize(active);
    char bytes[1024];
    int fd = open(manifest.c_str(), O_RDONLY | O_CLOEXEC);
    // An empty manifest counts as a failure as well, because read then returns 0.
    if (fd < 0 || read(fd, bytes, sizeof bytes) <= 0) std::abort();
    close(fd);
    benchmark::DoNotOptimize(bytes);
}

// The path strings are built at the first call and then returned by reference, so later iterations
// pay for the system calls and not for string building.
const std::vector<std::string> &internal_floor_actives() {
    static const std::vector<std::string> paths = {internal_dir("in_internal") + "/active"};
    return paths;
}
// The internal path comes first and its access fails; the second succeeds. The floor for a bundle
// in /var is therefore two access calls instead of one.
const std::vector<std::string> &var_floor_actives() {
    static const std::vector<std::string> paths = {internal_dir("in_var") + "/active",
                                                   var_dir("in_var") + "/active"};
    return paths;
}

void BM_query_internal(benchmark::State &state) {
    for (auto _ : state) query("in_internal");
}
void BM_floor_query_internal(benchmark::State &state) {
    // Built before the loop so that joining the path is not timed.
    std::string manifest = internal_dir("in_internal") + "/asset_bundle.mf";
    for (auto _ : state) floor_query(internal_floor_actives(), manifest);
}
void BM_query_var(benchmark::State &state) {
    for (auto _ : state) query("in_var");
}
void BM_floor_query_var(benchmark::State &state) {
    std::string manifest = var_dir("in_var") + "/asset_bundle.mf";
    for (auto _ : state) floor_query(var_floor_actives(), manifest);
}

// --- receiving --------------------------------------------------------------

const std::vector<uint8_t> &new_content_for_unregistered() {
    // The message is built once, by the library's own builder, and later calls reuse the bytes;
    // the receive benchmarks thus time the receiving alone.
    static const std::vector<uint8_t> bytes = [] {
        cmdbuf buf{};
        // This name is also 26 characters long and shares the "bundle.name." prefix with the
        // table's names, so it differs from them neither in length nor in its first 12 characters.
        intern::gen_msg_new_content(&buf, 9, "bundle.name.not.registered", "/var/asset_bundle/x/new",
                                    "/var/asset_bundle/x/active", true, "1.2.4");
        return bytes_of(buf);
    }();
    return bytes;
}
const std::vector<uint8_t> &unregistered_for_unknown() {
    static const std::vector<uint8_t> bytes = [] {
        cmdbuf buf{};
        intern::gen_msg_unregistered(&buf, 9, "bundle.name.not.registered");
        return bytes_of(buf);
    }();
    return bytes;
}

// The library's receive callback, as the IPC layer holds it.
kelipc_receive_cb receive_callback = nullptr;

// Calls the library as the IPC layer would on an incoming packet. main must have set
// receive_callback before; a result other than 0 ends the run.
void receive(const std::vector<uint8_t> &bytes) {
    int64_t result =
        receive_callback(1, nullptr, bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (result != 0) std::abort();
}

// One buffer from the platform and the copy of the message into it.
cmdbuf *floor_received(const std::vector<uint8_t> &bytes) {
    // The caller owns this buffer and gives it back with slab_cbcontext_free. The copy needs no
    // length check because the bytes came out of a cmdbuf payload through bytes_of.
    auto *buf = static_cast<cmdbuf *>(slab_dcalloc(1, sizeof(cmdbuf), "bench", __LINE__));
    std::memcpy(buf->payload, bytes.data(), bytes.size());
    buf->length = static_cast<uint32_t>(bytes.size());
    benchmark::DoNotOptimize(buf);
    return buf;
}
// A second buffer, the message built into it, handed to the IPC layer, released.
template <typename Build>
void floor_send(Build &&build) {
    // The builder has to set the length as well as the payload, since the send below takes both
    // from the buffer.
    auto *out = static_cast<cmdbuf *>(slab_dcalloc(1, sizeof(cmdbuf), "bench", __LINE__));
    build(out);
    kelipc_msg_send(1, "asset_bundle_api_server", out->payload, out->length);
    slab_cbcontext_free(out, "bench", __LINE__);
}

// One run of each floor, as the benchmarks and callgrind count it.
void floor_receive_new_content_unregistered() {
    // Static, so that making the strings is paid for once and not on each run. The incoming buffer
    // is held until the answer has been sent, which means two buffers are in use at the same time.
    static const std::string name = "bundle.name.not.registered", version = "1.2.4";
    cmdbuf *in = floor_received(new_content_for_unregistered());
    floor_send([&](cmdbuf *out) { intern::gen_msg_activation_complete(out, 10, name, version, 0); });
    slab_cbcontext_free(in, "bench", __LINE__);
}
void floor_receive_unregistered_unknown() {
    // No answer is sent for this message, so the floor is one buffer, one copy and one release.
    slab_cbcontext_free(floor_received(unregistered_for_unknown()), "bench", __LINE__);
}
void floor_register_again() {
    // The same name and version that fill_table registered, so the floor's message matches what
    // asking for that registration again would carry.
    static const std::string name = table_name(50), version = "1.2.3";
    floor_send([&](cmdbuf *out) { intern::gen_msg_register(out, 11, name, version, 3, 0); });
}

void BM_receive_new_content_unregistered(benchmark::State &state) {
    for (auto _ : state) receive(new_content_for_unregistered());
}
void BM_floor_receive_new_content_unregistered(benchmark::State &state) {
    for (auto _ : state) floor_receive_new_content_unregistered();
}
void BM_receive_unregistered_unknown(benchmark::State &state) {
    for (auto _ : state) receive(unregistered_for_unknown());
}
void BM_floor_receive_unregistered_unknown(benchmark::State &state) {
    for (auto _ : state) floor_receive_unregistered_unknown();
}

// --- registering ------------------------------------------------------------

void BM_register_again(benchmark::State &state) {
    std::string name = table_name(50);
    for (auto _ : state)
        if (asset_bundle_register(name.c_str(), nullptr, "1.2.3", 3, 0, ignore, nullptr) != 0)
            std::abort();
}
void BM_floor_register_again(benchmark::State &state) {
    for (auto _ : state) floor_register_again();
}

// --- builders against memcpy of the same bytes ------------------------------

const std::string name = "bundle.name.of.26.chars...";
const std::string path_a = "/var/asset_bundle/bundle.name.of.26.chars.../new";
const std::string path_b = "/var/asset_bundle/bundle.name.of.26.chars.../active";
const std::string version = "1.2.3";

template <typename Build>
void run_builder(benchmark::State &state, Build build) {
    // Left uninitialized and reused, so clearing the buffer is not counted. DoNotOptimize makes
    // the compiler treat the contents as read, or it could drop the building.
    cmdbuf buf;
    for (auto _ : state) {
        build(&buf);
        benchmark::DoNotOptimize(buf);
    }
}
// memcpy of the bytes the builder writes.
template <typename Build>
void run_builder_floor(benchmark::State &state, Build build) {
    // The builder runs once, outside the timing; the loop then copies just the bytes it produced
    // and stores the length.
    cmdbuf built{};
    build(&built);
    cmdbuf buf;
    for (auto _ : state) {
        std::memcpy(buf.payload, built.payload, built.length);
        buf.length = built.length;
        benchmark::DoNotOptimize(buf);
    }
}

// Defines a benchmark and its floor from one builder call. The call is written with the name buf,
// which is the parameter of the lambda, and __VA_ARGS__ keeps its commas together. Pasting turns
// an id such as register, a keyword by itself, into the valid name BM_build_register.
#define BUILDER_PAIR(id, ...)                                                            \
    void BM_build_##id(benchmark::State &state) {                                        \
        run_builder(state, [](cmdbuf *buf) { return __VA_ARGS__; });                     \
    }                                                                                    \
    void BM_floor_build_##id(benchmark::State &state) {                                  \
        run_builder_floor(state, [](cmdbuf *buf) { return __VA_ARGS__; });               \
    }

BUILDER_PAIR(check_and_download, intern::gen_msg_check_and_download(buf, 5))
BUILDER_PAIR(register, intern::gen_msg_register(buf, 5, name, version, 3, 7))
BUILDER_PAIR(unregister, intern::gen_msg_unregister(buf, 5, name))
BUILDER_PAIR(new_content, intern::gen_msg_new_content(buf, 5, name, path_a, path_b, true, version))
BUILDER_PAIR(activation_complete, intern::gen_msg_activation_complete(buf, 5, name, version, 1))
BUILDER_PAIR(unregistered, intern::gen_msg_unregistered(buf, 5, name))

void add(const char *label, void (*function)(benchmark::State &)) {
    benchmark::RegisterBenchmark(label, function);
}

// Each path is followed by its floor under the same label with "floor_" in front, which keeps the
// pair together in the results.
void register_benchmarks() {
    add("query_internal", BM_query_internal);
    add("floor_query_internal", BM_floor_query_internal);
    add("query_var", BM_query_var);
    add("floor_query_var", BM_floor_query_var);
    add("receive_new_content_unregistered", BM_receive_new_content_unregistered);
    add("floor_receive_new_content_unregistered", BM_floor_receive_new_content_unregistered);
    add("receive_unregistered_unknown", BM_receive_unregistered_unknown);
    add("floor_receive_unregistered_unknown", BM_floor_receive_unregistered_unknown);
    add("register_again", BM_register_again);
    add("floor_register_again", BM_floor_register_again);
// Expands to two complete statements, hence the uses below without semicolons.
// ADD_BUILDER(register) gives the labels "build_register" and "floor_build_register"; an id needs
// a BUILDER_PAIR of the same name.
#define ADD_BUILDER(id)                         \
    add("build_" #id, BM_build_##id);           \
    add("floor_build_" #id, BM_floor_build_##id);
    ADD_BUILDER(check_and_download)
    ADD_BUILDER(register)
    ADD_BUILDER(unregister)
    ADD_BUILDER(new_content)
    ADD_BUILDER(activation_complete)
    ADD_BUILDER(unregistered)
}

// --- the other modes --------------------------------------------------------

void mark(const char *what) {
    // A write that fails at once: strace shows it, nothing else notices it.
    ssize_t ignored = write(-1, what, std::strlen(what));
    (void)ignored;
}

// The marker texts carry the benchmark labels, so each stretch of the trace can be matched to its
// path or floor.
void count_syscalls() {
    mark("begin query_internal");
    query("in_internal");
    mark("end query_internal");
    mark("begin floor_query_internal");
    // The floor makes four calls of its own here: access, open, read and close.
    floor_query(internal_floor_actives(), internal_dir("in_internal") + "/asset_bundle.mf");
    mark("end floor_query_internal");
    mark("begin query_var");
    query("in_var");
    mark("end query_var");
    mark("begin floor_query_var");
    // Five calls here, as both "active" paths are tried.
    floor_query(var_floor_actives(), var_dir("in_var") + "/asset_bundle.mf");
    mark("end floor_query_var");
}

// The calls that callgrind counts, each one call of the library.
const char *registered_name() {
    // Static because the returned pointer has to outlive the call.
    static const std::string name = table_name(50);
    return name.c_str();
}
// The names are what --calls accepts. The lambdas capture nothing, which is what lets them convert
// to plain function pointers; anything they need comes from functions or statics.
const struct counted_call {
    const char *name;
    void (*run)();
} counted_calls[] = {
    {"asset_bundle_register",
     [] { asset_bundle_register(registered_name(), nullptr, "1.2.3", 3, 0, ignore, nullptr); }},
    // Taken by the IPC layer: the registration stays, waiting for the server.
    {"asset_bundle_unregister", [] { asset_bundle_unregister(registered_name()); }},
    {"asset_bundle_registered",
     [] { benchmark::DoNotOptimize(asset_bundle_registered(registered_name())); }},
    {"asset_bundle_activation_complete",
     [] { asset_bundle_activation_complete(registered_name(), "1.2.3", 1); }},
    {"asset_bundle_check_and_download", [] { asset_bundle_check_and_download(); }},
    {"asset_bundle_get_active_content_dir",
     [] {
         // Starts as null so that the free below is harmless if the call sets no result.
         char *result = nullptr;
         asset_bundle_get_active_content_dir("in_internal", 3, &result);
         std::free(result);
     }},
    {"asset_bundle_get_active_content_version",
     [] {
         char *result = nullptr;
         asset_bundle_get_active_content_version("in_internal", 3, &result);
         std::free(result);
     }},
    {"receive_new_content_unregistered", [] { receive(new_content_for_unregistered()); }},
    {"receive_unregistered_unknown", [] { receive(unregistered_for_unknown()); }},
    {"floor_receive_new_content_unregistered", floor_receive_new_content_unregistered},
    {"floor_receive_unregistered_unknown", floor_receive_unregistered_unknown},
    {"floor_register_again", floor_register_again},
};

// Kept out of line so that callgrind sees a function of this name and can count what runs beneath
// it. A count of 0 or less runs nothing.
__attribute__((noinline)) void measured_calls(void (*run)(), long count) {
    for (long i = 0; i < count; ++i) run();
}

int run_counted_call(const char *name, long count) {
    for (const counted_call &call : counted_calls) {
        if (std::strcmp(call.name, name) != 0) continue;
        // Builds the function-local statics, such as the registered name and the prepared
        // messages, which the counted calls then reuse.
        call.run();  // first use outside the count
        measured_calls(call.run, count);
        return 0;
    }
    std::fprintf(stderr, "unknown call %s\n", name);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    // Comes before the first mkdir, so a run outside the private /var leaves nothing behind.
    if (!var_is_private_tmpfs()) {
        std::fprintf(stderr, "%s: /var is not a private tmpfs; run it through scripts/bench.sh\n",
                     argv[0]);
        return 2;
    }
    lay_out(internal_dir("in_internal"));
    lay_out(var_dir("in_var"));
    make_dirs(internal_dir("in_var"));  // an asset directory without "active"
    fill_table();
    receive_callback = stub_platform::receive_callback();
    if (receive_callback == nullptr) return 1;

    // Both modes need their exact number of arguments; with any other number, control goes on to
    // the benchmarks.
    if (argc == 2 && std::strcmp(argv[1], "--syscalls") == 0) {
        count_syscalls();
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "--calls") == 0)
        return run_counted_call(argv[2], std::atol(argv[3]));
    // Registration has to come before RunSpecifiedBenchmarks, which runs only what is registered
    // by then. The other two modes return earlier and never reach it.
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
