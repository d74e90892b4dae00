// The registrations' journal on a store and a journal of the test's own,
// written at once on this thread: when it is compacted, how an older
// format and a cut last line are read, and the backoff of failed writes.
#include "core/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/log.h"
#include "private_var.h"
#include "test_files.h"

namespace ab_server {
namespace {

registration registration_of(pid_t pid, const std::string &name, const std::string &version) {
    registration reg;
    reg.proc = process_key{pid, 1};
    reg.uid = 1000;
    reg.bundle_name = name;
    reg.content_version = version;
    reg.type_version = 1;
    return reg;
}

// The registrations as text, one line each, for comparisons (whether one
// is restored aside).
std::string text_of(const std::map<registration_key, registration> &entries) {
    std::string text;
    for (const auto &[key, r] : entries)
        text += std::to_string(r.proc.pid) + " " + std::to_string(r.proc.start_time) + " " +
                std::to_string(r.uid) + " " + r.bundle_name + " " + r.content_version + " " +
                std::to_string(r.type_version) + " " + std::to_string(r.opaque_value) + "\n";
    return text;
}

class Journal : public testing::Test {
protected:
    void SetUp() override {
        log_set_level(LOG_ERROR);
        // On the private /var's tmpfs: thousands of syncs cost nothing there.
        dir_ = test_support::make_temp_dir("ab-journal", "/var");
    }
    void TearDown() override {
        close_journal(journal_);
        close_journal(reread_);
        test_support::remove_tree(dir_);
    }
    static void close_journal(state_journal &j) {
        journal_write_now(j);  // also ends a retry's timer
        if (j.fd >= 0) close(j.fd);
        j.fd = -1;
    }
    std::string file() const { return store_file_path(dir_); }
    void write_file(const std::string &text) { test_support::write_file(file(), text); }
    // What a journal opened afresh on the file reads.
    std::map<registration_key, registration> read_back() {
        close_journal(reread_);
        reread_ = state_journal{};
        reread_store_ = registration_store{};
        journal_open(reread_, reread_store_, dir_);
        return reread_store_.entries;
    }

