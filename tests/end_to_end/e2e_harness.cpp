/*
 * Lets the tests observe the server from outside, through its journal, its status socket and its
 * verbose log. Waiting for a check to end combines these with a fence sent through each client:
 * first the clients' requests must be handled, then log and status must show no check, and then a
 * second fence lets the server's messages reach the clients. Each wait gives up with false.
 */
#include "e2e_harness.h"

#include <sstream>

namespace e2e {

std::string manifest_text(const std::string &version, unsigned type_version) {
    return "content_version: " + version + "\ntype_version: " + std::to_string(type_version) +
           "\ntype_id: e2e.sample\n";
}

std::set<std::string> journal_registrations(const std::string &path) {
    std::string text = read_text(path);
    // Without any newline rfind gives npos, and adding 1 wraps to 0, so the whole text is dropped.
    text.erase(text.rfind('\n') + 1);  // a record still being appended is not held yet
    std::istringstream lines(text);
    std::set<std::string> held;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string op, pid, start, uid, type, opaque, name;
        fields >> op >> pid >> start;
        // A "+" record has three more fields before the name, a "-" record has the name at once.
        // The start time is part of the key, so a reused pid does not remove another process's
        // registration.
        if (op == "+" && fields >> uid >> type >> opaque >> name)
            held.insert(pid + " " + start + " " + name);
        else if (op == "-" && fields >> name)
            held.erase(pid + " " + start + " " + name);
    }
    return held;
}

bool status_snapshot(const std::string &status_path, std::vector<nlohmann::json> *objects,
                     const std::string &request) {
    objects->clear();
    raw_peer peer;
    if (!peer.connect_to(status_path) ||
        !peer.send_bytes(std::vector<uint8_t>(request.begin(), request.end())))
        return false;
    // An empty reply means that nothing more came, so the loop ends and the answer counts as
    // incomplete.
    for (std::vector<uint8_t> reply = peer.receive(); !reply.empty(); reply = peer.receive()) {
        // With exceptions off, malformed text gives a discarded value, which is not an object but
        // is still added to the list.
        nlohmann::json object = nlohmann::json::parse(reply.begin(), reply.end(), nullptr, false);
        if (object.is_object() && object.value("type", "") == "end") return true;
        objects->push_back(std::move(object));
    }
    return false;
}

namespace {

// Whether a check waits for the staging under way: the verbose log says so,
// and says when it starts.
bool check_waits(const std::string &log) {
    const std::string waits = "check and download: waits for the staging under way";
    size_t waiting = log.rfind(waits);
    if (waiting == std::string::npos) return false;
    // Only the last waiting line matters. A later line with the same prefix followed by a digit
    // means that the check has started. At the very end of the text the index yields a null
    // character, which is no digit.
    for (size_t at = log.find("check and download: ", waiting + waits.size());
         at != std::string::npos; at = log.find("check and download: ", at + 1)) {
        char next = log[at + std::string("check and download: ").size()];
        if (next >= '0' && next <= '9') return false;
    }
    return true;
}

// True while a bundle shows a check under way, or the status socket does
// not answer.
bool check_under_way(const std::string &status_path) {
    std::vector<nlohmann::json> bundles;
    // No answer counts as under way, so that the caller keeps polling instead of taking silence
    // for the end.
    if (!status_snapshot(status_path, &bundles)) return true;
    for (const nlohmann::json &b : bundles) {
        std::string state = b.is_object() ? b.value("state", "") : "";
        if (state == "checking" || state == "downloading" || state == "verifying") return true;
    }
    return false;
}

}  // namespace

bool wait_until_handled(child &app) {
    ask(app, "register fence 1 - 1", "register");
    ask(app, "unregister fence", "unregister");
    // Polled, because the bundle stays registered until the server's confirmation arrives.
    return wait_until([&] { return ask(app, "registered fence", "registered") == "registered 0"; });
}

bool wait_until_settled(const std::vector<child *> &apps, const std::string &status_path,
                        const std::string &server_log, int timeout_ms) {
    for (child *app : apps)
        if (!wait_until_handled(*app)) return false;
    // The log is read before the status, so a check that leaves the waiting state in between can
    // still show up in the status.
    if (!wait_until(
            [&] { return !check_waits(read_text(server_log)) && !check_under_way(status_path); },
            timeout_ms))
        return false;
    for (child *app : apps)
        if (!wait_until_handled(*app)) return false;
    return true;
}

}  // namespace e2e
