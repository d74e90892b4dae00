// A small application for the end-to-end tests: it uses libasset_bundle on
// the Linux platform and takes its orders from stdin, one per line, and
// reports on stdout, one line per event. Texts are %HH-escaped (bytes up to
// 0x20, "%" and 0x7F upwards), "-" stands for a null or empty text.
//
//   register NAME TYPE_VERSION CONTENT_VERSION|- ANSWER   -> "register RC"
//   register_many PREFIX COUNT  -> "register_many FAILED" (PREFIX-0 ... PREFIX-(COUNT-1))
//   answer NAME ANSWER          the callback's result for NAME from now on
//   unregister NAME             -> "unregister"
//   registered NAME             -> "registered 0|1"
//   check                       -> "check"
//   complete NAME CONTENT_VERSION ACTIVATION   -> "complete"
//   dir NAME TYPE_VERSION       -> "dir RC TEXT"
//   version NAME TYPE_VERSION   -> "version RC TEXT"
//   quit
// ANSWER is 0, 1, 2 or defer (3). On new content it prints
//   "new_content NAME FIRST_PATH SECOND_PATH FLAG CONTENT_VERSION".
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "asset_bundle/asset_bundle.h"
#include "asset_bundle/linux_platform.h"
#include "base/percent_text.h"

namespace {

std::map<std::string, asset_bundle_activation> answers;
std::string pending_input;

std::string encode(const char *text) {
    if (text == nullptr || *text == '\0') return "-";
    return ab_server::percent_encode(text);
}

std::string decode(const std::string &token) {
    if (token == "-") return std::string();
    std::string out;
    for (size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '%' && i + 2 < token.size()) {
            out += static_cast<char>(std::stoi(token.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += token[i];
        }
    }
    return out;
}

void say(const std::string &line) {
    fputs((line + "\n").c_str(), stdout);
    fflush(stdout);
}

asset_bundle_activation parse_answer(const std::string &text) {
    if (text == "defer") return ASSET_BUNDLE_DEFERRED;
    return static_cast<asset_bundle_activation>(std::stoul(text));
}

asset_bundle_activation on_new_content(const char *bundle_name, const char *first_path,
                                       const char *second_path, bool flag,
                                       const char *content_version, void *) {
    say("new_content " + encode(bundle_name) + " " + encode(first_path) + " " +
        encode(second_path) + " " + (flag ? "1" : "0") + " " + encode(content_version));
    auto it = answers.find(bundle_name);
    return it == answers.end() ? ASSET_BUNDLE_DEFERRED : it->second;
}

void query(const std::string &what, const std::string &name, uint32_t type_version) {
    char *text = nullptr;
    int rc = what == "dir"
                 ? asset_bundle_get_active_content_dir(name.c_str(), type_version, &text)
                 : asset_bundle_get_active_content_version(name.c_str(), type_version, &text);
    say(what + " " + std::to_string(rc) + " " + encode(text));
    if (text != nullptr) slab_cbcontext_free(text, "tests/end_to_end/e2e_client", __LINE__);
}

void run_command(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> args;
    for (std::string word; in >> word;) args.push_back(word);
    if (args.empty()) return;
    const std::string &cmd = args[0];
    if (cmd == "register" && args.size() == 5) {
        std::string name = decode(args[1]);
        std::string version = decode(args[3]);
        answers[name] = parse_answer(args[4]);
        int rc = asset_bundle_register(
            name.c_str(), nullptr, args[3] == "-" ? nullptr : version.c_str(),
            static_cast<uint32_t>(std::stoul(args[2])), 7, on_new_content, nullptr);
        say("register " + std::to_string(rc));
    } else if (cmd == "register_many" && args.size() == 3) {
        // PREFIX-0 ... PREFIX-(COUNT-1), type version 1, content version 1.0.
        unsigned long count = std::stoul(args[2]);
        int failed = 0;
        for (unsigned long i = 0; i < count; ++i) {
            std::string name = decode(args[1]) + "-" + std::to_string(i);
            answers[name] = ASSET_BUNDLE_ACTIVATED;
            if (asset_bundle_register(name.c_str(), nullptr, "1.0", 1, 7, on_new_content,
                                      nullptr) != 0)
                ++failed;
        }
        say("register_many " + std::to_string(failed));
    } else if (cmd == "answer" && args.size() == 3) {
        answers[decode(args[1])] = parse_answer(args[2]);
        say("answer");
    } else if (cmd == "unregister" && args.size() == 2) {
        asset_bundle_unregister(decode(args[1]).c_str());
        say("unregister");
    } else if (cmd == "registered" && args.size() == 2) {
        say("registered " + std::to_string(asset_bundle_registered(decode(args[1]).c_str())));
    } else if (cmd == "check" && args.size() == 1) {
        asset_bundle_check_and_download();
        say("check");
    } else if (cmd == "complete" && args.size() == 4) {
        asset_bundle_activation_complete(decode(args[1]).c_str(), decode(args[2]).c_str(),
                                         parse_answer(args[3]));
        say("complete");
    } else if ((cmd == "dir" || cmd == "version") && args.size() == 3) {
        query(cmd, decode(args[1]), static_cast<uint32_t>(std::stoul(args[2])));
    } else if (cmd == "quit") {
        ab_loop_stop();
    } else {
        say("error unknown command: " + line);
    }
}

void on_stdin(int fd, uint32_t, void *) {
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) {
        ab_loop_remove_fd(fd);
        ab_loop_stop();
        return;
    }
    pending_input.append(chunk, static_cast<size_t>(n));
    size_t end;
    while ((end = pending_input.find('\n')) != std::string::npos) {
        std::string line = pending_input.substr(0, end);
        pending_input.erase(0, end + 1);
        run_command(line);
    }
}

}  // namespace

int main() {
    if (ab_loop_add_fd(0, EPOLLIN, on_stdin, nullptr) != 0) return 1;
    say("ready");
    ab_loop_run();
    return 0;
}
