// The table of the server's settings: each key of the settings file, the
// option made of it, its help and how its value is read and checked.
#ifndef ASSET_BUNDLE_SERVER_SETTINGS_TABLE_H
#define ASSET_BUNDLE_SERVER_SETTINGS_TABLE_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "base/settings.h"

namespace ab_server {

// One setting. A flag takes no value on the command line and a boolean in
// the file. apply() stores the value, or returns false with *why set. A
// setting that `adds` takes any number of lines, each adding a value; any
// other takes one line of the settings file.
struct setting {
    const char *key;    // in the file; the option is "--" + key with "-" for "_"
    const char *value;  // the value's name in the help, null for a flag
    std::string help;
    std::function<bool(server_settings &, const std::string &, std::string *why)> apply;
    bool adds = false;
};

// Every setting, in the order of the help.
const std::vector<setting> &settings_table();

// The default group's id, or root's group when it does not exist.
gid_t default_group_of_socket();

}  // namespace ab_server

#endif
