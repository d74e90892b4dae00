/*
 * Judges a stat result by owner first and write bits second, so a file failing both is reported by
 * its uid alone.
 */
#include "file_owner.h"

#include <unistd.h>

namespace ab_repository {

bool only_owner_may_write(const struct stat &st, std::string *why) {
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        if (why) *why = "belongs to uid " + std::to_string(st.st_uid);
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        if (why) *why = "a group or other users may write it";
        return false;
    }
    return true;
}

}  // namespace ab_repository
