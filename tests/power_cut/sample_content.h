// The versions the scenarios publish, stage and check: files of bytes that
// do not compress (a seed makes them again), a directory and a link, in
// the local source's layout SOURCE/NAME/VERSION/.
#ifndef ASSET_BUNDLE_TESTS_POWER_CUT_SAMPLE_CONTENT_H
#define ASSET_BUNDLE_TESTS_POWER_CUT_SAMPLE_CONTENT_H

#include <cstddef>
#include <map>
#include <string>
#include <utility>

#include "invariants.h"

namespace power_cut {

struct sample_version {
    unsigned type_version = 1;
    unsigned files = 6;           // in data/, besides the manifest
    size_t file_bytes = 48 << 10;  // each, give or take a quarter
    unsigned seed = 1;            // the same seed, the same bytes
    // File names whose bytes the seed of the version does not change
    // (shared with the versions of the same bundle), with their seeds.
    std::map<std::string, unsigned> shared;
};

// Writes SOURCE/BUNDLE/VERSION.
void write_sample_version(const std::string &source, const std::string &bundle,
                          const std::string &version, const sample_version &sample);

// Copies the version SOURCE/BUNDLE/VERSION into the asset directory
// STORAGE/BUNDLE as the server stages it (versions/VERSION, its modes).
bool install_version(const std::string &source, const std::string &storage,
                     const std::string &bundle, const std::string &version, std::string *why);
// Makes VERSION the active one of STORAGE/BUNDLE, as the server does.
bool activate_version(const std::string &storage, const std::string &bundle,
                      const std::string &version, std::string *why);

// Every version of a source folder, read once.
class published_source {
public:
    bool load(const std::string &source, std::string *why);
    published_fn lookup() const;

private:
    std::map<std::pair<std::string, std::string>, tree> versions_;
};

}  // namespace power_cut

#endif
