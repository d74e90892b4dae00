// Registration churn: thousands of registers and unregisters on one
// connection of the test's own, group-committed to the journal and
// compacted now and then. Every register or unregister of a registration
// held is one change, so the count of changes that the server's log says
// are durable is a count of the test's own packets: the journal must hold
// the registrations as they were after at least that many of them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>

#include <map>

#include "asset_bundle/asset_bundle_intern.h"
#include "seqpacket_peer.h"
#include "scenarios.h"
#include "invariants.h"
#include "test_files.h"

namespace power_cut {

namespace {

constexpr unsigned operations = 4000;
constexpr unsigned window = 40;  // registrations held at once
constexpr unsigned batch = 30;   // packets of one group commit, about

struct operation {
    bool put;
    std::string name, version;
};

class churn_scenario : public scenario {
public:
    const char *name() const override { return "churn"; }

    bool set_up(const std::string &dir, std::string *) override {
        source_ = dir + "/source";  // empty: nothing is ever offered
        mkdir(source_.c_str(), 0755);
        plan();
        return true;
    }

    bool prepare(run_context &, std::string *) override { return true; }

    void run(run_context &ctx) override {
        sent_ = 0;
        if (!ctx.start_server({"--source", source_})) return;
        test_support::seqpacket_peer peer;
        if (!peer.connect_to(ctx.server_socket())) return;
        // Batches of packets, each sent once the one before the last is
        // durable: group commits of a batch each, one always on its way.
        while (sent_ < plan_.size() && !ctx.cut()) {
            for (unsigned i = 0; i < batch && sent_ < plan_.size(); ++i, ++sent_)
                if (!peer.send_msg(packet(plan_[sent_]))) return;
            drain(peer);
            size_t wanted = sent_ > batch ? sent_ - batch : 0;
            test_support::wait_until([&] {
                return ctx.cut() ||
                       durable_changes(test_support::read_text(ctx.server_log())) >= wanted;
            });
        }
        ctx.wait_log("registrations durable: " + std::to_string(plan_.size()) + " ");
    }

    void check(const check_context &ctx, violations &out) override {
        std::map<std::string, std::string> held;
        std::string mine = std::to_string(getpid()) + " ";
        for (const auto &[key, version] : read_journal(ctx.root + "/state/registrations", out))
            if (key.rfind(mine, 0) == 0) held[key.substr(mine.size())] = version;
        uint64_t durable = durable_changes(ctx.server_log);
        if (durable > sent_) {
            out.push_back("the log says " + std::to_string(durable) + " changes are durable; " +
                          std::to_string(sent_) + " were sent");
            return;
        }
        std::map<std::string, std::string> model;
        for (size_t p = 0;; ++p) {
            if (p >= durable && model == held) return;
            if (p == sent_) break;
            apply(model, plan_[p]);
        }
        out.push_back("the journal holds " + std::to_string(held.size()) +
                      " registrations, not those after any count of changes from " +
                      std::to_string(durable) + " (said durable) to " + std::to_string(sent_) +
                      " (sent)");
    }

private:
    // Registers c-K (K = 0, 1, ...), registers one held again with a new
    // content version now and then, and unregisters the oldest held once
    // `window` are held.
    void plan() {
        plan_.clear();
        std::deque<std::string> holding;
        for (unsigned k = 0; plan_.size() < operations; ++k) {
            std::string name = "c-" + std::to_string(k);
            plan_.push_back({true, name, "1." + std::to_string(k)});
            holding.push_back(name);
            if (k % 7 == 3)
                plan_.push_back({true, holding.front(), "2." + std::to_string(k)});
            if (holding.size() > window) {
                plan_.push_back({false, holding.front(), ""});
                holding.pop_front();
            }
        }
        plan_.resize(operations);
    }

    static void apply(std::map<std::string, std::string> &model, const operation &op) {
        if (op.put)
            model[op.name] = op.version;
        else
            model.erase(op.name);
    }

    static cmdbuf packet(const operation &op) {
        cmdbuf msg{};
        if (op.put)
            asset_bundle_intern::gen_msg_register(&msg, 1, op.name, op.version, 1, 0);
        else
            asset_bundle_intern::gen_msg_unregister(&msg, 1, op.name);
        return msg;
    }

    // Reads the answers to the unregisters that have come.
    static void drain(test_support::seqpacket_peer &peer) {
        std::vector<uint8_t> answer;
        while (peer.receive(answer, 0)) {
        }
    }

    std::string source_;
    std::vector<operation> plan_;
    size_t sent_ = 0;
};

}  // namespace

std::unique_ptr<scenario> make_churn_scenario() { return std::make_unique<churn_scenario>(); }

}  // namespace power_cut
