// The facts the status endpoint is shown of the bundles, from a
// registration store and an offer book of the caller's own, for the fuzz
// target and the tests that drive the endpoint without the server's core.
#ifndef ASSET_BUNDLE_FUZZ_STATUS_FACTS_H
#define ASSET_BUNDLE_FUZZ_STATUS_FACTS_H

#include <string>
#include <vector>

#include "core/offers.h"
#include "core/registrations.h"
#include "status/status_endpoint.h"

struct owned_status_facts final : ab_server::bundle_facts {
    ab_server::registration_store store;
    ab_server::offer_book offers;

    // Changes of the registrations' numbers reach `status`.
    explicit owned_status_facts(ab_server::status_endpoint *status) {
        store.on_count_changed = [](const std::string &name, void *ep) {
            ab_server::status_bundle_changed(*static_cast<ab_server::status_endpoint *>(ep), name);
        };
        store.hook_ctx = status;
    }
    size_t registrations(const std::string &name) const override {
        return ab_server::store_count_bundle(store, name);
    }
    size_t answers_awaited(const std::string &name) const override {
        return offers.answers_awaited(name);
    }
    ab_server::stored_versions versions(const std::string &) const override { return {}; }
    std::vector<std::string> registered_bundles() const override {
        std::vector<std::string> names;
        for (const auto &[name, count] : store.per_bundle) names.push_back(name);
        return names;
    }
};

#endif
