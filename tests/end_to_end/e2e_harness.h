// What the end-to-end tests share beyond tests/support: the sample versions,
// the server's journal as it reads, and the fence that waits until the
// server's checks are done.
#ifndef ASSET_BUNDLE_TESTS_E2E_HARNESS_H
#define ASSET_BUNDLE_TESTS_E2E_HARNESS_H

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "clock.h"
#include "seqpacket_peer.h"
#include "server_process.h"
#include "test_files.h"

namespace e2e {

using test_support::ask;
using test_support::child;
using test_support::default_timeout_ms;
using test_support::now_ms;
using test_support::send_line;
using test_support::spawn;
using test_support::stop;
using test_support::take_lines;
using test_support::wait_exit;
using test_support::wait_line;
using test_support::wait_until;
using raw_peer = test_support::seqpacket_peer;

using test_support::exists;
using test_support::link_target;
using test_support::list_tree;
using test_support::read_text;

// The manifest of a sample version of the tests.
std::string manifest_text(const std::string &version, unsigned type_version);

// The registrations that the server's journal at `path` holds as it reads
// now, each as "PID START_TIME =NAME" (the whole records replayed in order).
std::set<std::string> journal_registrations(const std::string &path);

// The status socket's answer to `request`: its objects up to "end" in
// *objects; false when it does not answer to the end.
bool status_snapshot(const std::string &status_path, std::vector<nlohmann::json> *objects,
                     const std::string &request = "{}");

// The fence after a check: returns once the server has handled everything
// the test clients `apps` sent before, no check is under way any more (none
// waits for the staging under way, as the verbose log says, and no bundle
// shows checking, downloading or verifying on the status socket), and what
// the server sent the clients meanwhile has reached them. Then "no new
// content" means that the check ended without any.
bool wait_until_settled(const std::vector<child *> &apps, const std::string &status_path,
                        const std::string &server_log, int timeout_ms = default_timeout_ms);

// Once the server has handled everything `app` sent before: the library
// sends in order, and the confirmation of this unregistration comes last.
bool wait_until_handled(child &app);

}  // namespace e2e

#endif
