// SHA-256 of a byte string, for tests that pin whole output files by their
// digest. Plain integer code, so every build and CPU gives the same digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tavol::test {

struct Sha256 {
    uint32_t state[8];
    uint8_t block[64];
    uint32_t block_used;  // bytes waiting in `block`
    uint64_t length;      // bytes added so far
};

void sha256_begin(Sha256* ctx);
void sha256_add(Sha256* ctx, const void* data, size_t size);
std::array<uint8_t, 32> sha256_finish(Sha256* ctx);

// The digest of `size` bytes as 64 lower-case hex digits.
std::string sha256_hex(const void* data, size_t size);
std::string hex_digest(const std::array<uint8_t, 32>& digest);

}  // namespace tavol::test
