// What a status request costs with 10,000 registrations (10 processes x
// 1,000 bundles): the views it makes. The views are an index kept as the
// registrations, the offers and the board change, so a request for one
// bundle makes at most that bundle's view, and a request for all of them
// makes only those that changed since the last one.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "core/registrations.h"
#include "fuzz_connection.h"
#include "status_facts.h"
#include "private_var.h"
#include "status/status_board.h"
#include "status/status_endpoint.h"

namespace ab_server {
namespace {

using json = nlohmann::json;

// Several cases lean on these sizes: the changes name bundles up to "b9" and processes 0 to 2, and
// the expected numbers are worked out from both constants. With 10 and 1000, set-up stores 10,000
// registrations for bundles "b0" to "b999".
constexpr int processes = 10;
constexpr int bundles = 1000;

// Keys are made from n alone, so the same n finds the same registrations again. Set-up uses 0 to
// 9; process(processes), pid 1010, is therefore a process that holds nothing yet.
process_key process(int n) { return process_key{static_cast<pid_t>(1000 + n), 1}; }

registration registration_of(int n, const std::string &bundle, const std::string &version) {
    registration reg;
    reg.proc = process(n);
    reg.bundle_name = bundle;
    reg.content_version = version;
    return reg;
}

// Drives the endpoint without an event loop: the test hands packets straight to the handler and
// reads the replies from the other end of a real socket. The endpoint is started with facts_, and
// facts_ holds a pointer back to status_, so both must live as long as the fixture.
class StatusCost : public testing::Test {
protected:
    void SetUp() override {
        log_set_level(LOG_ERROR);
        dir_ = test_support::make_temp_dir("ab-status-cost");
        settings_.status_request_rate = 1000000;
        settings_.idle_timeout_ms = 0;
        settings_.status_read_timeout_ms = 0;
        listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/s", dir_.c_str());
        // A failed assertion here ends SetUp and skips the test body, but TearDown still runs; the
        // descriptors start at -1 so that closing one never opened does no harm.
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listener_, 4), 0);
        ASSERT_EQ(status_endpoint_start(status_, settings_, facts_, listener_), 0);
        connection &conn = fuzz_connect(status_.peers, process_key{getpid(), 0}, 0, &client_);
        // Room for a whole snapshot in the socket: nothing waits in the outbox.
        int room = 16 << 20;
        // The forced variant goes past the system's limit on send buffers and needs CAP_NET_ADMIN;
        // without that privilege the test stops here.
        ASSERT_EQ(setsockopt(conn.fd, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room), 0);
        // The id is kept, not the reference, and ask() looks the connection up again for each
        // request.
        id_ = conn.id;
        status_handle_connect(status_, conn);
        for (int p = 0; p < processes; ++p)
            for (int b = 0; b < bundles; ++b)
                store_put(facts_.store, registration_of(p, "b" + std::to_string(b), "1.0"));
    }
    void TearDown() override {
        status_endpoint_stop(status_);
        close(listener_);
        close(client_);
        test_support::remove_tree(dir_);
    }

    // Sends the request; the views it made, and in *shown the bundles of
    // the answer.
    uint64_t ask(const std::string &request, std::vector<json> *shown) {
        uint64_t before = status_.views.views_made;
        // The whole answer is sent inside this call, before the client reads anything, which is
        // why the socket needs room for 1,000 replies and the end. Only views made in here are
        // counted.
        status_handle_packet(status_, status_.peers.connections.at(id_),
                             reinterpret_cast<const uint8_t *>(request.data()), request.size());
        shown->clear();
        char packet[4096];
        for (;;) {
            // SOCK_SEQPACKET keeps packet boundaries, so one recv gives one reply. MSG_DONTWAIT
            // turns a missing end into a failure instead of a hang.
            ssize_t n = recv(client_, packet, sizeof packet, MSG_DONTWAIT);
            if (n <= 0) {
                ADD_FAILURE() << "no end";
                break;
            }
            json reply = json::parse(packet, packet + n);
            // The end marker is not added to the list; a reply of another type is, so it counts
            // towards the expected size.
            if (reply["type"] == "end") break;
            shown->push_back(reply);
        }
        return status_.views.views_made - before;
    }

