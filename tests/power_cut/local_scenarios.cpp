// The scenarios of the local source: staging many versions, activation
// with the pruning of old versions, and the removal of declined ones.
#include <set>
#include <sstream>

#include "sample_content.h"
#include "scenarios.h"

namespace power_cut {

namespace {

constexpr unsigned bundles = 6;

std::string bundle_name(const char *prefix, unsigned i) { return prefix + std::to_string(i); }


// What the scenarios of the local source share: the source folder, its
// published trees, and the clients' offers and registrations.
class local_scenario : public scenario {
public:
    bool set_up(const std::string &dir, std::string *why) override {
        source_ = dir + "/source";
        write_source();
        return published_.load(source_, why);
    }

    void check(const check_context &ctx, violations &out) override {
        storage_view view = check_storage(ctx.root + "/storage", published_.lookup(), out);
        for (const auto &[bundle, version] : offered_)
            if (view.versions[bundle].count(version) == 0 && !may_remove(bundle))
                out.push_back("bundle " + bundle + ": " + version +
                              " was offered and is not in versions/");
        check_more(view, out);
        std::map<std::string, std::string> held =
            read_journal(ctx.root + "/state/registrations", out);
        // Each register is one change; once the log said as many were
        // durable, every registration of the clients is in the journal.
        if (durable_changes(ctx.server_log) >= registered_.size())
            for (const std::string &key : registered_)
                if (held.count(key) == 0)
                    out.push_back("the durable registration " + key + " is not in the journal");
    }

protected:
    virtual void write_source() = 0;
    virtual bool may_remove(const std::string &bundle) const {
        (void)bundle;
        return false;
    }
    virtual void check_more(const storage_view &view, violations &out) {
        (void)view;
        (void)out;
    }

    // A client that registers `names` (type `type_version`, content
    // version `installed`, answering `answer`); false at the cut.
    test_support::child *register_all(run_context &ctx, const std::vector<std::string> &names,
                             unsigned type_version, const std::string &installed,
                             const std::function<std::string(const std::string &)> &answer) {
        test_support::child *c = ctx.start_client();
        if (c == nullptr) return nullptr;
        for (const std::string &name : names) {
            if (!ctx.ask(*c, "register " + name + " " + std::to_string(type_version) + " " +
                                 installed + " " + answer(name),
                         "register"))
                return nullptr;
            registered_.insert(std::to_string(c->pid) + " " + name);
        }
        clients_.push_back({c, names.size()});
        return c;
    }

    // Asks for a check and waits for an offer of each name registered.
    void check_and_collect(run_context &ctx) {
        if (clients_.empty() || !ctx.ask(*clients_[0].first, "check", "check")) return;
        for (const auto &[c, names] : clients_)
            for (size_t seen = 0; seen < names; ++seen) {
                std::string line;
                if (!ctx.wait_line(*c, "new_content", &line)) return;
                record_offer(line);
            }
    }

    // Returns once the server has handled every packet the first client
    // sent before, and what they set off on its loop: the log line of a
    // check asked after them.
    void fence(run_context &ctx) {
        const std::string handled = "check and download: ";
        size_t before = ctx.log_count(handled);
        if (!clients_.empty() && ctx.ask(*clients_[0].first, "check", "check"))
            ctx.wait_log(handled, before + 1);
    }

    void after_cut(run_context &) override {
        for (const auto &[c, names] : clients_)
            for (const std::string &line : test_support::take_lines(*c, "new_content")) record_offer(line);
    }

    // new_content NAME FIRST_PATH SECOND_PATH FLAG VERSION
    void record_offer(const std::string &line) {
        std::istringstream fields(line);
        std::string word, name, first, second, flag, version;
        if (fields >> word >> name >> first >> second >> flag >> version)
            offered_.insert({name, version});
    }

    void start_run() {
        offered_.clear();
        registered_.clear();
        clients_.clear();
    }

    std::string source_;
    published_source published_;
    std::set<std::pair<std::string, std::string>> offered_;
    std::set<std::string> registered_;  // "PID NAME"
    std::vector<std::pair<test_support::child *, size_t>> clients_;  // and the names it registered
};

// Twelve versions staged in one check: six bundles, two type versions,
// each offered to a client that defers its answer.
class staging_scenario : public local_scenario {
public:
    const char *name() const override { return "staging"; }

    bool prepare(run_context &, std::string *) override { return true; }

