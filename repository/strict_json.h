// JSON as the repository reads it: nlohmann-json, but stricter than plain
// parsing, because one document must never mean two things. A byte-order
// mark, a duplicate key, a field the format does not define, a number where
// a text belongs or a fraction where a count belongs are all refusals. A
// library of its own (asset_bundle_strict_json), so that the status
// protocol, which the asset-bundle tool links, reads its requests by the
// same rules without the rest of the repository code.
#ifndef ASSET_BUNDLE_REPOSITORY_STRICT_JSON_H
#define ASSET_BUNDLE_REPOSITORY_STRICT_JSON_H

#include <cstdint>
#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

namespace ab_repository {

using json = nlohmann::json;

// Parses `text` into *out: false (with *why) on a syntax error, a leading
// UTF-8 byte-order mark, a duplicate key in any object, nesting deeper than
// 16, or a top level that is not an object.
bool parse_strict_json(const std::string &text, json *out, std::string *why);

// False when `object` has a key not in `allowed`.
bool only_fields(const json &object, std::initializer_list<const char *> allowed, std::string *why);

// The field `name` of `object` as a whole number from 0 to `max`.
bool get_unsigned(const json &object, const char *name, uint64_t max, uint64_t *out,
                  std::string *why);
// The field `name` of `object` as text.
bool get_text(const json &object, const char *name, std::string *out, std::string *why);
// The field `name` of `object` as an array or an object; *out points into `object`.
bool get_array(const json &object, const char *name, const json **out, std::string *why);
bool get_object(const json &object, const char *name, const json **out, std::string *why);

}  // namespace ab_repository

#endif
