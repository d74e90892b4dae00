#include "sources/configured_source.h"

#include "sources/https_source.h"
#include "sources/local_source.h"

namespace ab_server {

namespace {

// The HTTPS source behind the interface: one check of the origin for every
// group. Its download threads stage through stage_version themselves; each
// version they stage is held by the check (and so known to the writer's
// index) before it is told.
class https_content_source final : public content_source {
public:
    https_content_source(const server_settings &settings, storage_writer &storage)
        : settings_(settings), storage_(storage) {}

    std::string where() const override { return settings_.source_url; }
    int start() override { return https_source_start(settings_); }
    void stop() override { https_source_stop(); }
    void check(const check_request &request, const check_events &events) override {
        std::vector<https_wanted> wanted;
        for (const wanted_group &g : request.wanted)
            wanted.push_back(https_wanted{g.bundle_name, g.type_version, g.interests});
        protected_versions kept = storage_.protected_now();
        https_check_events https_events;
        uint64_t hold = request.hold;
        https_events.staged = [this, hold, events](const https_offer &o) {
            storage_.hold_staged(hold, o.bundle_name, o.content_version);
            events.staged(staged_offer{o.bundle_name, o.type_version, o.content_version});
        };
        https_events.bundle_done = events.bundle_done;
        https_source_check(wanted, kept, https_events);
    }
    bool still_offered(const std::string &bundle_name, const std::string &version,
                       uint32_t type_version) const override {
        return https_source_has_version(bundle_name, version, type_version);
    }

private:
    const server_settings &settings_;
    storage_writer &storage_;
};

}  // namespace

std::unique_ptr<content_source> make_content_source(const server_settings &settings,
                                                    storage_writer &storage) {
    if (!settings.source_url.empty())
        return std::make_unique<https_content_source>(settings, storage);
    return std::make_unique<local_source>(settings, storage);
}

}  // namespace ab_server
