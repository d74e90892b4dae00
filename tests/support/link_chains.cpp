#include "link_chains.h"

namespace test_support {

namespace {

// `count` links in a row: chain1 -> chain2 -> ... -> chainN -> file.
link_chain in_a_row(unsigned count, const std::string &file) {
    link_chain c{std::to_string(count) + " links in a row", {}, "chain1", count <= 40};
    for (unsigned i = 1; i <= count; ++i)
        c.links.push_back({"chain" + std::to_string(i),
                           i == count ? file : "chain" + std::to_string(i + 1)});
    return c;
}

// via -> hop1/NAME, where hop1 -> hop2 -> ... -> hopN-1 -> DIR: the link
// itself and count - 1 directory links.
link_chain through_directories(unsigned count, const std::string &file) {
    size_t slash = file.rfind('/');
    link_chain c{std::to_string(count) + " links, directory links on the way", {}, "via",
                 count <= 40};
    c.links.push_back({"via", "hop1" + file.substr(slash)});
    for (unsigned i = 1; i < count; ++i)
        c.links.push_back({"hop" + std::to_string(i),
                           i == count - 1 ? file.substr(0, slash) : "hop" + std::to_string(i + 1)});
    return c;
}

}  // namespace

std::vector<link_chain> link_chains(const std::string &file) {
    return {in_a_row(40, file), in_a_row(41, file), through_directories(40, file),
            through_directories(41, file)};
}

}  // namespace test_support