    void run(run_context &ctx) override {
        start_run();
        if (!ctx.start_server({"--source", source_})) return;
        std::vector<std::string> names;
        for (unsigned i = 0; i < bundles; ++i) names.push_back(bundle_name("s", i));
        auto defer = [](const std::string &) { return std::string("defer"); };
        test_support::child *one = register_all(ctx, names, 1, "-", defer);
        test_support::child *two = one ? register_all(ctx, names, 2, "-", defer) : nullptr;
        // The check covers the registrations of both clients once the
        // server has them all.
        if (two != nullptr && ctx.wait_log("registrations durable: " +
                                           std::to_string(2 * bundles) + " "))
            check_and_collect(ctx);
    }

protected:
    void write_source() override {
        for (unsigned i = 0; i < bundles; ++i) {
            std::string name = bundle_name("s", i);
            write_sample_version(source_, name, "1.0", {1, 6, 48 << 10, 10 * i + 1, {}});
            write_sample_version(source_, name, "2.0", {1, 6, 48 << 10, 10 * i + 2, {}});
            write_sample_version(source_, name, "3.0", {2, 6, 48 << 10, 10 * i + 3, {}});
        }
    }
};

// Six bundles with an active 1.0 and older versions; 2.0 is staged,
// offered, activated by the client, and the old versions pruned (1.0, the
// version active before, stays). With `declining`, half the bundles
// decline 2.0 instead, and it is removed.
class activation_scenario : public local_scenario {
public:
    explicit activation_scenario(bool declining) : declining_(declining) {}
    const char *name() const override { return declining_ ? "removal" : "activation"; }

    bool prepare(run_context &, std::string *why) override {
        for (unsigned i = 0; i < bundles; ++i)
            for (const char *version : {"0.8", "0.9", "1.0", "1.5"})
                if (!install_version(source_, test_storage, bundle(i), version, why)) return false;
        for (unsigned i = 0; i < bundles; ++i)
            if (!activate_version(test_storage, bundle(i), "1.0", why)) return false;
        return true;
    }

    void run(run_context &ctx) override {
        start_run();
        if (!ctx.start_server({"--source", source_})) return;
        std::vector<std::string> names;
        for (unsigned i = 0; i < bundles; ++i) names.push_back(bundle(i));
        test_support::child *c = register_all(ctx, names, 1, "1.0", [&](const std::string &name) {
            return declines(name) ? std::string("0") : std::string("1");
        });
        // And bundles that have nothing on the device yet: their first
        // activation makes the asset directory and both links.
        auto activate = [](const std::string &) { return std::string("1"); };
        if (c == nullptr || (!declining_ && !register_all(ctx, fresh_, 1, "-", activate)))
            return;
        size_t registered = bundles + (declining_ ? 0 : fresh_.size());
        if (!ctx.wait_log("registrations durable: " + std::to_string(registered) + " ")) return;
        check_and_collect(ctx);
        // Each activation prunes three versions; each decline removes one.
        size_t declined = declining_ ? bundles / 2 : 0;
        if (!ctx.wait_log("removing old version", 3 * (bundles - declined))) return;
        if (declined > 0 && !ctx.wait_log("its staged copy is removed", declined)) return;
        fence(ctx);
    }

protected:
    void write_source() override {
        for (unsigned i = 0; i < bundles; ++i) {
            unsigned seed = 10 * i;
            for (const char *version : {"0.8", "0.9", "1.0", "1.5", "2.0"})
                write_sample_version(source_, bundle(i), version, {1, 5, 40 << 10, ++seed, {}});
        }
        for (const std::string &name : fresh_)
            write_sample_version(source_, name, "2.0", {1, 5, 40 << 10, 99, {}});
    }

    bool may_remove(const std::string &name) const override { return declines(name); }

    void check_more(const storage_view &view, violations &out) override {
        for (const std::string &name : fresh_) {
            auto active = view.active.find(name);
            if (active != view.active.end() && active->second != "2.0")
                out.push_back("bundle " + name + ": active is " + active->second);
        }
        for (unsigned i = 0; i < bundles; ++i) {
            std::string name = bundle(i), where = "bundle " + name + ": ";
            auto active = view.active.find(name);
            if (active == view.active.end()) {
                out.push_back(where + "no active version");
                continue;
            }
            if (active->second != "1.0" && active->second != "2.0")
                out.push_back(where + "active is " + active->second + ", neither old nor new");
            if (declines(name) && active->second != "1.0")
                out.push_back(where + "declined 2.0 is active");
            // Activation keeps the version active before it.
            if (view.versions.at(name).count("1.0") == 0)
                out.push_back(where + "1.0, the version active before, is gone");
        }
    }

private:
    std::string bundle(unsigned i) const { return bundle_name(declining_ ? "r" : "a", i); }
    bool declines(const std::string &name) const {
        return declining_ && (name.back() - '0') % 2 == 0;
    }

    bool declining_;
    const std::vector<std::string> fresh_ = {"n0", "n1"};
};

}  // namespace

std::unique_ptr<scenario> make_staging_scenario() { return std::make_unique<staging_scenario>(); }
std::unique_ptr<scenario> make_activation_scenario() {
    return std::make_unique<activation_scenario>(false);
}
std::unique_ptr<scenario> make_removal_scenario() {
    return std::make_unique<activation_scenario>(true);
}

}  // namespace power_cut
