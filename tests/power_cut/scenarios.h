// The scenarios of the power-cut tests, by name.
#ifndef ASSET_BUNDLE_TESTS_POWER_CUT_SCENARIOS_H
#define ASSET_BUNDLE_TESTS_POWER_CUT_SCENARIOS_H

#include <memory>
#include <string>
#include <vector>

#include "scenario.h"

namespace power_cut {

std::unique_ptr<scenario> make_staging_scenario();
std::unique_ptr<scenario> make_activation_scenario();
std::unique_ptr<scenario> make_removal_scenario();
std::unique_ptr<scenario> make_churn_scenario();
// Of a repository of format 1, 2 or 3; with `linked`, the HTTPS download
// is of a version with the installed version's files (hard links).
std::unique_ptr<scenario> make_https_scenario(unsigned format, bool linked = false);
std::unique_ptr<scenario> make_publish_scenario(unsigned format);

// Every scenario's name, in the order they run.
std::vector<std::string> scenario_names();
// The scenario of that name, or null.
std::unique_ptr<scenario> make_scenario(const std::string &name);

}  // namespace power_cut

#endif
