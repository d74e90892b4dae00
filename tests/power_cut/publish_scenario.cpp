// The publisher writing a repository: four bundles at 1.0 published, then a
// run that adds 2.0 of each. Whenever the cut falls, devices must accept
// the repository: the old or the new metadata, and every file it names
// present and right.
#include "repository_fixture.h"
#include "sample_content.h"
#include "scenarios.h"

namespace power_cut {

namespace {

constexpr unsigned bundles = 4;

class publish_scenario : public scenario {
public:
    explicit publish_scenario(unsigned format) : format_(format) {}
    const char *name() const override {
        return format_ == 3 ? "publish_paged" : format_ == 2 ? "publish_chunked" : "publish";
    }

    bool set_up(const std::string &dir, std::string *why) override {
        old_source_ = dir + "/source-old";
        source_ = dir + "/source";
        for (unsigned i = 0; i < bundles; ++i) {
            std::string bundle = "p" + std::to_string(i);
            sample_version old{1, 5, 64 << 10, 10 * i + 1, {{"kept", 10 * i + 3}}};
            write_sample_version(old_source_, bundle, "1.0", old);
            write_sample_version(source_, bundle, "1.0", old);
            // 2.0 keeps a file of 1.0 and changes the others.
            write_sample_version(source_, bundle, "2.0",
                                 {1, 4, 64 << 10, 10 * i + 2, {{"kept", 10 * i + 3}}});
        }
        return keys_.make(dir, why) && published_.load(source_, why);
    }

    bool prepare(run_context &, std::string *why) override {
        return keys_.publish(old_source_, test_repo, format_, why);
    }

    void run(run_context &ctx) override {
        ctx.run_victim({ctx.bin.publisher, "publish", "--key", keys_.key_file, "--out", test_repo,
                        "--format", std::to_string(format_), source_},
                       ctx.scratch + "/publish.log");
    }

    void check(const check_context &ctx, violations &out) override {
        check_repository(ctx.root + "/repo", keys_.key_hex, {1, 2}, published_.lookup(), out);
    }

private:
    unsigned format_;
    std::string old_source_, source_;
    publisher_keys keys_;
    published_source published_;
};

}  // namespace

std::unique_ptr<scenario> make_publish_scenario(unsigned format) {
    return std::make_unique<publish_scenario>(format);
}

}  // namespace power_cut
