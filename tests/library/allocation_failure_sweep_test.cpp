// The allocation-failure sweep: one full scenario of an application (several
// registrations, check-and-download, new content activated and deferred, a
// registration made from inside a callback, queries, an unregistration, a
// server that drops a registration) is run once for every allocation the
// library makes in it, each run in a process of its own, failing only that
// allocation: a tracked block (slab_dcalloc, slab_dstrdup) or an operator
// new made inside the library's calls. Every run must end without a crash
// or sanitizer report; each call must give a documented result for that
// failure; once the retries have run, every registration whose register
// call returned 0 (and that the application did not unregister) is at the
// server, and the server holds exactly what the library holds. No tracked
// block may be left live, and once every registration is gone the library
// may keep no more heap blocks than in the run without failure.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "failing_operator_new.h"
#include "library_fixture.h"
#include "private_var.h"

namespace library_test {
namespace {

const std::string alpha = "alpha";
const std::string beta = "beta: a bundle name well beyond the small-string buffer";
const std::string gamma = "gamma";
const std::string delta = "delta";
const std::string beta_version = "1.0 of beta, a content version beyond the small-string buffer";
const std::string beta_new_version =
    "2.0 of beta, a content version beyond the small-string buffer";

enum class failing { nothing, dcalloc, dstrdup, operator_new };

struct plan {
    failing kind = failing::nothing;
    long n = 0;  // the n-th allocation of that kind fails
};

// What one run tells the parent process.
struct run_report {
    long dcallocs = 0, dstrdups = 0, news = 0, live_news = 0;
    std::vector<std::string> problems;
};

// The server as the scenario needs it: it keeps what the register messages
// say, confirms every unregistration, and follows activation reports.
struct registration_at_server {
    std::string content_version;
    uint32_t type_version = 0, opaque_value = 0;
};

class scenario {
public:
    explicit scenario(plan p) : plan_(p) {}

    run_report run() {
        arm();
        steps();
        report_.dcallocs = static_cast<long>(tp::calls_of("slab_dcalloc").size());
        report_.dstrdups = static_cast<long>(tp::calls_of("slab_dstrdup").size());
        report_.news = failing_new::counted();
        disarm();
        settle();
        check_end_state();
        unregister_all();
        report_.live_news = failing_new::live_counted();
        return report_;
    }

    // The new-content callback, answering as the step that delivered asked.
    static asset_bundle_activation on_new_content(const char *bundle_name, const char *,
                                                  const char *, bool, const char *, void *context) {
        failing_new::close_window();
        auto *self = static_cast<scenario *>(context);
        std::string name = bundle_name;
        asset_bundle_activation answer = ASSET_BUNDLE_ACTIVATED;
        if (name == beta) answer = ASSET_BUNDLE_DEFERRED;
        if (name == gamma) {
            // Re-entering the library: a new registration from the callback.
            answer = ASSET_BUNDLE_NOT_ACTIVATED;
            failing_new::open_window();
            int result =
                asset_bundle_register(delta.c_str(), nullptr, "d1", 4, 44, on_new_content, self);
            failing_new::close_window();
            self->registered(delta, result, "register from the callback");
        }
        failing_new::open_window();
        return answer;
    }

private:
    plan plan_;
    run_report report_;
    size_t served_ = 0;
    std::map<std::string, registration_at_server> server_;
    std::set<std::string> returned_0_;    // register gave 0
    std::set<std::string> unregistered_;  // the application asked to unregister

    void problem(const std::string &what) { report_.problems.push_back(what); }

    void arm() {
        failing_new::reset_counts();
        if (plan_.kind == failing::dcalloc) tp::fail_dcalloc_at(static_cast<int>(plan_.n));
        if (plan_.kind == failing::dstrdup) tp::fail_dstrdup_at(static_cast<int>(plan_.n));
        if (plan_.kind == failing::operator_new) failing_new::fail_counted(plan_.n);
    }

    void disarm() {
        tp::fail_dcalloc_at(0);
        tp::fail_dstrdup_at(0);
        failing_new::fail_counted(0);
    }

    bool failure_happened() const {
        switch (plan_.kind) {
            case failing::dcalloc:
                return static_cast<long>(tp::calls_of("slab_dcalloc").size()) >= plan_.n;
            case failing::dstrdup:
                return static_cast<long>(tp::calls_of("slab_dstrdup").size()) >= plan_.n;
            case failing::operator_new: return failing_new::counted_failure_happened();
            default: return false;
        }
    }

    // Runs one library call inside the counting window; true when the
    // injected failure happened during it.
    template <typename Call>
    bool library_call(Call &&call) {
        bool before = failure_happened();
        failing_new::open_window();
        call();
        failing_new::close_window();
        return !before && failure_happened();
    }

