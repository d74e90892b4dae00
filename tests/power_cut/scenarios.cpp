#include "scenarios.h"

namespace power_cut {

std::vector<std::string> scenario_names() {
    return {"staging", "activation", "removal",       "churn",
            "https_whole", "https_chunked", "publish", "publish_chunked"};
}

std::unique_ptr<scenario> make_scenario(const std::string &name) {
    if (name == "staging") return make_staging_scenario();
    if (name == "activation") return make_activation_scenario();
    if (name == "removal") return make_removal_scenario();
    if (name == "churn") return make_churn_scenario();
    if (name == "https_whole") return make_https_scenario(false);
    if (name == "https_chunked") return make_https_scenario(true);
    if (name == "publish") return make_publish_scenario(false);
    if (name == "publish_chunked") return make_publish_scenario(true);
    return nullptr;
}

}  // namespace power_cut
