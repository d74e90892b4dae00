// The library's C++ interface: the message buffer, the builders of the six
// messages of the server protocol, and the directory layout and manifest
// readers. Exported from libasset_bundle.so.0 with these exact signatures.
#ifndef ASSET_BUNDLE_ASSET_BUNDLE_INTERN_H
#define ASSET_BUNDLE_ASSET_BUNDLE_INTERN_H

#include <cstdint>
#include <string>

#include "asset_bundle/asset_bundle.h"

enum : uint32_t { CMDBUF_CAPACITY = 1024 };

// One message, being built or read. Only the first `length` bytes of
// `payload` travel; `length` and `read_pos` themselves are never sent.
struct cmdbuf {
    uint32_t length;    // payload bytes in use
    uint32_t read_pos;  // index of the next byte to read
    uint8_t payload[CMDBUF_CAPACITY];
};
static_assert(sizeof(cmdbuf) == 1032, "cmdbuf layout is pinned");

namespace asset_bundle_intern {

// Builders: each resets the buffer, writes the message head (type, sequence
// number, bundle name) and its own fields. Texts are encoded up to their first
// NUL. Return 0 when the whole message fits in the 1024-byte payload, -1 when
// a field does not (the buffer is then of no use).
ASSET_BUNDLE_EXPORT int gen_msg_check_and_download(cmdbuf *buf, uint32_t seq);
ASSET_BUNDLE_EXPORT int gen_msg_register(cmdbuf *buf, uint32_t seq, const std::string &bundle_name,
                                         const std::string &content_version,
                                         uint32_t type_version, uint32_t opaque_value);
ASSET_BUNDLE_EXPORT int gen_msg_unregister(cmdbuf *buf, uint32_t seq,
                                           const std::string &bundle_name);
ASSET_BUNDLE_EXPORT int gen_msg_new_content(cmdbuf *buf, uint32_t seq,
                                            const std::string &bundle_name,
                                            const std::string &first_path,
                                            const std::string &second_path, bool flag,
                                            const std::string &content_version);
ASSET_BUNDLE_EXPORT int gen_msg_activation_complete(cmdbuf *buf, uint32_t seq,
                                                    const std::string &bundle_name,
                                                    const std::string &content_version,
                                                    asset_bundle_activation activation);
ASSET_BUNDLE_EXPORT int gen_msg_unregistered(cmdbuf *buf, uint32_t seq,
                                             const std::string &bundle_name);

// Storage areas: internal storage (true) is
// /var/VodeviviVevazoda/VELKO/asset_bundle, the /var area (false) is
// /var/asset_bundle. A bundle's asset directory is BASE "/" NAME, with the
// name joined unchanged.
ASSET_BUNDLE_EXPORT std::string get_assets_base_dir(bool internal_storage);
ASSET_BUNDLE_EXPORT std::string get_asset_dir(const std::string &bundle_name,
                                              bool internal_storage);
// True when `path` begins with the bundle's asset directory in internal
// storage (internal_storage set true) or else in the /var area (set false).
// A plain text prefix test: nothing is resolved or looked up.
ASSET_BUNDLE_EXPORT bool is_in_asset_dir(const std::string &bundle_name, const std::string &path,
                                         bool &internal_storage);
// Manifest readers: the first line that gives the key decides. A missing
// file, key or value gives "" (or 0 for the type version).
ASSET_BUNDLE_EXPORT std::string get_content_version_from_manifest_file(const std::string &path);
ASSET_BUNDLE_EXPORT uint32_t get_type_version_from_manifest_file(const std::string &path);
ASSET_BUNDLE_EXPORT std::string get_content_version_from_cached_manifest(
    const std::string &bundle_name, bool internal_storage);
ASSET_BUNDLE_EXPORT uint32_t get_type_version_from_cached_manifest(const std::string &bundle_name,
                                                                   bool internal_storage);
ASSET_BUNDLE_EXPORT std::string get_type_id_from_cached_manifest(const std::string &bundle_name,
                                                                 bool internal_storage);

}  // namespace asset_bundle_intern

#endif
