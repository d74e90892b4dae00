// The byte scripts the fuzz targets run: a reader that takes numbers, texts
// and byte strings from the front of the input (zeros once it is used up),
// and the matching writer with which the seed corpus is made.
#ifndef ASSET_BUNDLE_FUZZ_FUZZ_SCRIPT_H
#define ASSET_BUNDLE_FUZZ_FUZZ_SCRIPT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz_script {

class reader {
public:
    reader(const uint8_t *data, size_t size) : at_(data), end_(data + size) {}
    bool done() const { return at_ == end_; }
    uint8_t byte() { return at_ == end_ ? 0 : *at_++; }
    uint16_t u16() { return static_cast<uint16_t>((byte() << 8) | byte()); }
    uint32_t u32() {
        uint32_t high = u16();
        return (high << 16) | u16();
    }
    // A two-byte length, cut to `max` and to what is left, then the bytes.
    std::vector<uint8_t> bytes(size_t max) {
        size_t n = u16();
        if (n > max) n = max;
        if (n > static_cast<size_t>(end_ - at_)) n = static_cast<size_t>(end_ - at_);
        std::vector<uint8_t> out(at_, at_ + n);
        at_ += n;
        return out;
    }
    // Everything not read yet.
    std::string rest() {
        std::string out(at_, end_);
        at_ = end_;
        return out;
    }
    std::string text(size_t max) {
        std::vector<uint8_t> raw = bytes(max);
        return std::string(raw.begin(), raw.end());
    }

private:
    const uint8_t *at_;
    const uint8_t *end_;
};

class writer {
public:
    writer &byte(uint8_t value) {
        data.push_back(value);
        return *this;
    }
    writer &u16(uint16_t value) {
        return byte(static_cast<uint8_t>(value >> 8)).byte(static_cast<uint8_t>(value));
    }
    writer &u32(uint32_t value) {
        return u16(static_cast<uint16_t>(value >> 16)).u16(static_cast<uint16_t>(value));
    }
    writer &bytes(const std::vector<uint8_t> &value) {
        u16(static_cast<uint16_t>(value.size()));
        data.insert(data.end(), value.begin(), value.end());
        return *this;
    }
    writer &text(const std::string &value) {
        return bytes(std::vector<uint8_t>(value.begin(), value.end()));
    }
    std::vector<uint8_t> data;
};

}  // namespace fuzz_script

#endif