    std::string dir_;
    registration_store store_, reread_store_;
    state_journal journal_, reread_;
};

// Appends go on until the file holds twice what its last rewrite wrote
// and 64 KiB more than it; then it is written whole again.
TEST_F(Journal, it_is_rewritten_once_it_holds_twice_its_state_and_64_kib_more) {
    struct compaction_case {
        const char *what;
        int bundles;  // the state's size
    };
    const std::vector<compaction_case> cases = {
        {"a small state: the 64 KiB decide", 1},
        {"a large state: twice its size decides", 2000},
    };
    for (const compaction_case &c : cases) {
        SCOPED_TRACE(c.what);
        close_journal(journal_);
        unlink(file().c_str());
        store_ = registration_store{};
        journal_ = state_journal{};
        journal_open(journal_, store_, dir_);
        for (int b = 0; b < c.bundles; ++b)
            store_put(store_, registration_of(100, "b" + std::to_string(b), "1.0"));
        ASSERT_EQ(journal_write_now(journal_), 0);
        const uint64_t state = journal_.compacted_bytes;
        ASSERT_EQ(journal_.file_bytes, state);
        const uint64_t bound = std::max(2 * state, state + 64 * 1024);
        int rewrites = 0;
        for (int change = 0; change < 3000 && rewrites == 0; ++change) {
            store_put(store_, registration_of(100, "b0", "2." + std::to_string(change)));
            uint64_t before = journal_.file_bytes;
            ASSERT_EQ(journal_write_now(journal_), 0);
            if (journal_.file_bytes < before) {
                ++rewrites;
                EXPECT_GT(before + 100, bound) << "rewritten too early";
                EXPECT_EQ(journal_.file_bytes, journal_.compacted_bytes);
            } else {
                EXPECT_LE(journal_.file_bytes, bound) << "not rewritten in time";
            }
        }
        EXPECT_EQ(rewrites, 1);
        EXPECT_EQ(text_of(read_back()), text_of(store_.entries));
    }
}

// Format 1 (one line per registration, no checks) is read, and the first
// write makes it a format 2 file.
TEST_F(Journal, a_format_1_file_is_read_and_rewritten_as_format_2) {
    write_file("asset_bundle_api_server registrations 1\n"
               "100 1 1000 1 7 =maps =1.0\n"
               "101 1 1000 2 0 =sky =\n");
    journal_open(journal_, store_, dir_);
    ASSERT_EQ(store_.entries.size(), 2u);
    const registration &maps = store_.entries.at({process_key{100, 1}, "maps"});
    EXPECT_EQ(maps.content_version, "1.0");
    EXPECT_EQ(maps.opaque_value, 7u);
    EXPECT_TRUE(maps.restored);
    EXPECT_LT(journal_.fd, 0) << "never appended to";
    store_put(store_, registration_of(102, "fonts", ""));
    ASSERT_EQ(journal_write_now(journal_), 0);
    EXPECT_EQ(test_support::read_text(file()).rfind("asset_bundle_api_server registrations 2\n", 0),
              0u);
    EXPECT_EQ(read_back().size(), 3u);
}

// A record cut short by a crash, or one whose check fails, is skipped; no
// record is ever appended after one: the first write rewrites the file.
TEST_F(Journal, a_cut_or_damaged_record_is_skipped_and_never_appended_to) {
    // A good record of "sky", written by the journal itself.
    registration_store sky_store;
    state_journal sky;
    journal_open(sky, sky_store, dir_);
    store_put(sky_store, registration_of(101, "sky", "7"));
    ASSERT_EQ(journal_write_now(sky), 0);
    close_journal(sky);
    const std::string good = test_support::read_text(file());
    const std::string cut = "+ 100 1 1000 1 0 =ma";
    const std::string damaged = "+ 100 1 1000 1 0 =maps =1.0 #00000000";
    struct read_case {
        const char *what;
        std::string text;
        size_t read;
        bool appended_to;
        std::string gone;  // what the first write leaves out of the file
    };
    const std::vector<read_case> cases = {
        {"a whole file", good, 1, true, ""},
        {"the last line cut", good + cut, 1, false, cut},
        {"a whole record without its end of line", good.substr(0, good.size() - 1), 0, false,
         ""},
        {"a changed byte", good + damaged + "\n", 1, false, damaged},
    };
    for (const read_case &c : cases) {
        SCOPED_TRACE(c.what);
        close_journal(journal_);
        write_file(c.text);
        store_ = registration_store{};
        journal_ = state_journal{};
        journal_open(journal_, store_, dir_);
        EXPECT_EQ(store_.entries.size(), c.read);
        EXPECT_EQ(journal_.fd >= 0, c.appended_to);
        store_put(store_, registration_of(103, "news", "1"));
        ASSERT_EQ(journal_write_now(journal_), 0);
        if (!c.gone.empty()) {
            EXPECT_EQ(test_support::read_text(file()).find(c.gone), std::string::npos);
        }
        EXPECT_EQ(read_back().size(), c.read + 1);
    }
}

// A write that fails keeps the registrations marked; the retries wait
// 100 ms, doubling up to 30 s, and rewrite the file whole, so that what a
// failed append left is never appended to.
TEST_F(Journal, failed_writes_back_off_and_the_retry_rewrites_the_file) {
    journal_open(journal_, store_, dir_);
    store_put(store_, registration_of(100, "maps", "1.0"));
    ASSERT_EQ(journal_write_now(journal_), 0);
    ASSERT_GE(journal_.fd, 0);

    // An append fails (the descriptor takes no writes): the next write is
    // a rewrite, which fails while others could write the directory.
    int appends = journal_.fd;
    journal_.fd = open(file().c_str(), O_RDONLY | O_CLOEXEC);
    close(appends);
    ASSERT_EQ(chmod(dir_.c_str(), 0770), 0);
    store_put(store_, registration_of(101, "sky", "7"));
    std::vector<uint32_t> waits;
    for (int attempt = 0; attempt < 12; ++attempt) {
        EXPECT_NE(journal_write_now(journal_), 0);
        waits.push_back(journal_.retry_ms);
        EXPECT_EQ(store_.changed.size(), 1u) << "the change is still to be written";
    }
    EXPECT_EQ(waits, (std::vector<uint32_t>{100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600,
                                            30000, 30000, 30000}));
    EXPECT_LT(journal_.fd, 0);

    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    ASSERT_EQ(journal_write_now(journal_), 0);
    EXPECT_EQ(journal_.retry_ms, 0u);
    EXPECT_TRUE(store_.changed.empty());
    EXPECT_EQ(journal_.file_bytes, journal_.compacted_bytes) << "written whole";
    EXPECT_EQ(text_of(read_back()), text_of(store_.entries));
}

}  // namespace
}  // namespace ab_server