    void registered(const std::string &name, int result, const std::string &what) {
        // Only a refused operator new inside the call may give -2 (the
        // message buffer is retried instead); nothing else is documented.
        bool may_fail = plan_.kind == failing::operator_new;
        if (result == 0)
            returned_0_.insert(name);
        else if (!(result == -2 && may_fail))
            problem(what + " of " + name + " gave " + std::to_string(result));
        if (result == -2 && asset_bundle_registered(name.c_str()) == 1)
            problem(what + " of " + name + " gave -2 but left a registration");
    }

    void register_bundle(const std::string &name, const char *asset_path, const char *version,
                         uint32_t type_version, uint32_t opaque) {
        int result = 0;
        bool during = library_call([&] {
            result = asset_bundle_register(name.c_str(), asset_path, version, type_version, opaque,
                                           on_new_content, this);
        });
        if (result != 0 && !during) problem("register of " + name + " failed without a failure");
        registered(name, result, "register");
        serve();
    }

    void deliver(const std::vector<uint8_t> &message, const char *what) {
        int64_t result = 0;
        bool during = library_call([&] { result = tp::deliver(message); });
        if (!(result == 0 || (result == -1 && during)))
            problem(std::string(what) + ": receive gave " + std::to_string(result));
    }

    void query(bool dir, const std::string &want) {
        char *answer = nullptr;
        int result = 0;
        bool during = library_call([&] {
            result = dir ? asset_bundle_get_active_content_dir(gamma.c_str(), 3, &answer)
                         : asset_bundle_get_active_content_version(gamma.c_str(), 3, &answer);
        });
        if (during) {
            if (result != -3 || answer != nullptr)
                problem("query under a failure gave " + std::to_string(result));
        } else if (result != 0 || answer == nullptr || want != answer) {
            problem("query gave " + std::to_string(result));
        }
        if (answer != nullptr) tp::release(answer);
    }

    // The server takes the messages sent since it last looked, and confirms
    // each unregistration at once.
    void serve() {
        std::vector<std::vector<uint8_t>> messages = tp::sent_messages();
        for (; served_ < messages.size(); ++served_) {
            sent_message m = decode(messages[served_]);
            if (!m.well_formed) {
                problem("a malformed message was sent");
                continue;
            }
            if (m.type == REGISTER && m.rest.size() == 3) {
                server_[m.name] = {m.rest[0].text, m.rest[1].number, m.rest[2].number};
            } else if (m.type == UNREGISTER) {
                server_.erase(m.name);
                deliver(unregistered_message(m.name), "confirmation of an unregistration");
                messages = tp::sent_messages();
            } else if (m.type == ACTIVATION_COMPLETE && m.rest.size() == 2 &&
                       (m.rest[1].number == 1 || m.rest[1].number == 2) && server_.count(m.name)) {
                server_[m.name].content_version = m.rest[0].text;
            }
        }
    }

    void steps() {
        register_bundle(alpha, nullptr, "1.0", 1, 11);
        register_bundle(beta, nullptr, beta_version.c_str(), 2, 22);
        register_bundle(gamma, "/var/asset_bundle/gamma/active", nullptr, 3, 33);
        int checked = 0;
        library_call([&] { checked = asset_bundle_check_and_download(); });
        if (checked != 0) problem("check_and_download gave " + std::to_string(checked));
        serve();
        deliver(new_content_message(alpha, "/n/alpha", "/a/alpha", false, "2.0"),
                "alpha's new content");
        serve();
        deliver(new_content_message(beta, "/n/beta", "/a/beta", true, beta_new_version),
                "beta's new content");
        library_call(
            [&] { asset_bundle_activation_complete(beta.c_str(), beta_new_version.c_str(), 1); });
        serve();
        deliver(new_content_message(gamma, "/n/gamma", "/a/gamma", false, "4.0"),
                "gamma's new content");
        serve();
        deliver(new_content_message("unknown", "/n", "/a", false, "1"),
                "new content of an unknown bundle");
        serve();
        query(true, "/var/asset_bundle/gamma/active");
        query(false, "3.0");
        unregistered_.insert(beta);
        library_call([&] { asset_bundle_unregister(beta.c_str()); });
        serve();
        deliver(unregistered_message(alpha), "the server drops alpha");
        serve();
        library_call([] { tp::fire_timer(8); });
        library_call([] { tp::fire_timer(6); });
        serve();
    }

    // With memory back, the retries run until no timer is armed; then the
    // server drops every registration once more, so that the retries send
    // each one with the values the library holds.
    void settle() {
        drain();
        for (const std::string &name : returned_0_)
            if (!unregistered_.count(name) && !server_.count(name))
                problem(name + " was registered (0) but never reached the server");
        for (const std::string &name : {alpha, beta, gamma, delta})
            deliver(unregistered_message(name), "resynchronisation");
        drain();
    }

    void drain() {
        for (int round = 0; round < 10 && !tp::armed_timers().empty(); ++round) {
            tp::fire_timer(8);
            tp::fire_timer(6);
            serve();
        }
        if (!tp::armed_timers().empty()) problem("a retry timer stays armed");
    }

