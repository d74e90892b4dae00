/*
 * Lists the scenario names and turns a name into a new scenario by calling its factory. The list
 * and the chain of comparisons are separate, so a new scenario needs an entry in both: a name that
 * is only listed yields null.
 */
#include "scenarios.h"

namespace power_cut {

std::vector<std::string> scenario_names() {
    return {"staging",     "activation",    "removal",     "churn",        "https_whole",
            "https_chunked", "https_paged", "https_linked", "publish", "publish_chunked",
            "publish_paged"};
}

std::unique_ptr<scenario> make_scenario(const std::string &name) {
    if (name == "staging") return make_staging_scenario();
    if (name == "activation") return make_activation_scenario();
    if (name == "removal") return make_removal_scenario();
    if (name == "churn") return make_churn_scenario();
    if (name == "https_whole") return make_https_scenario(1);
    if (name == "https_chunked") return make_https_scenario(2);
    if (name == "https_paged") return make_https_scenario(3);
    // The linked variant runs on format 1, the same as https_whole; only the second argument sets
    // them apart.
    if (name == "https_linked") return make_https_scenario(1, true);
    if (name == "publish") return make_publish_scenario(1);
    if (name == "publish_chunked") return make_publish_scenario(2);
    if (name == "publish_paged") return make_publish_scenario(3);
    return nullptr;
}

}  // namespace power_cut
