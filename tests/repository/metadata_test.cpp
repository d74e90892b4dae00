/*
 * Checks two parsers of repository documents: parse_metadata for the versioned list of keys and
 * bundles, and parse_signatures for the file of signatures. Structural faults in the metadata are
 * made by small functions that change the JSON of one valid document; faults a JSON object cannot
 * hold, such as a repeated key, are written as raw text. A refusal must return false and give a
 * reason that contains the expected words.
 */
#include "metadata.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "digest.h"

namespace ar = ab_repository;
using nlohmann::json;

namespace {

// 64 hex digits are the 32 bytes of an Ed25519 public key. The values are made up, and they must
// differ, because a key both named and revoked is refused.
const std::string key_a(64, 'a'), key_b(64, 'b');

json valid_metadata() {
    // nlohmann::json takes a braced list as an object when every element is a pair that starts
    // with a string, and as an array otherwise. So the extra braces around the one bundle, and
    // around its one version, are what makes them arrays.
    return json{{"format", 1},
                {"version", 7},
                {"expires", 2000000000},
                {"keys", {key_a}},
                {"revoked", {key_b}},
                {"bundles",
                 {{{"name", "maps"},
                   {"versions",
                    {{{"content_version", "1.0"},
                      {"type_version", 3},
                      {"file_list", {{"sha256", std::string(64, 'c')}, {"size", 120}}}}}}}}}};
}

// Returns a reference into doc, so assigning through it changes the document itself; doc needs its
// first bundle and version to be in place.
json &first_version(json &doc) {
    return doc["bundles"][0]["versions"][0];
}

struct metadata_case {
    const char *name;
    std::function<void(json &)> mutate;
    const char *refusal;  // a part of the reason
};

}  // namespace

TEST(Metadata, valid_metadata_parses_and_writes_back_the_same) {
    ar::repository_metadata metadata;
    std::string why;
    ASSERT_TRUE(ar::parse_metadata(valid_metadata().dump(), &metadata, &why)) << why;
    EXPECT_EQ(metadata.version, 7u);
    EXPECT_EQ(metadata.expires, 2000000000);
    ASSERT_EQ(metadata.bundles.size(), 1u);
    EXPECT_EQ(metadata.bundles[0].versions[0].type_version, 3u);
    EXPECT_EQ(metadata.bundles[0].versions[0].file_list.size, 120u);
    ar::repository_metadata again;
    ASSERT_TRUE(ar::parse_metadata(ar::metadata_to_json(metadata), &again, &why)) << why;
    EXPECT_EQ(ar::metadata_to_json(again), ar::metadata_to_json(metadata));
}

TEST(Metadata, hostile_metadata_is_refused) {
    // Some numbers stand just past their limit: 2^63 is one more than a signed 64-bit value holds,
    // and 2^32 one more than fits 32 bits. A key of 62 digits is one byte short, and a digest of
    // 64 capital 'C' is valid hex but refused for its case. A repeated bundle, version or key is
    // refused even though both copies are equal.
    const std::vector<metadata_case> cases = {
        {"format unknown", [](json &d) { d["format"] = 4; }, "unknown format 4"},
        {"format as text", [](json &d) { d["format"] = "1"; }, "\"format\""},
        {"format missing", [](json &d) { d.erase("format"); }, "no field \"format\""},
        {"version 0", [](json &d) { d["version"] = 0; }, "versions start at 1"},
        {"version negative", [](json &d) { d["version"] = -1; }, "\"version\""},
        {"version fraction", [](json &d) { d["version"] = 1.5; }, "\"version\""},
        {"version past 2^63", [](json &d) { d["version"] = uint64_t(1) << 63; }, "\"version\""},
        {"version missing", [](json &d) { d.erase("version"); }, "no field \"version\""},
        {"expires as text", [](json &d) { d["expires"] = "tomorrow"; }, "\"expires\""},
        {"unknown field", [](json &d) { d["mirrors"] = json::array(); }, "unknown field"},
        {"key not hex", [](json &d) { d["keys"] = {std::string(64, 'z')}; }, "hex Ed25519"},
        {"key short", [](json &d) { d["keys"] = {std::string(62, 'a')}; }, "hex Ed25519"},
        {"key twice",
         [](json &d) {
             d["keys"] = {key_a, key_a};
         },
         "listed twice"},
        {"key named and revoked", [](json &d) { d["revoked"] = {key_a}; },
         "both named and revoked"},
        {"keys not a list", [](json &d) { d["keys"] = key_a; }, "not an array"},
        {"bundle name climbs", [](json &d) { d["bundles"][0]["name"] = "../etc"; }, "bundle name"},
        {"bundle name hidden", [](json &d) { d["bundles"][0]["name"] = ".maps"; }, "bundle name"},
        {"bundle name empty", [](json &d) { d["bundles"][0]["name"] = ""; }, "bundle name"},
        {"bundle name with newline", [](json &d) { d["bundles"][0]["name"] = "a\nb"; },
         "bundle name"},
        {"bundle twice", [](json &d) { d["bundles"].push_back(d["bundles"][0]); }, "listed twice"},
        {"version name with slash", [](json &d) { first_version(d)["content_version"] = "1/2"; },
         "content_version"},
        {"version name of a staging dir",
         [](json &d) { first_version(d)["content_version"] = "2.staging"; }, "content_version"},
        {"version name too long",
         [](json &d) { first_version(d)["content_version"] = std::string(201, '1'); },
         "content_version"},
        {"version twice", [](json &d) { d["bundles"][0]["versions"].push_back(first_version(d)); },
         "listed twice"},
        {"type version past 32 bits",
         [](json &d) { first_version(d)["type_version"] = uint64_t(1) << 32; }, "type_version"},
        {"file list digest in capitals",
         [](json &d) { first_version(d)["file_list"]["sha256"] = std::string(64, 'C'); }, "sha256"},
        {"file list size missing", [](json &d) { first_version(d)["file_list"].erase("size"); },
         "no field \"size\""},
        {"file list extra field",
         [](json &d) { first_version(d)["file_list"]["url"] = "http://x/"; }, "unknown field"},
        {"version extra field", [](json &d) { first_version(d)["path"] = "/tmp"; },
         "unknown field"},
        {"bundles not a list", [](json &d) { d["bundles"] = json::object(); }, "not an array"},
    };
    for (const metadata_case &c : cases) {
        SCOPED_TRACE(c.name);
        json doc = valid_metadata();
        c.mutate(doc);
        ar::repository_metadata metadata;
        std::string why;
        EXPECT_FALSE(ar::parse_metadata(doc.dump(), &metadata, &why));
        EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    }
}

