// Debug handles and the text test.
#include <errno.h>
#include <limits.h>

#include <map>
#include <new>
#include <string>

#include "asset_bundle/linux_platform.h"
#include "export.h"

namespace {

// The map is never freed, so lookups still work while static objects are destroyed at exit.
std::map<std::string, int> &modules() {
    static std::map<std::string, int> &by_name = *new std::map<std::string, int>;
    return by_name;
}

}  // namespace

AB_EXPORT int debug_gethandle(const char *module) {
    if (!module) return -EINVAL;
    try {
        auto it = modules().find(module);
        if (it != modules().end()) return it->second;
        if (modules().size() >= size_t(INT_MAX)) return -ENOSPC;
        // Names are never erased, so the count is an unused number: the first name gets 0, the
        // second 1, and a repeated name its old handle.
        int handle = int(modules().size());
        modules().emplace(module, handle);
        return handle;
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

AB_EXPORT int cstr_is_set(const char *text) { return text && *text ? 1 : 0; }
