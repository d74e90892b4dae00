// The CI form of the power cuts: each scenario on each filesystem, cut at
// the end of a run and at two moments drawn from fixed seeds, and at the
// seeds that once found a fault. The long form is power_cut_main.cpp.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "cut_runner.h"
#include "private_var.h"
#include "scenarios.h"

namespace {

using namespace power_cut;

// Cuts per scenario and filesystem besides the cut at the end and the
// seeded ones below: about 140 in all, in the plain and the sanitizer
// build together.
constexpr unsigned drawn_cuts = 2;

// Seeds whose cuts found a fault once, kept so that the fault stays fixed.
const std::map<std::string, std::vector<uint64_t>> seeded_cuts = {
    // The publisher renamed the new signatures into place, then the new
    // metadata: a cut between the two left new signatures over the old
    // metadata, which devices refused ("bad signature").
    {"publish", {803651099, 184454104}},
    {"publish_chunked", {474004175, 679266298}},
};

}  // namespace

namespace power_cut {
// The name of the filesystem in the test's name and its messages.
void PrintTo(fs_kind kind, std::ostream *out) { *out << fs_name(kind); }
}  // namespace power_cut

namespace {

class PowerCut : public testing::TestWithParam<std::tuple<std::string, fs_kind>> {};

TEST_P(PowerCut, leaves_old_or_new_content_and_every_durable_registration) {
    const auto &[name, kind] = GetParam();
    std::string unavailable = cuts_unavailable(kind);
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    std::string work = test_support::make_temp_dir("power-cut-test");
    std::unique_ptr<scenario> s = make_scenario(name);
    cut_runner runner(*s, kind, built_programs(), work);
    cut_outcome first;
    std::string why;
    ASSERT_TRUE(runner.set_up(&first, &why)) << why;
    EXPECT_TRUE(first.ok()) << first.describe();
    std::vector<uint64_t> seeds;
    for (uint64_t seed = 1; seed <= drawn_cuts; ++seed) seeds.push_back(seed);
    auto kept = seeded_cuts.find(name);
    if (kept != seeded_cuts.end())
        seeds.insert(seeds.end(), kept->second.begin(), kept->second.end());
    for (uint64_t seed : seeds) {
        cut_outcome outcome = runner.cut_at_seed(seed);
        EXPECT_TRUE(outcome.ok()) << outcome.describe();
        std::printf("%s\n", outcome.describe().c_str());
    }
    if (!HasFailure()) test_support::remove_tree(work);
}

std::vector<std::tuple<std::string, fs_kind>> all_cases() {
    std::vector<std::tuple<std::string, fs_kind>> cases;
    for (fs_kind kind : {fs_kind::ext4, fs_kind::xfs})
        for (const std::string &name : scenario_names()) cases.emplace_back(name, kind);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PowerCut, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<PowerCut::ParamType> &info) {
                             return std::get<0>(info.param) + "_on_" +
                                    fs_name(std::get<1>(info.param));
                         });

}  // namespace
