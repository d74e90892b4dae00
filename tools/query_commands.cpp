// active-dir and active-version: the two active content queries. They read
// the storage areas only; the server is not involved.
#include <asset_bundle/asset_bundle.h>
#include <asset_bundle/linux_platform.h>

#include <cstdio>
#include <string>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "exit_codes.h"
#include "output.h"
#include "usage.h"

namespace tool {

namespace {

using query_fn = int (*)(const char *bundle_name, uint32_t type_version, char **result);

// What differs between the two commands; run_query holds all they have in common.
struct query_kind {
    const char *command;
    query_fn query;
    const char *json_key;  // the answer's key in the JSON form
    const char *what;      // for messages
};

const query_kind active_dir_kind{"active-dir", asset_bundle_get_active_content_dir, "active_dir",
                                 "directory"};
const query_kind active_version_kind{"active-version", asset_bundle_get_active_content_version,
                                     "content_version", "content version"};

// A null `answer` gives the key with JSON null, so the key is there whether or not there is active
// content.
std::string json_answer(const std::string &bundle, uint32_t type_version, const char *key,
                        const char *answer) {
    json_object obj;
    json_add_string(obj, "bundle", bundle);
    json_add_number(obj, "type_version", type_version);
    if (answer)
        json_add_string(obj, key, answer);
    else
        json_add_null(obj, key);
    return json_text(obj);
}

int run_query(const query_kind &kind, const std::vector<std::string> &args) {
    parsed_args parsed;
    // A code of 0 or more is the exit code of a command that ends here; a negative one means go
    // on.
    int code = read_command_args(kind.command, args, {{"json", false}}, &parsed);
    if (code >= 0) return code;
    if (parsed.positionals.size() != 2)
        return usage_error(kind.command, "expected NAME and TYPE_VERSION, got " +
                                             std::to_string(parsed.positionals.size()) +
                                             " argument(s)");
    const std::string &bundle = parsed.positionals[0];
    uint32_t type_version = 0;
    std::string name_error;
    if (!check_bundle_name(bundle, &name_error)) return usage_error(kind.command, name_error);
    if (!parse_uint32(parsed.positionals[1], &type_version))
        return usage_error(kind.command, "TYPE_VERSION " +
                                             shown_in_message(parsed.positionals[1]) +
                                             " is not a decimal number of 32 bits");
    bool json = has_option(parsed, "json");

    char *answer = nullptr;
    // The library hands over a string through `answer`, which is freed below once its text has
    // been used.
    int result = kind.query(bundle.c_str(), type_version, &answer);
    switch (result) {
    case 0: {
        // The text is built into `line` before the free, because `answer` must not be read
        // afterwards.
        std::string line = json ? json_answer(bundle, type_version, kind.json_key, answer)
                                : shown_as_answer(answer);
        slab_cbcontext_free(answer, "tools/asset-bundle", __LINE__);
        // An answer that could not be written is a failure, even though the query itself
        // succeeded.
        return print_line(line) ? EXIT_OK : EXIT_SYSTEM;
    }
    case 1:
        // Having no active content is an answer too: with --json it is printed as null, otherwise
        // it is told as a message. Both end with EXIT_NONE, so a script can tell it from an error
        // without reading the text; only a failed write of the JSON gives EXIT_SYSTEM.
        if (json) return print_line(json_answer(bundle, type_version, kind.json_key, nullptr))
                             ? EXIT_NONE
                             : EXIT_SYSTEM;
        print_error(std::string(kind.command) + ": no active content of bundle " + shown_in_message(bundle) +
                    " for type version " + std::to_string(type_version));
        return EXIT_NONE;
    case -2:
        return usage_error(kind.command,
                           "the library refused the bundle name " + shown_in_message(bundle));
    case -3:
        print_error(std::string(kind.command) + ": out of memory copying the " + kind.what);
        return EXIT_NO_MEMORY;
    // Any result without a case of its own, such as -1, ends here with its number in the message.
    default:
        print_error(std::string(kind.command) + ": unexpected result " + std::to_string(result) +
                    " from the library");
        return EXIT_SYSTEM;
    }
}

}  // namespace

int run_active_dir(const std::vector<std::string> &args) {
    return run_query(active_dir_kind, args);
}

int run_active_version(const std::vector<std::string> &args) {
    return run_query(active_version_kind, args);
}

}  // namespace tool
