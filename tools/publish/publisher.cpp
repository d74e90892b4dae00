/*
 * Carries out key generation, publishing and key changes on a repository. Apart from
 * make_key_pair, each operation loads the signing key, locks the repository, reads its current
 * metadata, edits that copy in memory and ends in write_metadata, which raises the version, signs
 * and serves it. New content is collected in one repository_writes and committed just before the
 * metadata is served, so an operation that fails earlier leaves the served metadata as it was. Key
 * changes are further limited by whether the signer is named in the metadata as an online key.
 */
#include "publisher.h"

#include <string.h>

#include <algorithm>

#include "chunk_list.h"
#include "chunked_content.h"
#include "digest.h"
#include "file_list.h"
#include "metadata.h"
#include "repository_files.h"
#include "served_metadata.h"
#include "signatures.h"
#include "source_tree.h"
#include "trust.h"

namespace ab_publish {

namespace ar = ab_repository;

namespace {

// Caps what is read from a private or public key file, so a wrong path to some large file is
// refused instead of loaded.
constexpr size_t max_key_file_bytes = 8 * 1024;
// What the publisher is willing to re-read of its own metadata.
constexpr size_t max_metadata_bytes = 64 * 1024 * 1024;

// Lets callers set the reason and return false in one statement; a null `why` is allowed and loses
// the text.
bool fail(std::string *why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

bool contains(const std::vector<std::string> &list, const std::string &item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The signing key as load_signer leaves it. `key` is compared as text with the entries of the
// metadata's `keys` and `revoked`, so it must have the same spelling as those.
struct signer {
    std::string private_pem;
    std::string key;  // hex public key
};

bool load_signer(const std::string &key_file, signer *out, std::string *why) {
    std::string file_why, signature;
    if (!read_whole_file(key_file, max_key_file_bytes, &out->private_pem, &file_why))
        return fail(why, "key " + key_file + ": " + file_why);
    // Signing an empty message proves the key usable and yields its public half.
    if (!ar::sign_message(out->private_pem, "", &signature, &out->key, &file_why))
        return fail(why, "key " + key_file + ": " + file_why);
    return true;
}

bool load_public_key(const std::string &file, std::string *key, std::string *why) {
    std::string text, file_why;
    // Reading and parsing share one message, as either failure leaves its reason in `file_why`.
    if (!read_whole_file(file, max_key_file_bytes, &text, &file_why) ||
        !ar::public_key_from_pem(text, key, &file_why))
        return fail(why, "public key " + file + ": " + file_why);
    return true;
}

// Locks the repository for this run and reads its current metadata, or an
// empty one (version 0) when it has none yet. Refused when the signing key
// is revoked there.
bool load_repository(const signing_options &options, const signer &key, repository_lock *lock,
                     ar::repository_metadata *metadata, std::string *why) {
    std::string dir_why;
    // The steps depend on their order: the directory must exist before it can be locked, and the
    // lock must be held before the metadata is read, or two runs could start from the same version
    // and both sign the next one. The lock belongs to the caller and so spans the later write.
    if (!ensure_directory(options.out_dir, &dir_why) || !lock->acquire(options.out_dir, &dir_why) ||
        !ensure_directory(options.out_dir + "/" + ar::OBJECTS_DIR_NAME, &dir_why))
        return fail(why, dir_why);
    std::string path = options.out_dir + "/" + ar::METADATA_FILE_NAME, bytes, read_why;
    *metadata = ar::repository_metadata{};
    // The reason "missing" marks a new repository and is the one read failure that counts as
    // success; the metadata stays empty, and with nothing revoked the key check below is not
    // needed. Any other reason stops the run, because starting again from version 0 would lose
    // what the repository already lists.
    if (!read_served_metadata(options.out_dir, max_metadata_bytes, &bytes, &read_why))
        return read_why == "missing" || fail(why, read_why);
    if (!ar::parse_metadata(bytes, metadata, &read_why)) return fail(why, path + ": " + read_why);
    if (contains(metadata->revoked, key.key))
        return fail(why, "the signing key is revoked in " + path);
    return true;
}

// Signs the next metadata version and serves it with its signatures, once
// every object `writes` holds (every object it names) is durable.
bool write_metadata(const signing_options &options, const signer &key,
                    ar::repository_metadata *metadata, repository_writes &writes,
                    std::string *why) {
    // Checked here as well as on the command line, so callers that fill signing_options themselves
    // are held to the same bound.
    if (options.valid_days < 1 || options.valid_days > ar::DEFAULT_MAX_METADATA_VALIDITY_DAYS)
        return fail(why, "a validity of " + std::to_string(options.valid_days) +
                             " days: devices refuse metadata that expires more than " +
                             std::to_string(ar::DEFAULT_MAX_METADATA_VALIDITY_DAYS) +
                             " days ahead");
    // The largest version itself can still be signed: one below the bound passes and is raised to
    // it, and the next run is refused here.
    if (metadata->version >= ar::MAX_METADATA_VERSION)
        return fail(why, "the metadata is at version " + std::to_string(metadata->version) +
                             ", the largest devices take: no later version can be signed "
                             "(if this metadata is not yours, put back your own last one)");
    // From here on the caller's metadata is changed even if a later step fails, so it should be
    // dropped after a failure, as the callers here do.
    metadata->version += 1;
    // Both are in seconds, 86400 to a day: 30 days add 2592000 to `now`.
    metadata->expires = options.now + options.valid_days * 86400;
    // Bundles are appended as they are first published; sorting by name makes their order in the
    // signed text independent of that history.
    std::sort(metadata->bundles.begin(), metadata->bundles.end(),
              [](const ar::published_bundle &a, const ar::published_bundle &b) {
                  return a.name < b.name;
              });
    std::string bytes = ar::metadata_to_json(*metadata);
    // Measured on the exact bytes to be signed, before anything is committed, so metadata too
    // large for a device's default does not replace the current one.
    if (bytes.size() > ar::DEFAULT_MAX_METADATA_BYTES)
        return fail(why, "the metadata would be " + std::to_string(bytes.size()) +
                             " bytes, more than devices take by default (" +
                             std::to_string(ar::DEFAULT_MAX_METADATA_BYTES) + ")");
    ar::signature sig;
    std::string key_hex;
    // The signature covers these very bytes, and the same string is served below; serializing the
    // metadata again in between would risk a mismatch.
    if (!ar::sign_message(key.private_pem, bytes, &sig.value, &key_hex, why)) return false;
    sig.key = key_hex;
    // The && keeps the order: if the commit fails, nothing is served and devices go on seeing the
    // earlier metadata.
    return writes.commit(why) && serve_metadata(options.out_dir, metadata->version, bytes,
                                                ar::signatures_to_json({sig}), why);
}

// Signs the next metadata version when the run wrote nothing else.
bool write_metadata(const signing_options &options, const signer &key,
                    ar::repository_metadata *metadata, std::string *why) {
    // Key changes store no objects, so an empty set of writes is enough to go through the same
    // checks, commit and serving.
    repository_writes writes(options.out_dir);
    return write_metadata(options, key, metadata, writes, why);
}

// Goes by bundle name and content version alone. A source folder edited after it was published
// still counts as published, so changed files need a new version name to get out.
bool is_published(const ar::repository_metadata &metadata, const source_version &version) {
    const ar::published_bundle *bundle = ar::find_bundle(metadata, version.bundle);
    if (bundle == nullptr) return false;
    for (const ar::published_version &published : bundle->versions)
        if (published.content_version == version.content_version) return true;
    return false;
}

// The file list of a version in the repository's objects, as `format`
// writes it; *ref names it.
bool store_file_list(const signing_options &options, const source_version &version,
                     const ar::file_list &list, repository_writes &writes,
                     ar::object_ref *ref, publish_report *report, std::string *why) {
    std::string objects_dir = options.out_dir + "/" + ar::OBJECTS_DIR_NAME;
    store_counts objects;
    bool stored = false;
    if (list.format == ar::FORMAT_PAGED) {
        ar::stored_list pages = ar::file_list_to_pages(list);
        // What a device checks, by its code, before anything is written.
        ar::file_list again;
        std::string check_why;
        // `pages` outlives this call, as pages_of refers to it without copying. The device's
        // limits come from the options, so raising one there also lets a larger list through here.
        if (!ar::check_file_list(pages.root_stored, pages.root, list.bundle, list.content_version,
                                 options.limits, &again, &check_why, pages_of(pages)))
            return fail(why, version.dir + ": its file list would be refused: " + check_why);
        *ref = pages.root;
        stored = store_paged_list(writes, objects_dir, pages, &objects, why);
    } else {
        std::string list_bytes = ar::file_list_to_json(list);
        if (list_bytes.size() > options.limits.max_file_list_bytes)
            return fail(why, version.dir + ": its file list would be larger than devices take (" +
                                 std::to_string(options.limits.max_file_list_bytes) + " bytes)");
        *ref = {ar::sha256_hex(list_bytes), list_bytes.size()};
        bool written = false;
        stored = writes.store_object(objects_dir, ref->sha256, ref->size, "", list_bytes, &written,
                                     why);
        ++(written ? objects.written : objects.present);
    }
    // The counts are added even when storing failed, so the report also covers objects handled
    // before the failure.
    report->objects_written += objects.written;
    report->objects_present += objects.present;
    return stored;
}

// Stores one version's files, then its file list, and enters it in the metadata last. A version
// that fails therefore leaves no entry in *metadata, though its earlier objects may already have
// gone through `writes`.
bool publish_version(const signing_options &options, const source_version &version,
                     repository_writes &writes, ar::repository_metadata *metadata,
                     publish_report *report, std::string *why) {
    std::string objects_dir = options.out_dir + "/" + ar::OBJECTS_DIR_NAME;
    ar::file_list list;
    list.format = options.format;
    list.bundle = version.bundle;
    list.content_version = version.content_version;
    if (!read_version_tree(version.dir, &list.entries, why)) return false;
    std::string check_why;
    // The rules a device applies, so nothing is published that it refuses;
    // checked before a file is read.
    if (!ar::check_entries(list, options.limits, &check_why))
        return fail(why, version.dir + ": " + check_why);
    // Fills in the digests that name the objects below and that a chunked file is compared with
    // when it is read again for cutting.
    if (!hash_version_files(version.dir, &list.entries, why)) return false;
    // Every object counts, the lists as well as the contents: the counts say
    // what the run added under objects/.
    store_counts objects, chunks;
    for (const ar::file_entry &entry : list.entries) {
        // Entries of other types have no content to store but stay in the list.
        if (entry.type != ar::entry_type::file) continue;
        std::string path = version.dir + "/" + entry.path;
        if (list.format == ar::FORMAT_FILE_LIST) {
            bool written = false;
            // Format 1 hands over the file's path with empty text, while the lists pass their
            // bytes with an empty path.
            if (!writes.store_object(objects_dir, entry.sha256, entry.size, path, "", &written,
                                     why))
                return false;
            ++(written ? objects.written : objects.present);
            continue;
        }
        chunked_file content;
        if (!store_chunked_file(writes, options.out_dir, list.format, path, entry.sha256,
                                entry.size, &content, &objects, &chunks, why))
            return false;
        // The results are keyed by the entry's path. An empty file in format 3 sets neither flag
        // and so appears in neither map; its entry alone describes it.
        if (content.has_list) list.chunk_lists[entry.path] = content.list;
        if (content.inline_chunks) list.inline_chunks[entry.path] = std::move(content.chunks);
    }
    report->objects_written += objects.written;
    report->objects_present += objects.present;
    report->chunks_written += chunks.written;
    report->chunks_present += chunks.present;
    ar::published_version published;
    published.content_version = version.content_version;
    published.type_version = version.type_version;
    if (!store_file_list(options, version, list, writes, &published.file_list, report, why))
        return false;
    ar::published_bundle *bundle = nullptr;
    for (ar::published_bundle &candidate : metadata->bundles)
        if (candidate.name == version.bundle) bundle = &candidate;
    if (bundle == nullptr) {
        metadata->bundles.push_back({version.bundle, {}});
        // The pointer is taken after push_back, which may move the vector's elements; one taken
        // before could be dangling.
        bundle = &metadata->bundles.back();
    }
    // Entering the version at once also means that is_published sees it for the rest of the run.
    bundle->versions.push_back(published);
    report->added.push_back(version.bundle + " " + version.content_version);
    return true;
}

// The repository's online keys are those its metadata names; a key that
// signs without being named is taken for a root key (one of the devices'
// key directory), the only kind that may change keys devices rely on.
bool is_online_key(const ar::repository_metadata &metadata, const std::string &key) {
    return contains(metadata.keys, key);
}

bool signed_by_root_key(const signing_options &options, const ar::repository_metadata &metadata,
                        const signer &key, const char *what, std::string *why) {
    // Being absent from the metadata's keys is the whole test. In a new repository no keys are
    // named yet, so any usable signing key passes, and whether devices hold it is not checked
    // here.
    if (!is_online_key(metadata, key.key)) return true;
    return fail(why, std::string(what) + " is signed by a root key: " + options.key_file +
                         " is an online key (named in the metadata's keys)");
}

// Lists `gone` as revoked and drops it from the keys.
void list_as_revoked(ar::repository_metadata *metadata, const std::string &gone) {
    // Erase and remove take out every copy of the key, and the test below keeps it from being
    // listed twice, so revoking a key again leaves both lists unchanged.
    metadata->keys.erase(std::remove(metadata->keys.begin(), metadata->keys.end(), gone),
                         metadata->keys.end());
    if (!contains(metadata->revoked, gone)) metadata->revoked.push_back(gone);
}

// What rotate and revoke start from: the signing key, the repository's
// metadata and the key named on the command line.
bool load_key_change(const signing_options &options, const std::string &public_key_file,
                     signer *key, repository_lock *lock, ar::repository_metadata *metadata,
                     std::string *named_key, std::string *why) {
    // The chain stops at the first failure. The signing key comes first, as load_repository
    // compares it with the revoked keys, and an unusable one is refused before the repository is
    // created or locked.
    return load_signer(options.key_file, key, why) &&
           load_repository(options, *key, lock, metadata, why) &&
           load_public_key(public_key_file, named_key, why);
}

}  // namespace

bool make_key_pair(const std::string &prefix, std::string *why) {
    std::string private_pem, public_pem;
    if (!ar::generate_key_pair(&private_pem, &public_pem))
        return fail(why, "key generation failed");
    // The private half is readable and writable by its owner alone, the public half readable by
    // everyone.
    if (!create_new_file(prefix + ".key", private_pem, 0600, why)) return false;
    return create_new_file(prefix + ".pub", public_pem, 0644, why);
}

bool publish(const signing_options &options, const std::string &source_dir, publish_report *report,
             std::string *why) {
    signer key;
    repository_lock lock;
    ar::repository_metadata metadata;
    std::vector<source_version> versions;
    if (!load_signer(options.key_file, &key, why) ||
        !load_repository(options, key, &lock, &metadata, why) ||
        !list_source_versions(source_dir, &versions, why))
        return false;
    // Checked before any object is stored or a version entered in the metadata.
    if (options.format < ar::FORMAT_FILE_LIST || options.format > ar::NEWEST_FORMAT)
        return fail(why, "format " + std::to_string(options.format) + " is not 1, 2 or 3");
    // Metadata of a format names lists of that format and the earlier ones,
    // so a repository never goes back.
    metadata.format = std::max(metadata.format, options.format);
    repository_writes writes(options.out_dir);
    for (const source_version &version : versions) {
        // Without any new version the loop stores nothing, yet the metadata is still signed below,
        // which gives it a new version and expiry.
        if (is_published(metadata, version)) {
            report->kept.push_back(version.bundle + " " + version.content_version);
            continue;
        }
        // One failing version ends the run before write_metadata, so versions handled earlier in
        // the same run are not served either.
        if (!publish_version(options, version, writes, &metadata, report, why)) return false;
    }
    if (!write_metadata(options, key, &metadata, writes, why)) return false;
    report->metadata_version = metadata.version;
    return true;
}

bool rotate(const signing_options &options, const std::string &public_key_file,
            uint64_t *metadata_version, std::string *why) {
    signer key;
    repository_lock lock;
    ar::repository_metadata metadata;
    std::string new_key;
    if (!load_key_change(options, public_key_file, &key, &lock, &metadata, &new_key, why) ||
        !signed_by_root_key(options, metadata, key, "naming a key", why))
        return false;
    // A revoked key stays revoked: naming it again is refused, whoever signs.
    if (contains(metadata.revoked, new_key))
        return fail(why, "the key in " + public_key_file + " is revoked");
    // The new key joins those already named and replaces none; the old one goes when it is
    // revoked. A key that is already named still leads to a new signed version.
    if (!contains(metadata.keys, new_key)) metadata.keys.push_back(new_key);
    if (!write_metadata(options, key, &metadata, why)) return false;
    *metadata_version = metadata.version;
    return true;
}

bool revoke(const signing_options &options, const std::string &public_key_file,
            uint64_t *metadata_version, std::string *why) {
    signer key;
    repository_lock lock;
    ar::repository_metadata metadata;
    std::string old_key;
    if (!load_key_change(options, public_key_file, &key, &lock, &metadata, &old_key, why)) return false;
    // Compared by the key itself, not by file name, so the public half of the signing key is
    // recognized under any path.
    if (old_key == key.key) return fail(why, "a key cannot revoke itself; sign with another key");
    // Devices ignore an online key's revocation of a root key.
    if (!is_online_key(metadata, old_key) && !contains(metadata.revoked, old_key) &&
        !signed_by_root_key(options, metadata, key, "revoking a key the metadata does not name",
                            why))
        return false;
    // This follows the checks above because it changes the key list that they consult.
    list_as_revoked(&metadata, old_key);
    if (!write_metadata(options, key, &metadata, why)) return false;
    *metadata_version = metadata.version;
    return true;
}

bool recover(const signing_options &options, const std::string &leaked_key_file,
             const std::string &new_key_file, uint64_t *metadata_version, std::string *why) {
    signer key;
    repository_lock lock;
    ar::repository_metadata metadata;
    std::string leaked, new_key;
    // The new key is optional. Without it `new_key` stays empty, and the recovery only revokes.
    if (!load_key_change(options, leaked_key_file, &key, &lock, &metadata, &leaked, why) ||
        !signed_by_root_key(options, metadata, key, "a recovery", why) ||
        (!new_key_file.empty() && !load_public_key(new_key_file, &new_key, why)))
        return false;
    if (leaked == key.key) return fail(why, "a key cannot revoke itself; sign with another key");
    // The leaked key is not in the revoked list yet, so it is compared separately; otherwise one
    // metadata version could both revoke a key and name it.
    if (!new_key.empty() && (new_key == leaked || contains(metadata.revoked, new_key)))
        return fail(why, "the key in " + new_key_file + " is revoked");
    // The signer has just been found to be no online key, and naming it here would make it one,
    // after which signed_by_root_key would refuse it for later key changes.
    if (new_key == key.key) return fail(why, "the key in " + new_key_file + " is the signing key");
    list_as_revoked(&metadata, leaked);
    if (!new_key.empty() && !contains(metadata.keys, new_key)) metadata.keys.push_back(new_key);
    // Both edits go out in a single signed version, so no version is served in which the leaked
    // key is gone and its replacement not yet named.
    if (!write_metadata(options, key, &metadata, why)) return false;
    *metadata_version = metadata.version;
    return true;
}

}  // namespace ab_publish
