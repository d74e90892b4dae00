// delivery_workloads: the four versions of one bundle that the delivery
// benchmark (scripts/bench-delivery.sh) publishes and downloads, the same
// bytes for the same seed and scale:
//   1  the bundle: one big file (100 MB), four of 16.5 MB and 1,000 small
//      ones (34.7 MB in all, log-uniform from 2.3 KB to 147 KB); 200.7 MB,
//      half of the bytes random, half
//      text-like (files of 1 MiB and more alternate random and text in
//      stretches of 1 MiB, the small ones alternate file by file);
//   2  20 overwrites of 10 KiB scattered over the five large files;
//   3  1 KiB inserted into the big file, a file of 32 KiB added, a small
//      file removed;
//   4  the same content as 3 under a new version (only the manifest differs).
// Each version is DIR/N (N = 1..4) with its asset_bundle.mf; a file equal to
// the one of the version before is a hard link of it. --scale scales the
// file sizes and the number of small files (not the edits). Prints one line
// per version: "N FILES BYTES CHANGED_BYTES".
//   delivery_workloads --out DIR [--seed N] [--scale F]
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "command_line.h"

namespace {

constexpr uint64_t MB = 1000 * 1000;
constexpr uint64_t KiB = 1024, MiB = 1024 * 1024;

[[noreturn]] void die(const std::string &what) {
    fprintf(stderr, "delivery_workloads: %s\n", what.c_str());
    exit(1);
}

// A uniform draw in [0, n) from the generator's next word (no std
// distribution, whose results differ between standard libraries).
uint64_t below(std::mt19937_64 &random, uint64_t n) {
    return uint64_t((random() >> 11) * 0x1.0p-53 * double(n));
}

void append_random(std::mt19937_64 &random, uint64_t size, std::string *out) {
    size_t start = out->size();
    out->resize(start + size);
    for (uint64_t i = 0; i < size; i += 8) {
        uint64_t word = random();
        memcpy(&(*out)[start + i], &word, std::min<uint64_t>(8, size - i));
    }
}

// Words of a made-up language drawn by a Zipf law, in sentences and lines:
// bytes that compress about as prose does.
class text_source {
public:
    explicit text_source(uint64_t seed) : random_(seed) {
        const char letters[] = "etaoinshrdlcumwfgypbvkjxqz";
        double total = 0;
        for (int rank = 0; rank < 4096; ++rank) {
            std::string word;
            size_t length = 2 + below(random_, 4) + below(random_, 6);
            for (size_t i = 0; i < length; ++i) {
                // Frequent letters more often: the square of a uniform draw.
                uint64_t r = below(random_, 26);
                word += letters[r * r / 26];
            }
            words_.push_back(word);
            total += 1.0 / (rank + 1);
            cumulative_.push_back(total);
        }
    }

    void append(uint64_t size, std::string *out) {
        size_t start = out->size();
        while (out->size() - start < size) {
            double u = (random_() >> 11) * 0x1.0p-53 * cumulative_.back();
            size_t rank = size_t(std::upper_bound(cumulative_.begin(), cumulative_.end(), u) -
                                 cumulative_.begin());
            *out += words_[std::min(rank, words_.size() - 1)];
            uint64_t r = below(random_, 16);
            *out += r == 0 ? ".\n" : r == 1 ? ", " : " ";
        }
        out->resize(start + size);
    }

private:
    std::mt19937_64 random_;
    std::vector<std::string> words_;
    std::vector<double> cumulative_;
};

struct generator {
    std::mt19937_64 random;
    text_source text;

    explicit generator(uint64_t seed) : random(seed), text(seed ^ 0x7465787421ull) {}