TEST(Metadata, text_that_could_mean_two_things_is_refused) {
    std::string valid = valid_metadata().dump();
    // The first text replaces the opening brace of the valid document with one followed by a
    // version 9, so version appears as 9 and later as 7, and readers could disagree on which one
    // counts. The 20 nested arrays are balanced JSON and fail for depth alone. Others are cut
    // short, carry a second document, or hold a byte that is not UTF-8.
    const std::vector<std::pair<std::string, const char *>> cases = {
        {"{\"version\": 9, " + valid.substr(1), "duplicate key \"version\""},
        {std::string(20, '[') + std::string(20, ']'), "nested deeper"},
        {valid.substr(0, valid.size() - 1), "not JSON"},
        {valid + "{}", "not JSON"},
        {"[1]", "not a JSON object"},
        {"", "not JSON"},
        {"{\"format\":1,\"version\":\"\xff\"}", "not JSON"},
        {"\xEF\xBB\xBF" + valid, "byte-order mark"},
    };
    for (const auto &[text, refusal] : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        ar::repository_metadata metadata;
        std::string why;
        EXPECT_FALSE(ar::parse_metadata(text, &metadata, &why));
        EXPECT_NE(why.find(refusal), std::string::npos) << why;
    }
}

TEST(Metadata, hostile_signature_files_are_refused) {
    // 128 hex digits are the 64 bytes of an Ed25519 signature. parse_signatures is not given the
    // signed text, so it can judge only the form of this made-up value.
    const std::string key(64, 'a'), sig(128, '0');
    // A key may appear once, even if its second signature is identical. The last text is an empty
    // array padded with spaces, valid JSON that fails for its size alone.
    const std::vector<std::pair<std::string, const char *>> cases = {
        {"{}", "no field \"signatures\""},
        {"{\"signatures\": [{\"key\": \"" + key + "\"}]}", "no field \"sig\""},
        {"{\"signatures\": [{\"key\": \"" + key.substr(1) + "\", \"sig\": \"" + sig + "\"}]}",
         "hex Ed25519"},
        {"{\"signatures\": [{\"key\": \"" + key + "\", \"sig\": \"" + sig + "\"}, {\"key\": \"" +
             key + "\", \"sig\": \"" + sig + "\"}]}",
         "two signatures"},
        {"{\"signatures\": [], \"more\": 1}", "unknown field"},
        {"\xEF\xBB\xBF{\"signatures\": []}", "byte-order mark"},
        {"{\"signatures\": [], \"signatures\": []}", "duplicate key"},
        {"{\"signatures\": [" + std::string(ar::MAX_SIGNATURES_BYTES, ' ') + "]}", "larger than"},
    };
    for (const auto &[text, refusal] : cases) {
        SCOPED_TRACE(text.substr(0, 60));
        std::vector<ar::signature> signatures;
        std::string why;
        EXPECT_FALSE(ar::parse_signatures(text, &signatures, &why));
        EXPECT_NE(why.find(refusal), std::string::npos) << why;
    }
    std::string many = "{\"signatures\": [";
    // With <= the loop makes MAX_SIGNATURES + 1 entries, one too many.
    for (size_t i = 0; i <= ar::MAX_SIGNATURES; ++i) {
        char hex[3];
        // The last two digits make each key different, so the count is refused and not a repeated
        // key. This works while MAX_SIGNATURES is at most 255: 256 would print as 100, be cut to
        // 10 and repeat an earlier key.
        snprintf(hex, sizeof hex, "%02x", unsigned(i));
        many += std::string(i ? "," : "") + "{\"key\": \"" + std::string(62, 'a') + hex +
                "\", \"sig\": \"" + sig + "\"}";
    }
    std::vector<ar::signature> signatures;
    std::string why;
    EXPECT_FALSE(ar::parse_signatures(many + "]}", &signatures, &why));
    EXPECT_NE(why.find("more than"), std::string::npos) << why;
}
