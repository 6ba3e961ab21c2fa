// Runs a pass of kernels with this thread's MD5 pump set, as the encoder
// sets it around the passes of a frame, and checks that the digest comes
// out as that of the same bytes fed plainly, whatever the pass took.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bitstream/md5.h"
#include "bitstream/md5_pump.h"

namespace tavol::test {

// `pass` with a pump of `blocks` whole blocks (and a few bytes more) of
// random bytes; a failed ASSERT when the digest is wrong.
template <typename Pass>
void with_md5_pump(std::mt19937& rng, uint32_t blocks, Pass pass) {
    std::vector<uint8_t> bytes(64 * size_t(blocks) + 9);
    for (auto& v : bytes) v = static_cast<uint8_t>(rng());
    Md5Context plain{};
    md5_begin(&plain);
    Md5Context pumped = plain;
    md5_add_bytes(&plain, bytes.data(), static_cast<uint32_t>(bytes.size()));
    Md5Pump pump;
    md5_pump_begin(&pump, &pumped, bytes.data(), static_cast<uint32_t>(bytes.size()));
    {
        const Md5PumpScope scope(&pump);
        pass();
    }
    md5_pump_finish(&pump, &pumped);
    uint8_t want[16];
    uint8_t got[16];
    md5_finish(want, &plain);
    md5_finish(got, &pumped);
    ASSERT_EQ(std::memcmp(want, got, 16), 0) << blocks << " blocks";
}

}  // namespace tavol::test
