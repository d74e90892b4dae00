// What the library tests share: server messages built with the exported
// builders, a small decoder of the messages the library sends, and a
// fixture that checks the tracked allocator after every test.
#ifndef ASSET_BUNDLE_TESTS_LIBRARY_FIXTURE_H
#define ASSET_BUNDLE_TESTS_LIBRARY_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "asset_bundle/asset_bundle.h"
#include "asset_bundle/asset_bundle_intern.h"
#include "asset_bundle/test_platform.h"

namespace library_test {

namespace tp = test_platform;

enum : uint32_t {
    CHECK_AND_DOWNLOAD = 1,
    REGISTER = 2,
    UNREGISTER = 3,
    NEW_CONTENT = 4,
    ACTIVATION_COMPLETE = 5,
    UNREGISTERED = 6,
};

inline std::vector<uint8_t> bytes_of(const cmdbuf &buf) {
    return std::vector<uint8_t>(buf.payload, buf.payload + buf.length);
}

inline std::vector<uint8_t> new_content_message(const std::string &name,
                                                const std::string &first_path,
                                                const std::string &second_path, bool flag,
                                                const std::string &content_version,
                                                uint32_t seq = 77) {
    cmdbuf buf{};
    EXPECT_EQ(0, asset_bundle_intern::gen_msg_new_content(&buf, seq, name, first_path,
                                                          second_path, flag, content_version));
    return bytes_of(buf);
}

inline std::vector<uint8_t> unregistered_message(const std::string &name, uint32_t seq = 78) {
    cmdbuf buf{};
    EXPECT_EQ(0, asset_bundle_intern::gen_msg_unregistered(&buf, seq, name));
    return bytes_of(buf);
}

// One field of a sent message, decoded by its tag.
struct field {
    uint8_t tag = 0;
    uint32_t number = 0;  // ENUM, UINT32, BOOL
    std::string text;     // STRING, without its NUL
};

// A message the library sent: its head and the fields after it.
struct sent_message {
    uint32_t type = 0;
    uint32_t seq = 0;
    std::string name;
    std::vector<field> rest;
    bool well_formed = false;
};

inline sent_message decode(const std::vector<uint8_t> &bytes) {
    std::vector<field> fields;
    size_t at = 0;
    auto be32 = [&](size_t i) {
        return (uint32_t{bytes[i]} << 24) | (uint32_t{bytes[i + 1]} << 16) |
               (uint32_t{bytes[i + 2]} << 8) | uint32_t{bytes[i + 3]};
    };
    sent_message m;
    while (at < bytes.size()) {
        field f;
        f.tag = bytes[at];
        if ((f.tag == 0x00 || f.tag == 0x07) && at + 5 <= bytes.size()) {
            f.number = be32(at + 1);
            at += 5;
        } else if (f.tag == 0x08 && at + 2 <= bytes.size()) {
            f.number = bytes[at + 1];
            at += 2;
        } else if (f.tag == 0x01 && at + 3 <= bytes.size()) {
            size_t n = (size_t{bytes[at + 1]} << 8) | bytes[at + 2];
            if (n == 0 || at + 3 + n > bytes.size() || bytes[at + 3 + n - 1] != 0) return m;
            f.text.assign(reinterpret_cast<const char *>(&bytes[at + 3]), n - 1);
            at += 3 + n;
        } else {
            return m;
        }
        fields.push_back(f);
    }
    if (fields.size() < 3 || fields[0].tag != 0x00 || fields[1].tag != 0x07 ||
        fields[2].tag != 0x01)
        return m;
    m.type = fields[0].number;
    m.seq = fields[1].number;
    m.name = fields[2].text;
    m.rest.assign(fields.begin() + 3, fields.end());
    m.well_formed = true;
    return m;
}

inline std::vector<sent_message> sent() {
    std::vector<sent_message> all;
    for (const auto &bytes : tp::sent_messages()) all.push_back(decode(bytes));
    return all;
}

// Every test starts from the library's load-time state (one process per
// test) and must leave no tracked allocation behind, apart from the copies
// it was handed and released itself, and no allocator misuse.
class LibraryTest : public testing::Test {
protected:
    void TearDown() override {
        for (const auto &block : tp::live_allocations())
            ADD_FAILURE() << "tracked allocation left live: " << block.file << ":" << block.line
                          << " (" << block.size << " bytes)";
        for (const auto &error : tp::allocator_errors()) ADD_FAILURE() << "allocator: " << error;
    }
};

// A new-content callback that records its calls and answers `answer`.
struct callback_log {
    struct event {
        std::string name, first_path, second_path, content_version;
        bool flag;
        void *user_context;
    };
    std::vector<event> events;
    asset_bundle_activation answer = ASSET_BUNDLE_ACTIVATED;
};

inline asset_bundle_activation record_callback(const char *name, const char *first_path,
                                               const char *second_path, bool flag,
                                               const char *content_version, void *user_context) {
    auto *log = static_cast<callback_log *>(user_context);
    log->events.push_back({name, first_path, second_path, content_version, flag, user_context});
    return log->answer;
}

}  // namespace library_test

#endif
