// Downloads of the HTTPS source from nginx: bundle "h" has 1.0 active
// (downloaded when metadata version 1 was accepted), the version before it
// and an older one; the origin now serves metadata version 2 with 2.0,
// which the server downloads (format 1: whole objects, first removing the
// old version to make room under a tight free-space reserve; formats 2 and
// 3: only the chunks it lacks, and in format 3 only the pages of the lists
// it lacks; linked: 2.0 holds 1.0's files, which it takes as hard links,
// and only its manifest travels), stages and offers, and the client
// activates.
// After the cut, a server started on the repaired image must finish the
// work from what the cut left in the download area.
#include <sys/statvfs.h>
#include <unistd.h>

#include "child_process.h"
#include "nginx_origin.h"
#include "private_var.h"
#include "repository_fixture.h"
#include "sample_content.h"
#include "scenarios.h"
#include "test_content.h"
#include "test_files.h"

namespace power_cut {

namespace {

const std::string bundle = "h";

// Writes one version of "h": `big` (a file of 1 MiB whose middle 64 KiB
// change with `change`) and `others` files of `bytes` each from `seed`.
void write_h(const std::string &source, const std::string &version, unsigned change,
             unsigned others, size_t bytes, unsigned seed) {
    write_sample_version(source, bundle, version, {1, others, bytes, seed, {}});
    std::string big = origin_test::pattern_bytes(1 << 20, 77);
    if (change != 0) big.replace(512 << 10, 64 << 10, origin_test::pattern_bytes(64 << 10, change));
    test_support::write_file(source + "/" + bundle + "/" + version + "/data/big", big);
}

class https_scenario : public scenario {
public:
    https_scenario(unsigned format, bool linked)
        : format_(format), linked_(linked), chunked_(format > 1) {}
    ~https_scenario() override { origin_.stop(); }
    const char *name() const override {
        return linked_ ? "https_linked"
               : format_ == 3 ? "https_paged"
               : chunked_     ? "https_chunked"
                              : "https_whole";
    }
    bool wants_recovery() const override { return true; }

    bool set_up(const std::string &dir, std::string *why) override {
        dir_ = dir;
        std::string old_source = dir + "/source-old";
        source_ = dir + "/source";
        for (const std::string &source : {old_source, source_}) {
            // The old version takes room; format 1 removes it to make room.
            write_h(source, "0.8", 0, chunked_ ? 2 : 12, 512 << 10, 1);
            write_h(source, "0.9", 9, 3, 64 << 10, 2);
            write_h(source, "1.0", 10, 3, 64 << 10, 3);
        }
        if (linked_)
            write_h(source_, "2.0", 10, 3, 64 << 10, 3);  // 1.0's files
        else
            write_h(source_, "2.0", 20, 4, chunked_ ? 64 << 10 : 256 << 10, 4);
        const unsigned format = format_;
        origin_test::test_certificates certificates;
        if (!keys_.make(dir, why) || !keys_.publish(old_source, dir + "/repo-1", format, why) ||
            !copy_repository(dir + "/repo-1", dir + "/repo-2", why) ||
            !keys_.publish(source_, dir + "/repo-2", format, why) ||
            !published_.load(source_, why) ||
            !origin_test::make_test_certificates(dir, "origin", &certificates, why))
            return false;
        ca_file_ = certificates.ca_file;
        serve("repo-1");
        return origin_.start({dir + "/served", dir + "/nginx", certificates, "", false}, why);
    }

    // 0.9 active, 1.0 downloaded and activated as metadata version 1
    // offered it; then 0.8 put back as an old version.
    bool prepare(run_context &ctx, std::string *why) override {
        serve("repo-1");
        if (!install_version(source_, test_storage, bundle, "0.9", why) ||
            !activate_version(test_storage, bundle, "0.9", why))
            return false;
        if (!ctx.start_server(server_args())) return *why = "the server did not start", false;
        test_support::child *app = ctx.start_client();
        std::string line;
        if (app == nullptr || !ctx.ask(*app, "register h 1 0.9 1", "register") ||
            !ctx.ask(*app, "check", "check") || !ctx.wait_line(*app, "new_content", &line) ||
            !ctx.wait_log("\"1.0\" is active") || ctx.stop_server() != 0)
            return *why = "version 1.0 was not downloaded and activated", false;
        serve("repo-2");
        return install_version(source_, test_storage, bundle, "0.8", why);
    }