    // The application lets every registration go, so that the heap blocks
    // the library keeps afterwards can be compared between runs.
    void unregister_all() {
        for (const std::string &name : {alpha, beta, gamma, delta}) {
            asset_bundle_unregister(name.c_str());
            serve();
            if (asset_bundle_registered(name.c_str()) == 1)
                problem(name + " is still registered after its unregistration was confirmed");
        }
    }

    void check_end_state() {
        const std::map<std::string, std::set<std::string>> versions = {
            {alpha, {"1.0", "2.0"}},
            {beta, {beta_version, beta_new_version}},
            {gamma, {"3.0"}},
            {delta, {"d1"}}};
        const std::map<std::string, std::pair<uint32_t, uint32_t>> numbers = {
            {alpha, {1, 11}}, {beta, {2, 22}}, {gamma, {3, 33}}, {delta, {4, 44}}};
        for (const auto &entry : versions) {
            const std::string &name = entry.first;
            bool held = asset_bundle_registered(name.c_str()) == 1;
            auto at_server = server_.find(name);
            if (held != (at_server != server_.end()))
                problem(name + (held ? " is registered but not at the server"
                                     : " is at the server but not registered"));
            if (returned_0_.count(name) && !unregistered_.count(name) && !held)
                problem(name + " was registered (0) but is lost");
            if (at_server == server_.end()) continue;
            if (!entry.second.count(at_server->second.content_version))
                problem(name + " reached the server with content version \"" +
                        at_server->second.content_version + "\"");
            if (at_server->second.type_version != numbers.at(name).first ||
                at_server->second.opaque_value != numbers.at(name).second)
                problem(name + " reached the server with other numbers");
        }
        for (const auto &block : tp::live_allocations())
            problem("tracked block left live: " + block.file + ":" + std::to_string(block.line));
        for (const auto &error : tp::allocator_errors()) problem("allocator: " + error);
    }
};

// Runs the scenario in a child process and reads its report back.
run_report run_in_child(plan p) {
    int fds[2];
    if (pipe(fds) != 0) return {0, 0, 0, 0, {"pipe failed"}};
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        run_report report = scenario(p).run();
        std::ostringstream out;
        out << report.dcallocs << ' ' << report.dstrdups << ' ' << report.news << ' '
            << report.live_news << '\n';
        for (const std::string &line : report.problems) out << line << '\n';
        std::string text = out.str();
        ssize_t written = write(fds[1], text.data(), text.size());
        close(fds[1]);
        // A normal exit, so that leak checkers look at this process too.
        std::exit(written == static_cast<ssize_t>(text.size()) ? 0 : 3);
    }
    close(fds[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    run_report report;
    std::istringstream in(text);
    in >> report.dcallocs >> report.dstrdups >> report.news >> report.live_news;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) report.problems.push_back(line);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        report.problems.push_back(
            WIFSIGNALED(status) ? "the run died of signal " + std::to_string(WTERMSIG(status))
                                : "the run exited with " + std::to_string(WEXITSTATUS(status)));
    return report;
}

class AllocationFailureSweep : public LibraryTest {
protected:
    void SetUp() override {
        test_support::write_file("/var/asset_bundle/gamma/asset_bundle.mf",
                                 "content_version: 3.0\ntype_version: 3\n");
        test_support::write_file("/var/asset_bundle/gamma/active/content", "x");
    }
};

TEST_F(AllocationFailureSweep, every_allocation_of_the_scenario_may_fail) {
    run_report clean = run_in_child(plan{});
    for (const std::string &problem : clean.problems)
        ADD_FAILURE() << "without failure: " << problem;
    ASSERT_TRUE(clean.problems.empty());
    // The scenario reaches every kind of allocation.
    EXPECT_GT(clean.dcallocs, 10);
    EXPECT_EQ(clean.dstrdups, 2);  // one per query
    EXPECT_GT(clean.news, 0);
    const struct {
        failing kind;
        long count;
        const char *name;
    } kinds[] = {{failing::dcalloc, clean.dcallocs, "slab_dcalloc"},
                 {failing::dstrdup, clean.dstrdups, "slab_dstrdup"},
                 {failing::operator_new, clean.news, "operator new"}};
    for (const auto &kind : kinds) {
        for (long n = 1; n <= kind.count; ++n) {
            SCOPED_TRACE(std::string(kind.name) + " number " + std::to_string(n) + " of " +
                         std::to_string(kind.count) + " fails");
            run_report failed = run_in_child(plan{kind.kind, n});
            for (const std::string &problem : failed.problems) ADD_FAILURE() << problem;
            EXPECT_LE(failed.live_news, clean.live_news) << "heap blocks left behind";
        }
    }
    std::printf("swept %ld slab_dcalloc, %ld slab_dstrdup and %ld operator new allocations\n",
                clean.dcallocs, clean.dstrdups, clean.news);
}

}  // namespace
}  // namespace library_test
