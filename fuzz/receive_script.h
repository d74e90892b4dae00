// The script language of the receive fuzz target, shared with the seed
// maker. Every operation is one byte (taken modulo OP_COUNT) and its
// arguments, read with fuzz_script::reader:
//
//   OP_REGISTER        byte name, byte flags (bit 0: null content version,
//                      bits 1-2: asset path), text version, u32 type version,
//                      u32 opaque value, byte context
//   OP_UNREGISTER      byte name
//   OP_REPORT          byte flags (bit 0: null name, bit 1: null version),
//                      byte name, text version, u32 activation
//   OP_CHECK           -
//   OP_NEW_CONTENT     byte name, text first path, text second path, byte flag,
//                      text version, mutation
//   OP_UNREGISTERED    byte name, mutation
//   OP_RAW             bytes message
//   OP_RETRY_REGISTRATIONS, OP_RETRY_CHECK: fire the retry timer if armed
//   OP_SEND_RESULT     byte (index into send_results)
//   OP_BUFFERS         byte (odd: every message buffer is refused)
//   OP_NULL_ARGUMENTS  byte (which call gets a null argument)
//
//   mutation: byte kind (0 none, 1 cut at, 2 set byte at, 3 append,
//             4 pad: append position % 1100 copies of value),
//             u16 position, byte value
//
// A new-content callback reads from the same script when it runs: a byte
// n (modulo 4), n nested operations (from register, unregister, report,
// check, send result, buffers and null arguments), then a byte that picks
// its answer from callback_answers.
#ifndef ASSET_BUNDLE_FUZZ_RECEIVE_SCRIPT_H
#define ASSET_BUNDLE_FUZZ_RECEIVE_SCRIPT_H

#include <cstdint>
#include <string>
#include <vector>

namespace receive_script {

enum op : uint8_t {
    OP_REGISTER,
    OP_UNREGISTER,
    OP_REPORT,
    OP_CHECK,
    OP_NEW_CONTENT,
    OP_UNREGISTERED,
    OP_RAW,
    OP_RETRY_REGISTRATIONS,
    OP_RETRY_CHECK,
    OP_SEND_RESULT,
    OP_BUFFERS,
    OP_NULL_ARGUMENTS,
    OP_COUNT
};

// The operations a callback may run inside the library.
inline const std::vector<op> &nested_ops() {
    static const std::vector<op> ops = {OP_REGISTER,    OP_UNREGISTER, OP_REPORT,        OP_CHECK,
                                        OP_SEND_RESULT, OP_BUFFERS,    OP_NULL_ARGUMENTS};
    return ops;
}

enum mutation : uint8_t {
    MUTATE_NONE,
    MUTATE_CUT,
    MUTATE_SET,
    MUTATE_APPEND,
    MUTATE_PAD,
    MUTATION_COUNT
};

// Bundle names: neighbours in key order, the empty name, the longest name a
// received message can carry, a longer one that reads as it when received,
// and one too long for any message.
inline const std::vector<std::string> &names() {
    static const std::vector<std::string> all = {"maps",
                                                 "maps2",
                                                 "",
                                                 "a b",
                                                 std::string(511, 'n'),
                                                 std::string(511, 'n') + std::string(89, 'x'),
                                                 std::string(1100, 'o'),
                                                 "\xff\xfe"};
    return all;
}

inline const std::vector<int> &send_results() {
    static const std::vector<int> all = {0, 1, -1, -7};
    return all;
}

// Answers: the four documented ones and a value the library passes on as is.
inline const std::vector<uint32_t> &callback_answers() {
    static const std::vector<uint32_t> all = {0, 1, 2, 3, 7};
    return all;
}

// Asset paths given to register: none, empty, outside every asset directory.
inline const std::vector<const char *> &asset_paths() {
    static const std::vector<const char *> all = {nullptr, "", "/tmp/elsewhere/maps", nullptr};
    return all;
}

}  // namespace receive_script

#endif
