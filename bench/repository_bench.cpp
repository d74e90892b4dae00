// SHA-256 of object bytes as the repository code computes it (sha256_stream
// in 1 MiB parts, as a download delivers them), against OpenSSL's one-shot
// digest of the same buffer, the floor. Run twice to see the CPU's SHA
// instructions at work: as is, and with OPENSSL_ia32cap=":~0x20000000",
// which hides them from OpenSSL.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <string>

#include "digest.h"

namespace {

const std::string &buffer() {
    static const std::string bytes = [] {
        std::string b(64 << 20, '\0');
        uint32_t x = 1;
        for (char &c : b) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            c = char(x);
        }
        return b;
    }();
    return bytes;
}

void BM_sha256_one_shot_floor(benchmark::State &state) {
    const std::string &bytes = buffer();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void BM_sha256_stream(benchmark::State &state) {
    const std::string &bytes = buffer();
    const size_t part = 1 << 20;
    ab_repository::sha256_stream stream;
    for (auto _ : state) {
        for (size_t at = 0; at < bytes.size(); at += part) stream.update(bytes.data() + at, part);
        benchmark::DoNotOptimize(stream.finish());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

}  // namespace

BENCHMARK(BM_sha256_one_shot_floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sha256_stream)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