    void run(run_context &ctx) override {
        offered_ = false;
        std::vector<std::string> args = server_args();
        if (!chunked_ && !linked_) {
            // Room for 2.0 only once 0.8 is gone (see https_scenario).
            struct statvfs st {};
            statvfs(test_mount, &st);
            uint64_t free = uint64_t(st.f_bavail) * st.f_frsize;
            args.insert(args.end(), {"--free-space-reserve", std::to_string(free + (1 << 20))});
        }
        if (!ctx.start_server(args)) return;
        app_ = ctx.start_client();
        if (app_ == nullptr || !ctx.ask(*app_, "register h 1 1.0 1", "register") ||
            !ctx.ask(*app_, "check", "check"))
            return;
        // xfs frees the blocks of a removed version in the background: the
        // check that made room may not see them yet, and a later one does.
        size_t refused = 0, checks = 1;
        int64_t deadline = test_support::now_ms() + test_support::default_timeout_ms;
        while (!ctx.cut() && !offered_ && test_support::now_ms() < deadline) {
            test_support::wait_until([&] {
                offered_ = !test_support::take_lines(*app_, "new_content").empty();
                return ctx.cut() || offered_ || ctx.log_count("not enough space") > refused;
            });
            if (offered_ || ctx.cut()) break;
            refused = ctx.log_count("not enough space");
            if (!ctx.ask(*app_, "check", "check")) return;
            ++checks;
        }
        if (!offered_) return;
        if (!ctx.wait_log("removing old version")) return;
        // A check asked after the answer: its log line comes after the
        // activation and its pruning.
        if (ctx.ask(*app_, "check", "check")) ctx.wait_log("check and download: ", checks + 1);
    }

    void after_cut(run_context &) override {
        if (app_ != nullptr && !test_support::take_lines(*app_, "new_content").empty()) offered_ = true;
        app_ = nullptr;
    }

    void check(const check_context &ctx, violations &out) override {
        storage_view view = check_storage(ctx.root + "/storage", published_.lookup(), out);
        std::string active = view.active.count(bundle) ? view.active[bundle] : "";
        if (active != "1.0" && active != "2.0")
            out.push_back("bundle h: active is \"" + active + "\", neither old nor new");
        if (view.versions[bundle].count("1.0") == 0)
            out.push_back("bundle h: 1.0, active before, is gone");
        if (offered_ && view.versions[bundle].count("2.0") == 0)
            out.push_back("bundle h: 2.0 was offered and is not in versions/");
        check_trust_state(ctx.root + "/state/downloads", {1, 2}, out);
        read_journal(ctx.root + "/state/registrations", out);
    }

    // A server on the repaired image downloads what it lacks and never
    // takes a kept object or chunk as it is: 2.0 ends up active, whole.
    void recover(run_context &ctx, violations &out) override {
        if (!ctx.start_server(server_args())) return out.push_back("after the cut: no server");
        test_support::child *app = ctx.start_client();
        std::string line;
        bool active = app != nullptr && ctx.ask(*app, "register h 1 1.0 1", "register") &&
                      ctx.ask(*app, "check", "check") &&
                      test_support::wait_until([&] {
                          return ctx.ask(*app, "version h 1", "version", &line) &&
                                 line == "version 0 2.0";
                      });
        if (!active) return out.push_back("after the cut: 2.0 does not become active");
        if (ctx.stop_server() != 0) return out.push_back("after the cut: the server failed");
        size_t before = out.size();
        check_storage(test_storage, published_.lookup(), out);
        check_trust_state(std::string(test_state) + "/downloads", {2}, out);
        for (size_t i = before; i < out.size(); ++i) out[i] = "after the cut: " + out[i];
    }

private:
    std::vector<std::string> server_args() const {
        return {"--source", origin_.base_url() + "/", "--ca-file", ca_file_, "--trusted-keys",
                keys_.keys_dir, "--retry-delay", "50", "--retry-delay-cap", "400",
                "--stall-timeout", "2"};
    }

    // The origin serves dir/served, a link to the repository named.
    void serve(const std::string &repository) {
        std::string link = dir_ + "/served", tmp = link + ".new";
        unlink(tmp.c_str());
        if (symlink(repository.c_str(), tmp.c_str()) == 0) rename(tmp.c_str(), link.c_str());
    }

    static bool copy_repository(const std::string &from, const std::string &to, std::string *why) {
        std::string log = to + ".copy.log";
        if (test_support::run_to_end({"cp", "-a", from, to}, log) == 0) return true;
        *why = "cannot copy " + from + ": " + test_support::read_text(log);
        return false;
    }

    unsigned format_;
    bool linked_;
    bool chunked_;
    std::string dir_, source_, ca_file_;
    publisher_keys keys_;
    published_source published_;
    origin_test::nginx_origin origin_;
    test_support::child *app_ = nullptr;
    bool offered_ = false;
};

}  // namespace

std::unique_ptr<scenario> make_https_scenario(unsigned format, bool linked) {
    return std::make_unique<https_scenario>(format, linked);
}

}  // namespace power_cut
