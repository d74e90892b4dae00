// Writes the seed corpora of the fuzz targets into DIR/TARGET: scripts
// around real messages (made with the library's exported builders), real
// manifests and layouts, state files and the publisher's repository files.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "asset_bundle/asset_bundle_intern.h"
#include "chunk_list.h"
#include "digest.h"
#include "file_list.h"
#include "fuzz_script.h"
#include "list_pages.h"
#include "metadata.h"
#include "signatures.h"
#include "status/status_protocol.h"
#include "trust.h"
#include "receive_script.h"

namespace {

using fuzz_script::writer;
using namespace receive_script;
namespace intern = asset_bundle_intern;

// Copies the first `length` bytes of the payload into a vector of its own, so one cmdbuf can be
// handed to the next builder without changing a message already taken from it.
std::vector<uint8_t> bytes_of(const cmdbuf &buf) {
    return std::vector<uint8_t>(buf.payload, buf.payload + buf.length);
}

// Both paths are derived from the name: the first ends in the version, the second in "active". For
// maps and 2.0 they are /var/asset_bundle/maps/versions/2.0 and /var/asset_bundle/maps/active.
// Callers that feed the result to raw() add the callback's part of the script themselves when one
// is to follow.
std::vector<uint8_t> new_content(const std::string &name, const std::string &version) {
    cmdbuf buf{};
    intern::gen_msg_new_content(&buf, 41, name,
                                "/var/asset_bundle/" + name + "/versions/" + version,
                                "/var/asset_bundle/" + name + "/active", true, version);
    return bytes_of(buf);
}

std::vector<uint8_t> unregistered(const std::string &name) {
    cmdbuf buf{};
    intern::gen_msg_unregistered(&buf, 42, name);
    return bytes_of(buf);
}

std::vector<uint8_t> check_message() {
    cmdbuf buf{};
    intern::gen_msg_check_and_download(&buf, 43);
    return bytes_of(buf);
}

// Scripts name a bundle by its position in names(), in one byte. A name that is not in the table
// gives 0, the same as the first entry, so a seed using a new name needs that name in the table or
// it silently speaks of another bundle.
uint8_t name_index(const std::string &name) {
    for (size_t i = 0; i < names().size(); ++i)
        if (names()[i] == name) return static_cast<uint8_t>(i);
    return 0;
}

// Turns an answer's value into its position in callback_answers(), as the script stores positions
// and not values. A value the table lacks becomes position 0.
uint8_t answer_index(uint32_t answer) {
    for (size_t i = 0; i < callback_answers().size(); ++i)
        if (callback_answers()[i] == answer) return static_cast<uint8_t>(i);
    return 0;
}

// Operations run inside a callback are numbered by their place in nested_ops(), not by their OP_
// value, so the two kinds of operation byte must not be mixed. An operation the table lacks
// becomes 0.
uint8_t nested_index(op operation) {
    for (size_t i = 0; i < nested_ops().size(); ++i)
        if (nested_ops()[i] == operation) return static_cast<uint8_t>(i);
    return 0;
}

// The writer puts no tags between fields, so the order of these calls is the format: a field
// added, dropped or moved here shifts the meaning of every byte after it. The name's index goes in
// twice, near the front and as the last byte.
writer &register_op(writer &w, const std::string &name, const std::string &version, uint32_t type) {
    return w.byte(OP_REGISTER)
        .byte(name_index(name))
        .byte(0)
        .text(version)
        .u32(type)
        .u32(7)
        .byte(name_index(name));
}

// The message is preceded by its length in two bytes, high byte first, so it must not exceed 65535
// bytes. If the message leads to a callback, the callback's part has to come directly after it.
writer &raw(writer &w, const std::vector<uint8_t> &message) {
    return w.byte(OP_RAW).bytes(message);
}

// A callback's part of the script: no nested operation, then its answer.
writer &answer(writer &w, uint32_t activation) { return w.byte(0).byte(answer_index(activation)); }

// mkdir creates just the last directory of the path, so the parent must exist already. From a
// target's second seed on it finds the directory there, which is why its result is not looked at.
// A file of the same name is replaced; the binary mode keeps the bytes as they are.
void save(const std::string &dir, const std::string &name, const std::vector<uint8_t> &data) {
    mkdir(dir.c_str(), 0755);
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

// Each block builds one independent script with a fresh writer and saves it under the name of what
// it exercises. Operations and messages are laid down in the order they are to run, and a
// callback's bytes stand right behind the message that causes it.
void receive_seeds(const std::string &dir) {
    {
        writer w;
        register_op(w, "maps", "1.0", 3);
        register_op(w, "maps2", "", 1);
        raw(w, new_content("maps", "2.0"));
        answer(w, 1);
        raw(w, new_content("maps2", "5"));
        answer(w, 0);
        save(dir, "activate", w.data);
    }
    {
        writer w;
        register_op(w, "maps", "1.0", 3);
        register_op(w, "maps2", "1.0", 3);
        raw(w, new_content("maps", "2.0"));
        // The callback's part is written out here because answer() can only say that there are no
        // nested operations. The count must equal the number of operations that follow, before the
        // answer.
        w.byte(2);  // two nested operations
        w.byte(nested_index(OP_UNREGISTER)).byte(name_index("maps2"));
        // The same fields in the same order as register_op() writes, but the first byte is an
        // index into nested_ops() and the last is a fixed 3 instead of the name's index.
        w.byte(nested_index(OP_REGISTER))
            .byte(name_index("a b"))
            .byte(0)
            .text("9")
            .u32(1)
            .u32(0)
            .byte(3);
        w.byte(answer_index(ASSET_BUNDLE_DEFERRED));
        // The callback above was answered with "deferred", so the outcome is reported later, for
        // the same bundle and the same version 2.0 that the message carried.
        w.byte(OP_REPORT).byte(0).byte(name_index("maps")).text("2.0").u32(1);
        raw(w, unregistered("maps2"));
        save(dir, "reenter-and-defer", w.data);
    }
    {
        writer w;
        // This setting stands before both registrations and the check and is put back to 0 before
        // the retry operations; moving either line changes which calls it covers.
        w.byte(OP_SEND_RESULT).byte(2);
        register_op(w, "maps", "1.0", 3);
        register_op(w, std::string(511, 'n'), "1.0", 3);
        w.byte(OP_CHECK);
        w.byte(OP_SEND_RESULT).byte(0);
        w.byte(OP_RETRY_REGISTRATIONS).byte(OP_RETRY_CHECK);
        w.byte(OP_UNREGISTER).byte(name_index("maps"));
        raw(w, unregistered("maps"));
        // Only maps was unregistered by an operation of the script; for the name of 511 characters
        // this message arrives unasked. The last retry then runs after both names have had their
        // message.
        raw(w, unregistered(std::string(511, 'n')));
        w.byte(OP_RETRY_REGISTRATIONS);
        save(dir, "retries", w.data);
    }
    {
        writer w;
        register_op(w, "maps", "1.0", 3);
        w.byte(OP_BUFFERS).byte(1);
        w.byte(OP_CHECK);
        register_op(w, "maps2", "1", 1);
        // No callback part is written behind this message, unlike in the first script: the next
        // byte is already the next operation. The script thus relies on no callback reading from
        // it here.
        raw(w, new_content("maps", "2"));
        w.byte(OP_BUFFERS).byte(0);
        w.byte(OP_RETRY_CHECK).byte(OP_RETRY_REGISTRATIONS);
        raw(w, new_content("unknown", "2"));
        raw(w, unregistered("unknown"));
        raw(w, check_message());
        w.byte(OP_NULL_ARGUMENTS).byte(0);
        save(dir, "no-buffers", w.data);
    }
    {
        writer w;
        register_op(w, "maps", "1", 1);
        // The message is described by its fields instead of being taken from a builder, and a
        // mutation follows it: a kind, a two-byte number and one byte. The callback's part comes
        // after the mutation.
        w.byte(OP_NEW_CONTENT).byte(name_index("maps")).text("/p").text("/q").byte(1).text("2");
        w.byte(MUTATE_SET).u16(9).byte(0);  // the sequence number 0: read normally
        answer(w, 2);
        w.byte(OP_UNREGISTERED).byte(name_index("maps")).byte(MUTATE_APPEND).u16(0).byte(0);
        save(dir, "structured", w.data);
    }
}

// Makes three families of seeds, told apart by their first byte: 0 for reading a finished message,
// 2 for building one and 1 for a run of writes.
void protocol_seeds(const std::string &dir) {
    std::vector<std::vector<uint8_t>> messages;
    // One buffer serves several builders in turn, so each message is copied out before the next
    // call overwrites it.
    cmdbuf buf{};
    intern::gen_msg_check_and_download(&buf, 1);
    messages.push_back(bytes_of(buf));
    intern::gen_msg_register(&buf, 258, "ab", "7", 3, 0);
    messages.push_back(bytes_of(buf));
    intern::gen_msg_unregister(&buf, 3, "maps");
    messages.push_back(bytes_of(buf));
    messages.push_back(new_content("maps", "2.0"));
    intern::gen_msg_activation_complete(&buf, 5, "ab", "7", 1);
    messages.push_back(bytes_of(buf));
    messages.push_back(unregistered("maps"));
    int n = 0;
    for (const auto &message : messages) {
        writer w;
        // Mode 0: read the head, the name, and fields of each kind.
        w.byte(0).bytes(message).byte(0xa5);
        // These 13 bytes are the same behind every message, so the seeds read-1 to read-6 differ
        // only in the message they carry and its length.
        w.byte(0)
            .byte(1)
            .byte(1)
            .byte(5)
            .byte(1)
            .byte(5)
            .byte(2)
            .byte(1)
            .byte(5)
            .byte(3)
            .byte(0)
            .byte(4)
            .byte(1);
        save(dir, "read-" + std::to_string(++n), w.data);
    }
    // One set of arguments is used for all six values of `which`, so the seeds build-0 to build-5
    // differ in that byte alone. The writer stores numbers high byte first: 258 becomes 00 00 01
    // 02.
    for (uint8_t which = 0; which < 6; ++which) {
        writer w;
        w.byte(2)
            .byte(which)
            .u32(258)
            .text("ab")
            .text("/p")
            .text("/q")
            .text("7")
            .u32(3)
            .u32(0)
            .byte(1)
            .byte(0xee);
        save(dir, "build-" + std::to_string(which), w.data);
    }
    writer w;
    // Here the fields form a sequence of writes of different kinds, and the number of bytes after
    // a kind depends on it: kind 1 is followed by a number of four bytes, kind 3 by a text with
    // its length.
    w.byte(1).u16(1000).byte(0x11).byte(0).u32(1).byte(1).u32(2).byte(2).byte(1).byte(3).text(
        "abc");
    w.byte(4).u32(9).u32(2).text("maps").byte(3).text(std::string(1000, 'x'));
    save(dir, "write", w.data);
}

// Each seed describes two places, internal and var, in the same three fields, then adds a fixed
// series of calls. The contents range from a plain manifest to lines a parser can easily misread.
void manifest_seeds(const std::string &dir) {
    const std::string manifest = "type_id: maps\ncontent_version: 1.2.3\ntype_version: 3\n";
    // One row of the table: for each place a byte for `active`, a byte for the manifest and the
    // manifest's text. Among the edge cases are -4294967293, which is 3 when reduced to 32 bits, a
    // line whose only colon stands behind a "#", and a key that starts after 250 spaces.
    struct layout {
        const char *name;
        uint8_t internal_active, internal_manifest;
        std::string internal_content;
        uint8_t var_active, var_manifest;
        std::string var_content;
    } layouts[] = {
        {"internal", 1, 1, manifest, 0, 0, ""},
        {"var", 0, 1, "content_version: 0\n", 1, 1, manifest},
        {"both", 2, 1, "content_version 7 # x: 8\ntype_version:+3\n", 3, 3, ""},
        {"comments", 1, 1,
         "# c\ncontent_version:\ncontent_version: 2#x\ntype_version: -4294967293\n", 4, 2, ""},
        {"long-line", 1, 1, std::string(250, ' ') + "content_version: 9\ncontent_version: 1\n", 1,
         1, manifest},
    };
    for (const layout &l : layouts) {
        writer w;
        // The text is written even when it is empty or its manifest byte is 0; it then takes the
        // two bytes of a zero length. This keeps the later fields where the reader looks for them.
        w.byte(l.internal_active).byte(l.internal_manifest).text(l.internal_content);
        w.byte(l.var_active).byte(l.var_manifest).text(l.var_content);
        // The tail is the same for all rows, so a difference between two seeds comes from the
        // layout alone.
        w.byte(0).text("/x").byte(1).byte(0);
        w.byte(2).byte(0).byte(3).byte(1).byte(0).u32(3).byte(1);
        save(dir, l.name, w.data);
    }
}

// State files: records the target checks itself (first byte 1), and raw
// files of format 1, with a foreign header, and empty.
void state_file_seeds(const std::string &dir) {
    writer checked;
    checked.byte(1);
    // Fields are separated by spaces, and "=" marks a text, which may be empty. A space inside a
    // name is therefore written %20 and a percent sign %25, as in the records below. One more byte
    // follows each record.
    checked.text("+ 4242 123456 1000 3 7 =maps =1.0");
    checked.byte(0);
    checked.text("+ 4242 123456 1000 1 0 =sky%20map =").byte(0);
    checked.text("- 4242 123456 =maps").byte(0);
    // The upper edge of the format: both numbers are 4294967295, the largest of 32 bits, next to a
    // name of 200 characters. This is also the one record followed by a 1 instead of a 0.
    checked.text("+ 77 1 0 4294967295 4294967295 =" + std::string(200, 'n') + " =2%25").byte(1);
    save(dir, "checked", checked.data);
    const std::string v1 =
        "asset_bundle_api_server registrations 1\n4242 123456 1000 3 7 =maps =1.0\n";
    // Just the selecting byte 0 and nothing behind it, which stands for a state file of no bytes.
    save(dir, "empty", std::vector<uint8_t>(1, 0));
    // A raw file has no length in front: after the selecting byte its text runs to the end of the
    // input.
    std::vector<uint8_t> raw(1, 0);
    raw.insert(raw.end(), v1.begin(), v1.end());
    save(dir, "format-1", raw);
    const std::string foreign = "asset_bundle_api_server registrations 9\n";
    // assign() throws away the format 1 text and leaves the selecting byte alone; without it the
    // foreign header would land behind a valid file and not at its start.
    raw.assign(1, 0);
    raw.insert(raw.end(), foreign.begin(), foreign.end());
    save(dir, "foreign-header", raw);
}

// Scripts of the server's packet target: steps (packet 0, connect 1,
// disconnect 2, run the staging jobs 3, run the timers 4), each with the
// connection it is about, around real messages of the library's builders.
void server_packets_seeds(const std::string &dir) {
    // The values go into the scripts as they are, so the order of the names is part of the format.
    // A new step belongs at the end, or existing seeds change their meaning.
    enum : uint8_t { PACKET, CONNECT, DISCONNECT, RUN_JOBS, RUN_TIMERS };
    auto packet = [](writer &w, uint8_t conn, const std::vector<uint8_t> &message) -> writer & {
        return w.byte(PACKET).byte(conn).bytes(message);
    };
    // The sequence number is the caller's, while the numbers 1 and 7 are the same for every
    // registration. An empty version is passed on as it is.
    auto registration = [](const std::string &name, const std::string &version, uint32_t seq) {
        cmdbuf buf{};
        intern::gen_msg_register(&buf, seq, name, version, 1, 7);
        return bytes_of(buf);
    };
    auto activation = [](const std::string &name, const std::string &version, uint32_t answer) {
        cmdbuf buf{};
        intern::gen_msg_activation_complete(&buf, 9, name, version, answer);
        return bytes_of(buf);
    };
    cmdbuf unregister{};
    intern::gen_msg_unregister(&unregister, 5, "maps");
    writer full;
    // Three connections are opened before any packet, as the packets refer to them by number. maps
    // is registered on connections 0 and 2, sky on 1, so one bundle has two registrations.
    full.byte(CONNECT).byte(0).byte(CONNECT).byte(1).byte(CONNECT).byte(2);
    packet(full, 0, registration("maps", "1.0", 1));
    packet(full, 1, registration("sky", "", 2));
    packet(full, 2, registration("maps", "", 3));
    packet(full, 0, check_message());
    // Jobs wait until a step runs them, so this must stand between the check and the activations
    // to let the check's work happen first. The second run below picks up what the activations
    // started. The connection byte is written although the step is about no connection.
    full.byte(RUN_JOBS).byte(0);
    packet(full, 0, activation("maps", "2.0", 1));
    packet(full, 1, activation("sky", "7", 2));
    full.byte(RUN_JOBS).byte(0);
    packet(full, 0, bytes_of(unregister));
    full.byte(DISCONNECT).byte(2).byte(RUN_TIMERS).byte(0);
    save(dir, "register-check-activate", full.data);
    writer again;
    again.byte(CONNECT).byte(3);
    packet(again, 3, registration("maps", "1.0", 1));
    // Connection 3 goes and comes back without registering again. Both checks are then sent before
    // the jobs run, so the second arrives while work of the first may still be waiting.
    again.byte(DISCONNECT).byte(3).byte(CONNECT).byte(3);
    packet(again, 3, check_message());
    packet(again, 3, check_message());
    again.byte(RUN_JOBS).byte(0).byte(RUN_TIMERS).byte(0);
    save(dir, "reconnect-twice-checked", again.data);
}

// Trees of the source target: entries (directory 0, file 1, link 2, FIFO 3,
// manifest 4), each with its parent (the version 0, then the directories
// in the order made) and a mode; a link's first byte picks a fixed hostile
// target when even, the text that follows when odd.
void source_tree_seeds(const std::string &dir) {
    // As in the packet scripts, the order of the names fixes the bytes written. The fields after
    // parent and mode depend on the kind: a directory or FIFO has a name, a file a name and its
    // content.
    enum : uint8_t { DIRECTORY, FILE, LINK, FIFO, MANIFEST };
    writer good;
    // The byte after the mode is 0 here and no text follows; the bad manifest below has a 1 there
    // and brings its own text.
    good.byte(MANIFEST).byte(0).u16(0644).byte(0);
    // The first directory made, so it becomes parent 1: the two files below with parent 1 lie in
    // data, while the link with parent 0 lies at the top of the version.
    good.byte(DIRECTORY).byte(0).u16(0755).text("data");
    good.byte(FILE).byte(1).u16(0644).text("payload.txt").text("payload\n");
    // Mode 04755 has the set-user-ID bit on top of 0755, so the tree also holds a file with a
    // special permission bit.
    good.byte(FILE).byte(1).u16(04755).text("tool").text("#!/bin/sh\n");
    good.byte(LINK).byte(0).u16(0777).text("current").byte(1).text("data/payload.txt");
    save(dir, "version-with-a-link", good.data);
    // A copy of the whole good script, so the links that lead out are met among entries that are
    // in order. The same writer is then extended again for the third seed, which therefore holds
    // these links as well as the FIFO.
    writer hostile = good;
    // The even byte 2 picks a fixed target, yet a text is still written, here empty, because a
    // link has the same fields in both cases.
    hostile.byte(LINK).byte(1).u16(0777).text("secret").byte(2).text("");
    hostile.byte(LINK).byte(0).u16(0777).text("up").byte(1).text("../../other/1.0");
    save(dir, "links-out", hostile.data);
    hostile.byte(FIFO).byte(1).u16(0644).text("pipe");
    save(dir, "links-out-and-a-fifo", hostile.data);
    writer bad_manifest;
    // 99999999999 is above 4294967295 and does not fit 32 bits, while the line before it is well
    // formed.
    bad_manifest.byte(MANIFEST).byte(0).u16(0644).byte(1).text(
        "content_version: 1.0\ntype_version: 99999999999\n");
    save(dir, "bad-manifest", bad_manifest.data);
}

// A list in pages as repository_metadata_fuzz reads it: the flags (its
// pages as texts, or as their stored frames), the root's text with its
// pages named "@N" and sized "#N", and the pages.
writer paged_seed(const ab_repository::stored_list &stored, bool frames) {
    namespace repo = ab_repository;
    std::string root, why;
    // The root is stored encoded, so it is decoded to text first; the search for the page
    // references below works on that text.
    repo::decode_list_object(stored.root_stored, stored.root, 1 << 20, &root, &why);
    writer w;
    w.byte(frames ? 1 : 0);
    std::vector<std::string> pages;
    for (size_t i = 0; i < stored.pages.size(); ++i) {
        const repo::stored_page &page = stored.pages[i];
        std::string text;
        repo::decode_list_object(page.stored, {page.ref.sha256, page.ref.size},
                                 repo::MAX_PAGE_BYTES, &text, &why);
        // A page goes in either as stored or as decoded text, according to the flag written at the
        // front, and the same choice holds for all pages of a seed.
        pages.push_back(frames ? page.stored : text);
        std::string n = std::to_string(i + 1);
        std::string named = "\"sha256\":\"" + page.ref.sha256 + "\",\"size\":" +
                            std::to_string(page.ref.size);
        // The reference is looked up as one exact string, digest before size and no spaces, so
        // this depends on how the root's JSON is written; if it is not found, the root stays as it
        // is. For the first page the result is "sha256":"@1","size":#1. A literal digest would tie
        // the root to the exact bytes of its page, and a mutated page would no longer match it.
        size_t at = root.find(named);
        if (at != std::string::npos)
            root.replace(at, named.size(), "\"sha256\":\"@" + n + "\",\"size\":#" + n);
    }
    // The number of pages has one byte, so a list may have at most 255 of them. Each page then
    // carries its own length.
    w.text(root).byte(static_cast<uint8_t>(pages.size()));
    for (const std::string &page : pages) w.text(page);
    return w;
}

// Repository files as the publisher writes them (its writers, a real
// signature), each behind the byte that picks the reader.
void repository_seeds(const std::string &dir) {
    namespace repo = ab_repository;
    // Puts the kind, the head's fields and the file one after another. The file has no length, so
    // nothing can follow it; the paged seeds put everything into the head and pass an empty file.
    auto save_as = [&](const std::string &name, uint8_t kind, const writer &head,
                       const std::string &file) {
        std::vector<uint8_t> data(1, kind);
        data.insert(data.end(), head.data.begin(), head.data.end());
        data.insert(data.end(), file.begin(), file.end());
        save(dir, name, data);
    };
    repo::chunk_list chunks;
    // Must be the sum of the chunk sizes: 16384 + 3616 = 20000. The same number is the size of
    // tiles/a.bin and is given to the reader in the chunk-list seed.
    chunks.size = 20000;
    chunks.chunks = {{repo::sha256_hex(std::string(16384, 'a')), 16384, 120},
                     {repo::sha256_hex(std::string(3616, 'b')), 3616, 3616}};
    const std::string chunk_json = repo::chunk_list_to_json(chunks);
    repo::file_list list;
    list.format = repo::FORMAT_CHUNKED;
    list.bundle = "maps";
    list.content_version = "1.0";
    const std::string manifest = "asset_bundle.mf";
    list.entries = {{manifest, repo::entry_type::file, 40, 0644, repo::sha256_hex("m"), ""},
                    {"tiles", repo::entry_type::directory, 0, 0755, "", ""},
                    {"tiles/a.bin", repo::entry_type::file, 20000, 0755, repo::sha256_hex("a"), ""},
                    {"current", repo::entry_type::link, 0, 0777, "", "tiles/a.bin"}};
    list.chunk_lists[manifest] = {repo::sha256_hex(chunk_json), chunk_json.size()};
    list.chunk_lists["tiles/a.bin"] = {repo::sha256_hex(chunk_json), chunk_json.size()};
    // The files are made from the bottom up, as each one names the next by digest and size: chunk
    // list, file list, metadata. A change to the list after this line would no longer match the
    // digest that the metadata takes from this text.
    const std::string list_json = repo::file_list_to_json(list);
    repo::repository_metadata metadata;
    metadata.format = repo::FORMAT_CHUNKED;
    metadata.version = 3;
    metadata.expires = 1900000000;
    std::string private_pem, public_pem, key_hex, signature_hex, why;
    repo::generate_key_pair(&private_pem, &public_pem);
    const std::string metadata_first = repo::metadata_to_json(metadata);
    // The metadata has to name its own key, and key_hex is obtained here by signing. This first
    // signature covers a text without the key and is replaced by the second one below.
    repo::sign_message(private_pem, metadata_first, &signature_hex, &key_hex, &why);
    metadata.keys = {key_hex};
    metadata.bundles = {{"maps", {{"1.0", 3, {repo::sha256_hex(list_json), list_json.size()}},
                                  {"1.1", 3, {repo::sha256_hex("x"), 1}}}},
                        {"sky", {{"2", 0, {repo::sha256_hex("y"), 2}}}}};
    // Serialized again once the keys and bundles are in. The signature, the digest in the trust
    // state and the saved file all use this one string, so they agree to the byte.
    const std::string metadata_json = repo::metadata_to_json(metadata);
    repo::sign_message(private_pem, metadata_json, &signature_hex, &key_hex, &why);
    repo::trust_state state;
    // Version 3 and this digest are those of the metadata above, so the state describes a device
    // that has already accepted exactly that file.
    state.signed_versions[key_hex] = {3, repo::sha256_hex(metadata_json)};
    state.learned[key_hex] = {repo::EARLIER_STATE_SIGNER};
    state.revoked[std::string(64, 'b')] = {key_hex};
    const writer none;
    save_as("metadata", 0, none, metadata_json);
    save_as("signatures", 1, none, repo::signatures_to_json({{key_hex, signature_hex}}));
    save_as("file-list", 2, writer().text("maps").text("1.0"), list_json);
    // The same entries in the format without chunk lists. This changes `list` itself, so it has to
    // wait until list_json has been made, and the paged list below starts from the changed one.
    list.format = repo::FORMAT_FILE_LIST;
    list.chunk_lists.clear();
    save_as("file-list-1", 2, writer().text("maps").text("1.0"), repo::file_list_to_json(list));
    save_as("chunk-list", 3, writer().u32(20000), chunk_json);
    save_as("trust-state", 4, none, repo::trust_state_to_json(state));
    // Format 3: a list of a dozen entries and a chunk list of twenty
    // chunks, each in a few pages.
    repo::file_list paged = list;
    paged.format = repo::FORMAT_PAGED;
    paged.chunk_lists.clear();
    // The manifest's single chunk is held in the list itself; its 40 bytes equal the size of the
    // manifest's entry.
    paged.inline_chunks[manifest] = {40, {{repo::sha256_hex("m"), 40, 30}}};
    for (int i = 0; i < 10; ++i) {
        std::string path = "tiles/t" + std::to_string(i);
        paged.entries.push_back({path, repo::entry_type::file, 0, 0644, repo::sha256_hex(""), ""});
    }
    // Entry 2 is tiles/a.bin, by its place in the list above. Its new size of 400000 must equal
    // the sum of the twenty chunks of 20000 bytes built below.
    paged.entries[2].size = 20 * 20000;
    repo::chunk_list long_chunks;
    for (int i = 0; i < 20; ++i) {
        long_chunks.chunks.push_back({repo::sha256_hex(std::to_string(i)), 20000, 9000});
        long_chunks.size += 20000;
    }
    const repo::stored_list chunk_pages = repo::chunk_list_to_pages(long_chunks);
    // The file list refers to the root of the paged chunk list, so the chunk pages have to be made
    // before the list is split into pages.
    paged.chunk_lists["tiles/a.bin"] = chunk_pages.root;
    const repo::stored_list list_pages = repo::file_list_to_pages(paged);
    const writer names = writer().text("maps").text("1.0");
    // Takes the head by value and extends the copy, which lets `names` serve for both forms of the
    // paged file list.
    auto with = [](writer head, const writer &tail) {
        head.data.insert(head.data.end(), tail.data.begin(), tail.data.end());
        return head;
    };
    save_as("paged-file-list", 5, with(names, paged_seed(list_pages, false)), "");
    save_as("paged-file-list-frames", 5, with(names, paged_seed(list_pages, true)), "");
    save_as("paged-chunk-list", 6, with(writer().u32(20 * 20000), paged_seed(chunk_pages, false)),
            "");
    // As devices in the field keep it from before the state named its signers.
    save_as("trust-state-earlier", 4, none,
            "{\"highest_version\": 3, \"highest_sha256\": \"" + repo::sha256_hex(metadata_json) +
                "\", \"learned_keys\": [\"" + key_hex + "\"], \"revoked_keys\": []}\n");
}

}  // namespace

// Writes two scripts: one follows a bundle from registration through a check to its unregistration
// with two clients listening, the other sends requests that are malformed or unusual.
void status_requests_seeds(const std::string &dir) {
    // These steps have their own numbering, which differs from that of the packet scripts: here 0
    // is a request. How many bytes follow depends on the step, and a work step's length varies
    // with its own kind.
    enum : uint8_t { REQUEST, CONNECT, DISCONNECT, REGISTER, UNREGISTER, WORK, TIMERS };
    auto request = [](writer &w, uint8_t client, const std::string &text) -> writer & {
        return w.byte(REQUEST).byte(client).bytes(std::vector<uint8_t>(text.begin(), text.end()));
    };
    ab_server::status_request follow_all{false, "", true};
    ab_server::status_request one{true, "maps", false};
    writer road;
    road.byte(CONNECT).byte(0).byte(CONNECT).byte(1);
    road.byte(REGISTER).byte(0).byte(REGISTER).byte(2);  // maps, sky
    request(road, 0, ab_server::status_request_text(follow_all));
    // Both clients ask before any work begins, so the changes that follow happen while they are
    // already listening.
    request(road, 1, ab_server::status_request_text(follow_all));
    road.byte(WORK).byte(0).byte(0);                            // a check of maps begins
    road.byte(WORK).byte(0).byte(2).byte(0).byte(3).u16(5000);  // its download
    road.byte(WORK).byte(0).byte(3).byte(1).u16(4000);
    road.byte(TIMERS).byte(0);
    road.byte(WORK).byte(0).byte(4).byte(2);  // verifying
    road.byte(WORK).byte(0).byte(1);          // the check ends
    road.byte(UNREGISTER).byte(0).byte(TIMERS).byte(0);
    // Client 1 has already asked to follow everything; this second request on the same connection
    // asks about maps alone, after maps was unregistered.
    request(road, 1, ab_server::status_request_text(one));
    save(dir, "follow-a-road", road.data);
    writer hostile;
    hostile.byte(CONNECT).byte(2);
    request(hostile, 2, "{\"bundle\":\"sky\"}");
    request(hostile, 2, "{\"follow\":1,\"x\":[[[]]]}");
    // The length 3 is needed: built from the literal alone, the string would end at the NUL and
    // hold only the byte 0xff.
    request(hostile, 2, std::string("\xff\0{", 3));
    hostile.byte(DISCONNECT).byte(2);
    save(dir, "denied-and-garbage", hostile.data);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    // DIR has to exist before the first seed is saved, since save() creates only the target's
    // directory inside it. A DIR that is already there is used as it is.
    mkdir(dir.c_str(), 0755);
    receive_seeds(dir + "/receive");
    protocol_seeds(dir + "/protocol");
    manifest_seeds(dir + "/manifest");
    state_file_seeds(dir + "/state_file");
    repository_seeds(dir + "/repository_metadata");
    server_packets_seeds(dir + "/server_packets");
    source_tree_seeds(dir + "/source_tree");
    status_requests_seeds(dir + "/status_requests");
    return 0;
}