    server_settings settings_;
    status_endpoint status_;
    owned_status_facts facts_{&status_};
    std::string dir_;
    int listener_ = -1, client_ = -1;
    uint64_t id_ = 0;
};

// The cases form one sequence on one fixture: each starts from the registrations, board and views
// the one before left. Moving, adding or removing a case can change the numbers expected of later
// ones.
TEST_F(StatusCost, a_request_makes_only_the_views_that_changed) {
    struct request_case {
        const char *what;
        std::function<void(owned_status_facts &, status_endpoint &)> change;
        const char *request;
        uint64_t views_made;
        size_t shown;
        std::function<void(const std::vector<json> &)> check;
    };
    const auto nothing = [](auto &, auto &) {};
    const auto no_check = [](const std::vector<json> &) {};
    // The number of views follows from what the change touched. Dropping process 1 touches all
    // 1,000 bundles, since it registered each of them, while taking process 0 off "b5" touches
    // one. A new version for a process already registered for "b1" makes none. A change to "b9"
    // costs a request for "b7" nothing; the view is made when "b9" itself is asked for.
    const std::vector<request_case> cases = {
        {"the first request makes the index", nothing, "{}", bundles, bundles, no_check},
        {"nothing changed", nothing, "{}", 0, bundles, no_check},
        {"one bundle", nothing, "{\"bundle\":\"b7\"}", 0, 1,
         [](const std::vector<json> &shown) { EXPECT_EQ(shown[0]["registrations"], processes); }},
        {"another bundle registered again",
         [](auto &facts, auto &) { store_put(facts.store, registration_of(processes, "b9", "")); },
         "{\"bundle\":\"b7\"}", 0, 1, no_check},
        {"that bundle", nothing, "{\"bundle\":\"b9\"}", 1, 1,
         [](const std::vector<json> &shown) {
             // The ten processes of the set-up and pid 1010, which the case before added.
             EXPECT_EQ(shown[0]["registrations"], processes + 1);
         }},
        {"a registration's version changed",
         [](auto &facts, auto &) { store_put(facts.store, registration_of(0, "b1", "2.0")); }, "{}",
         0, bundles, no_check},
        {"an unregistration",
         [](auto &facts, auto &) { store_remove(facts.store, process(0), "b5"); }, "{}", 1, bundles,
         no_check},
        {"a process gone",
         [](auto &facts, auto &) { store_drop_process(facts.store, process(1)); }, "{}", bundles,
         bundles, no_check},
        {"a new bundle",
         [](auto &facts, auto &) { store_put(facts.store, registration_of(0, "new", "")); },
         "{}", 1, bundles + 1, no_check},
        {"its last registration gone",
         [](auto &facts, auto &) { store_remove(facts.store, process(0), "new"); }, "{}", 0,
         bundles, no_check},
        {"a check begins: another bundle",
         [](auto &, auto &) { status_board_check_begins("b3"); }, "{\"bundle\":\"b4\"}", 0, 1,
         no_check},
        {"a check begins: its bundle", nothing, "{\"bundle\":\"b3\"}", 1, 1,
         [](const std::vector<json> &shown) { EXPECT_EQ(shown[0]["state"], "checking"); }},
        {"an offer made",
         [](auto &facts, auto &status) {
             // Telling the offers is followed by an explicit notice to the endpoint, unlike the
             // store changes above, which need no such call here.
             facts.offers.tell({"b2", "2.0"}, process(2), 1, 1);
             status_bundle_changed(status, "b2");
         },
         "{\"bundle\":\"b2\"}", 1, 1,
         [](const std::vector<json> &shown) { EXPECT_EQ(shown[0]["answers_awaited"], 1); }},
    };
    for (const request_case &c : cases) {
        SCOPED_TRACE(c.what);
        c.change(facts_, status_);
        std::vector<json> shown;
        EXPECT_EQ(ask(c.request, &shown), c.views_made);
        // The size must hold before the check runs, because the checks read shown[0].
        ASSERT_EQ(shown.size(), c.shown);
        c.check(shown);
    }
}

}  // namespace
}  // namespace ab_server
