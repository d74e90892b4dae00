// Staging speed: stage_version() against `cp -r` followed by `sync -f`, on
// the same filesystem and the same trees, in the same run. Two workloads:
// 100 bundles of 1 MiB in 100 files each, and one bundle of 1 GiB.
//
//   staging_bench [--benchmark_repetitions=3]    (as root)
//
// The trees are made in $ASSET_BUNDLE_BENCH_DIR (default /tmp); the copies
// go next to them. At the end each workload's ratio staging / (cp + sync)
// against each floor is printed; the goal is at most 1.2.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "private_var.h"
#include "storage/staging.h"

namespace {

struct workload {
    const char *name;
    int bundles;
    int files;
    size_t file_size;
};

const workload workloads[] = {
    {"100_bundles_of_1MiB_in_100_files", 100, 100, (1u << 20) / 100},
    {"1_bundle_of_1GiB_in_16_files", 1, 16, (1u << 30) / 16},
};

std::string bench_dir() {
    const char *dir = getenv("ASSET_BUNDLE_BENCH_DIR");
    return dir != nullptr ? dir : "/tmp";
}

// A new directory in bench_dir().
std::string make_bench_dir(const char *prefix) {
    std::string path = bench_dir() + "/" + prefix + "-XXXXXX";
    if (mkdtemp(&path[0]) == nullptr) {
        perror(path.c_str());
        exit(1);
    }
    return path;
}

// SOURCE/bundleN/1.0/ with the workload's files, made once per workload.
std::map<std::string, std::string> made_sources;  // workload -> its source tree

std::string make_source(const workload &w) {
    std::map<std::string, std::string> &made = made_sources;
    auto it = made.find(w.name);
    if (it != made.end()) return it->second;
    std::string root = make_bench_dir("ab-stage-src");
    std::string data(w.file_size, 'x');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7) % 26);
    for (int b = 0; b < w.bundles; ++b) {
        std::string dir = root + "/bundle" + std::to_string(b) + "/1.0";
        test_support::write_file(dir + "/asset_bundle.mf",
                                 "content_version: 1.0\ntype_version: 1\ntype_id: bench\n");
        for (int f = 1; f < w.files; ++f)
            test_support::write_file(dir + "/d" + std::to_string(f % 10) + "/f" + std::to_string(f),
                                     data);
    }
    sync();
    made[w.name] = root;
    return root;
}

std::string fresh_target() {
    return make_bench_dir("ab-stage-dst");
}

void BM_stage_version(benchmark::State &state, const workload *w) {
    std::string source = make_source(*w);
    for (auto _ : state) {
        state.PauseTiming();
        std::string target = fresh_target();
        state.ResumeTiming();
        for (int b = 0; b < w->bundles; ++b) {
            std::string name = "bundle" + std::to_string(b);
            if (ab_server::stage_version(target + "/" + name, "1.0",
                                         source + "/" + name + "/1.0") != 0)
                state.SkipWithError("stage_version failed");
        }
        state.PauseTiming();
        test_support::remove_tree(target);
        state.ResumeTiming();
    }
}

// The floor: cp -r, then sync -f. `per_bundle`: both for each bundle, as
// staging syncs once per version; otherwise one cp -r of every bundle and
// one sync -f.
void BM_cp_and_sync(benchmark::State &state, const workload *w, bool per_bundle) {
    std::string source = make_source(*w);
    for (auto _ : state) {
        state.PauseTiming();
        std::string target = fresh_target();
        std::string command = "cd '" + source + "' && ";
        if (per_bundle)
            command += "for b in *; do cp -r \"$b\" '" + target + "/' && sync -f '" + target +
                       "/'\"$b\" || exit 1; done";
        else
            command += "cp -r . '" + target + "/' && sync -f '" + target + "'";
        state.ResumeTiming();
        if (system(command.c_str()) != 0) state.SkipWithError("cp or sync failed");
        state.PauseTiming();
        test_support::remove_tree(target);
        state.ResumeTiming();
    }
}

// Prints the ratio of each workload's staging time to its floor.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred || run.run_type == Run::RT_Aggregate) continue;
            times_[run.benchmark_name()].push_back(run.GetAdjustedRealTime());
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const workload &w : workloads) {
            double staged = median("BM_stage_version/" + std::string(w.name));
            for (const char *floor : {"BM_cp_and_sync_per_bundle/", "BM_cp_and_sync_once/"}) {
                double base = median(floor + std::string(w.name));
                if (staged > 0 && base > 0)
                    printf("%s: staging / %s = %.2f\n", w.name, floor, staged / base);
            }
        }
    }

private:
    double median(const std::string &key) {
        for (auto &[name, values] : times_) {
            if (name.rfind(key, 0) != 0) continue;
            std::sort(values.begin(), values.end());
            return values[values.size() / 2];
        }
        return 0;
    }
    std::map<std::string, std::vector<double>> times_;
};

}  // namespace

// Registers `run` for the workload under "KIND/WORKLOAD", three timed runs.
void add_benchmark(const char *kind, const workload &w,
                   std::function<void(benchmark::State &)> run) {
    benchmark::RegisterBenchmark((std::string(kind) + "/" + w.name).c_str(), std::move(run))
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();
}

int main(int argc, char **argv) {
    for (const workload &w : workloads) {
        const workload *load = &w;
        add_benchmark("BM_cp_and_sync_per_bundle", w,
                      [load](benchmark::State &state) { BM_cp_and_sync(state, load, true); });
        if (w.bundles > 1)
            add_benchmark("BM_cp_and_sync_once", w,
                          [load](benchmark::State &state) { BM_cp_and_sync(state, load, false); });
        add_benchmark("BM_stage_version", w,
                      [load](benchmark::State &state) { BM_stage_version(state, load); });
    }
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const auto &[name, tree] : made_sources) test_support::remove_tree(tree);
    return 0;
}
