// Fuzz target: the field readers, the field writers and the six builders,
// each result and every byte compared with the independent model of the
// message catalogue in reference_protocol.h. The first script byte picks
// the mode: reading arbitrary bytes, writing fields onto a partly filled
// buffer, or building one message.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "asset_bundle/asset_bundle_intern.h"
#include "finding.h"
#include "fuzz_script.h"
#include "message_protocol.h"
#include "reference_protocol.h"

namespace {

namespace ref = reference_protocol;
namespace protocol = asset_bundle_protocol;
namespace intern = asset_bundle_intern;

// Compares the full capacity rather than the used length, so a stray write beyond the reported end
// is caught too. The image must therefore hold CMDBUF_CAPACITY bytes.
void require_payload(const cmdbuf &buf, const ref::bytes &image, const char *during) {
    FUZZ_REQUIRE(std::memcmp(buf.payload, image.data(), CMDBUF_CAPACITY) == 0,
                 std::string(during) + ": payload differs from the catalogue");
}

// Reading: arbitrary bytes loaded, then reads of every kind at chosen positions.
void read_fields(fuzz_script::reader &in) {
    ref::bytes raw = in.bytes(1100);
    uint8_t filler = in.byte();
    cmdbuf buf;
    // The filler also covers length and read_pos, so a load that failed to set either one would
    // show for most filler values.
    std::memset(&buf, filler, sizeof buf);
    int loaded = protocol::cmdbuf_load(&buf, raw.data(), raw.size());
    if (raw.size() > CMDBUF_CAPACITY) {
        FUZZ_REQUIRE(loaded == -1, "load of too many bytes");
        return;
    }
    FUZZ_REQUIRE(loaded == 0 && buf.length == raw.size() && buf.read_pos == 0 &&
                     std::equal(raw.begin(), raw.end(), buf.payload),
                 "load");
    // The model walks the same bytes with its own position, and each step below makes the same
    // read on both sides. The two positions must agree before every read.
    ref::reader model{raw};
    // Destination sizes for get_string: 0 has no room even for the NUL, 1 has room for the NUL
    // alone, and the others lead to cut or whole texts.
    const size_t sizes[] = {0, 1, 2, 3, 16, 512, 4096};
    while (!in.done()) {
        uint32_t old_pos = buf.read_pos;
        int got = 0, want = 0;
        switch (in.byte() % 6) {
            case 0: {
                // The sequence number is optional for the library's reader, so half of the reads
                // pass null for it; the model reads it in both cases and it is then left out of
                // the comparison.
                bool with_seq = (in.byte() & 1) != 0;
                uint32_t type = 0, seq = 0, model_type = 0, model_seq = 0;
                got = protocol::cmdbuf_get_head(&buf, &type, with_seq ? &seq : nullptr);
                want = model.get_head(&model_type, &model_seq);
                FUZZ_REQUIRE(got == want, "get_head result");
                if (got == 0)
                    FUZZ_REQUIRE(type == model_type && (!with_seq || seq == model_seq),
                                 "get_head values");
                break;
            }
            case 1: {
                size_t size = sizes[in.byte() % (sizeof sizes / sizeof sizes[0])];
                // Sixteen guard bytes follow the size the library is told about, and the pattern
                // in all of them shows any byte written where none belongs.
                std::vector<char> dest(size + 16, '\x5a');
                std::string text;
                got = protocol::cmdbuf_get_string(&buf, dest.data(), size);
                want = model.get_string(size, &text);
                FUZZ_REQUIRE(got == want, "get_string result " + std::to_string(got) +
                                              ", expected " + std::to_string(want));
                if (got == 0) {
                    // The count is the two bytes after the tag, high byte first: 0x01 0x2c is 300.
                    // With a size of 16, copied is then 15, the NUL sits at index 15, and
                    // everything from 16 on must be untouched.
                    size_t count = (size_t{raw[old_pos + 1]} << 8) | raw[old_pos + 2];
                    size_t copied = count < size - 1 ? count : size - 1;
                    FUZZ_REQUIRE(std::strlen(dest.data()) == text.size() &&
                                     std::memcmp(dest.data(), text.data(), text.size()) == 0,
                                 "get_string text");
                    // Starts after the copied count rather than after strlen, because a NUL inside
                    // the field makes the visible text shorter than what was copied.
                    for (size_t i = copied + 1; i < dest.size(); ++i)
                        FUZZ_REQUIRE(dest[i] == '\x5a', "get_string wrote past the text's NUL");
                } else if (got != -3) {
                    // Result -3 is exempt, as the position may have moved by then; any other
                    // failure must leave it where it was.
                    FUZZ_REQUIRE(buf.read_pos == old_pos, "get_string consumed on failure");
                }
                break;
            }
            case 2: {
                bool value = false, model_value = false;
                got = protocol::cmdbuf_get_bool(&buf, &value);
                want = model.get_bool(&model_value);
                // The value counts only after a success; on failure just the result codes have to
                // agree.
                FUZZ_REQUIRE(got == want && (got != 0 || value == model_value), "get_bool");
                break;
            }
            case 3:
            // Both fields go through one model method and differ only in the tag it looks for, so
            // reading one kind where the other is stored must fail on both sides.
            case 4: {
                bool is_enum = (in.byte() & 1) != 0;
                uint32_t value = 0, model_value = 0;
                got = is_enum ? protocol::cmdbuf_get_enum(&buf, &value)
                              : protocol::cmdbuf_get_uint32(&buf, &value);
                want = model.get_tagged_u32(
                    is_enum ? protocol::CMD_TAG_ENUM : protocol::CMD_TAG_UINT32, &model_value);
                FUZZ_REQUIRE(got == want && (got != 0 || value == model_value),
                             "get_enum/get_uint32");
                break;
            }
            default: {
                // The modulus includes the end itself: with a length of 10 the position is 0 to
                // 10, and at 10 a read finds nothing left.
                uint32_t pos = in.u16() % (buf.length + 1);
                buf.read_pos = pos;
                model.pos = pos;
                // No read took place, so the position checks below the switch are skipped.
                continue;
            }
        }
        if (got == 0) {
            FUZZ_REQUIRE(buf.read_pos == model.pos, "read position after a read");
        } else {
            // After a failure the read position carries no meaning; go on from before it.
            buf.read_pos = old_pos;
            model.pos = old_pos;
        }
        // Checked after failures as well as successes, because the length bounds every later read.
        FUZZ_REQUIRE(buf.length == raw.size(), "a reader changed the length");
    }
}

// Writing: fields appended to a buffer that already holds `start` bytes.
void write_fields(fuzz_script::reader &in) {
    // The range includes a completely full buffer, where even the smallest field has to be
    // refused.
    size_t start = in.u16() % (CMDBUF_CAPACITY + 1);
    uint8_t filler = in.byte();
    cmdbuf buf;
    std::memset(&buf, filler, sizeof buf);
    buf.length = static_cast<uint32_t>(start);
    buf.read_pos = 0;
    ref::bytes image(CMDBUF_CAPACITY, filler);  // what the whole payload must hold
    // The model's length moves only when a write is expected to succeed, so a refused field must
    // leave buf.length as it was.
    size_t length = start;
    while (!in.done()) {
        ref::bytes field;
        int got;
        uint8_t kind = in.byte() % 5;
        // Unlike the other writers, the header starts the message afresh: its bytes go to the
        // front of the payload and the length becomes the header's own, whatever the buffer held.
        // Bytes behind it keep their former content in the image.
        if (kind == 4) {
            uint32_t seq = in.u32();
            int type = static_cast<int>(in.u32());
            std::string name = in.text(1100);
            got = protocol::gen_msg_header(&buf, seq, type, name.c_str());
            ref::bytes head = ref::head(static_cast<uint32_t>(type), seq, name);
            bool fits = head.size() <= CMDBUF_CAPACITY;
            // The type and the sequence number, five bytes each, make up these ten.
            if (!fits) head.resize(10);  // the name is refused, the fields before it stay
            std::copy(head.begin(), head.end(), image.begin());
            length = head.size();
            FUZZ_REQUIRE(got == (fits ? 0 : -1), "gen_msg_header result");
            FUZZ_REQUIRE(buf.read_pos == 0, "gen_msg_header read position");
        } else {
            if (kind == 0) {
                uint32_t value = in.u32();
                got = protocol::cmdbuf_put_enum(&buf, value);
                ref::put_enum(field, value);
            } else if (kind == 1) {
                uint32_t value = in.u32();
                got = protocol::cmdbuf_put_uint32(&buf, value);
                ref::put_uint32(field, value);
            } else if (kind == 2) {
                bool value = (in.byte() & 1) != 0;
                got = protocol::cmdbuf_put_bool(&buf, value);
                ref::put_bool(field, value);
            } else {
                std::string text = in.text(1100);
                got = protocol::cmdbuf_put_string(&buf, text.c_str());
                ref::put_string(field, text);
            }
            // A field goes in whole or not at all. With 4 bytes free, a 5-byte field must give -1,
            // and since the image is then left unchanged, a partly written field fails the payload
            // comparison.
            bool fits = length + field.size() <= CMDBUF_CAPACITY;
            FUZZ_REQUIRE(got == (fits ? 0 : -1),
                         "writer result with " + std::to_string(CMDBUF_CAPACITY - length) +
                             " bytes free for " + std::to_string(field.size()));
            if (fits) {
                std::copy(field.begin(), field.end(), image.begin() + static_cast<long>(length));
                length += field.size();
            }
        }
        // Runs after refused writes too, so damage is reported at the write that caused it and not
        // at a later one.
        FUZZ_REQUIRE(buf.length == length, "length after a write");
        require_payload(buf, image, "write");
    }
}

// Building: one of the six messages with arbitrary values.
void build_message(fuzz_script::reader &in) {
    // All values are read up front whichever message is chosen, so the same script bytes mean the
    // same thing for each of the six.
    uint8_t which = in.byte() % 6;
    uint32_t seq = in.u32();
    std::string name = in.text(1100);
    std::string first = in.text(1100);
    std::string second = in.text(1100);
    std::string version = in.text(1100);
    uint32_t number = in.u32();
    uint32_t opaque = in.u32();
    bool flag = (in.byte() & 1) != 0;
    cmdbuf buf;
    // The builder gets a buffer with arbitrary length and position, so it has to start the message
    // itself rather than rely on a cleared one.
    std::memset(&buf, in.byte(), sizeof buf);
    int got;
    ref::bytes want;
    // Each case pairs a builder with the reference fields in their order on the wire: the common
    // head first, then the message's own fields. Changing the order on one side only makes the
    // bytes differ.
    switch (which) {
        case 0:
            got = intern::gen_msg_check_and_download(&buf, seq);
            // This message concerns no bundle, so its head carries an empty name and the name from
            // the script goes unused.
            want = ref::head(protocol::MSG_CHECK_AND_DOWNLOAD, seq, "");
            break;
        case 1:
            got = intern::gen_msg_register(&buf, seq, name, version, number, opaque);
            want = ref::head(protocol::MSG_REGISTER, seq, name);
            ref::put_string(want, version);
            ref::put_uint32(want, number);
            ref::put_uint32(want, opaque);
            break;
        case 2:
            got = intern::gen_msg_unregister(&buf, seq, name);
            want = ref::head(protocol::MSG_UNREGISTER, seq, name);
            break;
        case 3:
            got = intern::gen_msg_new_content(&buf, seq, name, first, second, flag, version);
            want = ref::head(protocol::MSG_NEW_CONTENT, seq, name);
            ref::put_string(want, first);
            ref::put_string(want, second);
            ref::put_bool(want, flag);
            ref::put_string(want, version);
            break;
        case 4:
            got = intern::gen_msg_activation_complete(&buf, seq, name, version, number);
            want = ref::head(protocol::MSG_ACTIVATION_COMPLETE, seq, name);
            ref::put_string(want, version);
            // The same script number is written as an enum here but as a plain uint32 in the
            // register message; the tags differ even when the value is equal.
            ref::put_enum(want, number);
            break;
        default:
            got = intern::gen_msg_unregistered(&buf, seq, name);
            want = ref::head(protocol::MSG_UNREGISTERED, seq, name);
    }
    // For a message that is too long only the result is checked; what the builder left in the
    // buffer is not looked at.
    if (want.size() > CMDBUF_CAPACITY) {
        FUZZ_REQUIRE(got == -1, "builder accepted a message that does not fit");
        return;
    }
    FUZZ_REQUIRE(got == 0, "builder refused a message that fits");
    FUZZ_REQUIRE(
        buf.length == want.size() && std::memcmp(buf.payload, want.data(), want.size()) == 0,
        "builder bytes differ from the catalogue");
    // What was built reads back with the library's own readers.
    uint32_t type = 0, read_seq = 0;
    // A string field spends bytes on its tag and count, so any name that fits in a message fits
    // here together with its NUL.
    char text[CMDBUF_CAPACITY];
    // The order matters: the name can be read only once the head has moved the position past it.
    // This also requires the builder to have reset read_pos, which the filler had set to an
    // arbitrary value.
    FUZZ_REQUIRE(protocol::cmdbuf_get_head(&buf, &type, &read_seq) == 0 && read_seq == seq &&
                     protocol::cmdbuf_get_string(&buf, text, sizeof text) == 0 &&
                     (which == 0 ? std::string() : ref::c_text(name)) == text,
                 "built message does not read back");
}

}  // namespace

// Each mode works on a buffer and a model of its own, so nothing carries over from one input to
// the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_script::reader in(data, size);
    switch (in.byte() % 3) {
        case 0: read_fields(in); break;
        case 1: write_fields(in); break;
        default: build_message(in); break;
    }
    return 0;
}
