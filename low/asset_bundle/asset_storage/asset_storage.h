// Directory layout and manifest reading as the library uses them inside.
// Unlike the exported functions of asset_bundle_intern, which answer "" (or
// false, or 0) when memory runs out, these let std::bad_alloc through, so
// that a caller can tell exhaustion from a missing value.
#ifndef ASSET_BUNDLE_ASSET_STORAGE_H
#define ASSET_BUNDLE_ASSET_STORAGE_H

#include <cstdint>
#include <string>

namespace asset_bundle_storage {

// The manifest file's name inside an asset directory.
inline constexpr const char MANIFEST_FILE_NAME[] = "asset_bundle.mf";

std::string assets_base_dir(bool internal_storage);
std::string asset_dir(const std::string &bundle_name, bool internal_storage);
std::string cached_manifest_path(const std::string &bundle_name, bool internal_storage);
bool is_in_asset_dir(const std::string &bundle_name, const std::string &path,
                     bool &internal_storage);

// Parses one line as read (line feed included, if any) for `key`. The line
// is changed in place. 0: the line gives the key and *value holds its value
// (possibly empty); -1: another key; -2: the key without a ":" separator.
// *value changes only on 0.
int parse_manifest_line(char *line, const char *key, std::string *value);

// The value of the first line of the file at `path` that gives `key`, or ""
// when the file cannot be read or no line gives the key.
std::string read_manifest_value(const std::string &path, const char *key);

// Both versions of one manifest, taken from a single reading of the file, so
// that they always come from the same manifest even while the server
// replaces it. Each is what its own reader below would give.
struct manifest_versions {
    std::string content_version;
    uint32_t type_version = 0;
};
manifest_versions read_manifest_versions(const std::string &path);

// Converts a type version value as strtoul does in base 10, kept to 32 bits:
// an optional sign, then digits; "-" negates modulo 2^32. No digit, or a
// magnitude above 4294967295, gives 0.
uint32_t parse_type_version(const std::string &value);

std::string content_version_from_manifest_file(const std::string &path);
uint32_t type_version_from_manifest_file(const std::string &path);

}  // namespace asset_bundle_storage

#endif
