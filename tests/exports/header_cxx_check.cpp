// The public headers as a C++ program sees them: the C functions keep C
// linkage and the C++ interface has the pinned types and signatures.
#include <asset_bundle/asset_bundle.h>
#include <asset_bundle/asset_bundle_intern.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

// Pins the C and C++ interfaces at compile time, with no code to run. Type traits fix the typedef
// and the layout of cmdbuf, redeclarations fix the C functions, and comparing the type of each
// function's address with a written-out pointer type fixes the C++ ones. An intended interface
// change has to be made here as well.
static_assert(std::is_same<asset_bundle_activation, uint32_t>::value,
              "asset_bundle_activation is a typedef of uint32_t");
// The offsetof checks below rely on this: the language guarantees offsetof only for
// standard-layout types.
static_assert(std::is_standard_layout<cmdbuf>::value, "cmdbuf has standard layout");
// The payload starts at 8 and takes 1024 bytes, and 8 + 1024 = 1032, so neither a field nor
// padding can follow it.
static_assert(sizeof(cmdbuf) == 1032 && offsetof(cmdbuf, length) == 0 &&
                  offsetof(cmdbuf, read_pos) == 4 && offsetof(cmdbuf, payload) == 8,
              "cmdbuf layout");
// decltype of a member gives its declared type without decaying the array, so a change of element
// type fails here even when size and offsets stay the same.
static_assert(std::is_same<decltype(cmdbuf::payload), uint8_t[1024]>::value, "payload");

extern "C" {
// These are function types, not pointers to functions, because only a function type can declare a
// function by name as done below.
typedef int c_register(const char *, const char *, const char *, uint32_t, uint32_t,
                       asset_bundle_new_content_cb, void *);
typedef void c_unregister(const char *);
typedef int c_registered(const char *);
typedef void c_activation_complete(const char *, const char *, asset_bundle_activation);
typedef int c_check_and_download(void);
// Shared by the directory and the version getter, which therefore have to keep identical
// signatures.
typedef int c_active_content(const char *, uint32_t, char **);
}

// Declaring a function with C linkage again under another type does not
// compile, so these pin both the types and the linkage.
extern "C" c_register asset_bundle_register;
extern "C" c_unregister asset_bundle_unregister;
extern "C" c_registered asset_bundle_registered;
extern "C" c_activation_complete asset_bundle_activation_complete;
extern "C" c_check_and_download asset_bundle_check_and_download;
extern "C" c_active_content asset_bundle_get_active_content_dir;
extern "C" c_active_content asset_bundle_get_active_content_version;

namespace intern = asset_bundle_intern;
using text = const std::string &;

// Taking the address without a cast works only while the name has a single overload; adding a
// second one makes this ambiguous and stops the build. Default arguments are not part of a
// function's type, so these checks do not cover them.
static_assert(std::is_same<decltype(&intern::gen_msg_check_and_download),
                           int (*)(cmdbuf *, uint32_t)>::value, "");
// The text alias is a const reference, so changing a parameter to a string by value fails the
// comparison although most callers would still compile.
static_assert(std::is_same<decltype(&intern::gen_msg_register),
                           int (*)(cmdbuf *, uint32_t, text, text, uint32_t, uint32_t)>::value,
              "");
static_assert(std::is_same<decltype(&intern::gen_msg_unregister),
                           int (*)(cmdbuf *, uint32_t, text)>::value, "");
static_assert(std::is_same<decltype(&intern::gen_msg_new_content),
                           int (*)(cmdbuf *, uint32_t, text, text, text, bool, text)>::value,
              "");
static_assert(std::is_same<decltype(&intern::gen_msg_activation_complete),
                           int (*)(cmdbuf *, uint32_t, text, text,
                                   asset_bundle_activation)>::value, "");
static_assert(std::is_same<decltype(&intern::gen_msg_unregistered),
                           int (*)(cmdbuf *, uint32_t, text)>::value, "");
static_assert(std::is_same<decltype(&intern::get_assets_base_dir), std::string (*)(bool)>::value,
              "");
static_assert(std::is_same<decltype(&intern::get_asset_dir),
                           std::string (*)(text, bool)>::value, "");
// The last parameter is a non-const reference, so callers have to pass a bool variable; a literal
// would not bind.
static_assert(std::is_same<decltype(&intern::is_in_asset_dir),
                           bool (*)(text, text, bool &)>::value, "");
static_assert(std::is_same<decltype(&intern::get_content_version_from_manifest_file),
                           std::string (*)(text)>::value, "");
static_assert(std::is_same<decltype(&intern::get_type_version_from_manifest_file),
                           uint32_t (*)(text)>::value, "");
static_assert(std::is_same<decltype(&intern::get_content_version_from_cached_manifest),
                           std::string (*)(text, bool)>::value, "");
static_assert(std::is_same<decltype(&intern::get_type_version_from_cached_manifest),
                           uint32_t (*)(text, bool)>::value, "");
// Return types count in the comparison: the type id is a string, while the type version above is a
// uint32_t.
static_assert(std::is_same<decltype(&intern::get_type_id_from_cached_manifest),
                           std::string (*)(text, bool)>::value, "");