    // A file of `size` bytes: stretches of 1 MiB, random and text in turn,
    // starting with random when `random_first`.
    std::string content(uint64_t size, bool random_first) {
        std::string bytes;
        bytes.reserve(size);
        bool random_now = random_first;
        while (bytes.size() < size) {
            uint64_t stretch = std::min<uint64_t>(MiB, size - bytes.size());
            if (random_now)
                append_random(random, stretch, &bytes);
            else
                text.append(stretch, &bytes);
            random_now = !random_now;
        }
        return bytes;
    }
};

using version = std::map<std::string, std::string>;  // path -> content

bool is_large(const std::string &path) { return path.compare(0, 5, "large") == 0; }

std::string manifest(int number) {
    return "content_version: " + std::to_string(number) + "\ntype_version: 1\ntype_id: bench\n";
}

version first_version(generator &g, double scale) {
    version v;
    v["asset_bundle.mf"] = manifest(1);
    v["large/big.bin"] = g.content(uint64_t(100 * MB * scale), true);
    for (int i = 0; i < 4; ++i)
        v["large/part" + std::to_string(i) + ".bin"] =
            g.content(uint64_t(16.5 * MB * scale), i % 2 == 1);
    // Small files: log-uniform weights from 1 to 64, scaled to the total.
    size_t count = std::max<size_t>(10, size_t(std::lround(1000 * scale)));
    uint64_t total = uint64_t(34.7 * MB * scale);
    std::vector<double> weights;
    double sum = 0;
    for (size_t i = 0; i < count; ++i) {
        weights.push_back(std::pow(64.0, (g.random() >> 11) * 0x1.0p-53));
        sum += weights.back();
    }
    uint64_t written = 0;
    for (size_t i = 0; i < count; ++i) {
        uint64_t size = i + 1 == count ? total - written : uint64_t(total * weights[i] / sum);
        written += size;
        char name[64];
        snprintf(name, sizeof name, "small/d%02zu/f%04zu.%s", i % 20, i, i % 2 ? "txt" : "bin");
        v[name] = g.content(size, i % 2 == 0);
    }
    return v;
}

// 20 overwrites of 10 KiB at offsets drawn over the large files' bytes
// (each file in proportion to its size), none overlapping another.
uint64_t overwrite(generator &g, version *v) {
    std::vector<std::string> large;
    uint64_t total = 0;
    for (const auto &[path, bytes] : *v)
        if (is_large(path)) {
            large.push_back(path);
            total += bytes.size();
        }
    std::vector<std::pair<std::string, uint64_t>> done;
    while (done.size() < 20) {
        uint64_t at = below(g.random, total);
        std::string path;
        for (const std::string &p : large) {
            if (at < (*v)[p].size()) {
                path = p;
                break;
            }
            at -= (*v)[p].size();
        }
        std::string &bytes = (*v)[path];
        if (at + 10 * KiB > bytes.size()) continue;
        bool overlaps = std::any_of(done.begin(), done.end(), [&](const auto &d) {
            return d.first == path && at < d.second + 10 * KiB && d.second < at + 10 * KiB;
        });
        if (overlaps) continue;
        std::string fresh;
        append_random(g.random, 10 * KiB, &fresh);
        bytes.replace(at, 10 * KiB, fresh);
        done.push_back({path, at});
    }
    return 20 * 10 * KiB;
}

uint64_t insert_add_remove(generator &g, version *v) {
    std::string &big = (*v)["large/big.bin"];
    std::string inserted;
    append_random(g.random, KiB, &inserted);
    big.insert(below(g.random, big.size()), inserted);
    std::string added;
    append_random(g.random, 32 * KiB, &added);
    (*v)["small/added.bin"] = added;
    std::vector<std::string> small;
    for (const auto &entry : *v)
        if (entry.first.compare(0, 6, "small/") == 0 && entry.first != "small/added.bin")
            small.push_back(entry.first);
    v->erase(small[below(g.random, small.size())]);
    return KiB + 32 * KiB;
}

void make_parents(const std::string &path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) die("cannot make " + dir);
    }
}

void write_file(const std::string &path, const std::string &bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) die("cannot create " + path + ": " + strerror(errno));
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, std::min<size_t>(bytes.size() - done, 4 * MiB));
        if (n <= 0) die("cannot write " + path + ": " + strerror(errno));
        done += size_t(n);
    }
    if (close(fd) != 0) die("cannot write " + path);
}

// Writes `v` as DIR/NUMBER; files equal to those of `before` are linked.
void write_version(const std::string &dir, int number, const version &v, const version *before,
                   uint64_t changed) {
    std::string root = dir + "/" + std::to_string(number);
    uint64_t bytes = 0;
    for (const auto &[path, content] : v) {
        std::string file = root + "/" + path;
        make_parents(file);
        bytes += content.size();
        auto same = before ? before->find(path) : v.end();
        if (before && same != before->end() && same->second == content) {
            std::string old = dir + "/" + std::to_string(number - 1) + "/" + path;
            if (link(old.c_str(), file.c_str()) != 0) die("cannot link " + file);
        } else {
            write_file(file, content);
        }
    }
    printf("%d %zu %llu %llu\n", number, v.size(), (unsigned long long)bytes,
           (unsigned long long)changed);
}

}  // namespace

int main(int argc, char **argv) {
    command_line::parsed_command_line args;
    command_line::parse_error error;
    if (!command_line::parse(std::vector<std::string>(argv + 1, argv + argc),
                             {{"out", true}, {"seed", true}, {"scale", true}},
                             command_line::parse_mode::mixed, &args, &error))
        die(error.message());
    std::string out = args.last("out");
    uint64_t seed = args.has("seed") ? strtoull(args.last("seed").c_str(), nullptr, 10) : 24;
    double scale = args.has("scale") ? atof(args.last("scale").c_str()) : 1.0;
    if (out.empty() || !args.operands.empty() || !(scale > 0 && scale <= 10))
        die("usage: delivery_workloads --out DIR [--seed N] [--scale F (0 < F <= 10)]");
    if (mkdir(out.c_str(), 0755) != 0 && errno != EEXIST) die("cannot make " + out);

    // Two versions in memory at a time.
    generator g(seed);
    version v1 = first_version(g, scale);
    write_version(out, 1, v1, nullptr, 0);
    version v2 = v1;
    v2["asset_bundle.mf"] = manifest(2);
    uint64_t changed2 = overwrite(g, &v2);
    write_version(out, 2, v2, &v1, changed2);
    v1.clear();
    version v3 = v2;
    v3["asset_bundle.mf"] = manifest(3);
    uint64_t changed3 = insert_add_remove(g, &v3);
    write_version(out, 3, v3, &v2, changed3);
    v2.clear();
    version v4 = v3;
    v4["asset_bundle.mf"] = manifest(4);
    write_version(out, 4, v4, &v3, 0);
    return 0;
}
