// One FLAC frame from its bytes: the header with its CRC-8, the subframes
// (constant, verbatim, fixed, LPC, with wasted bits and 33-bit side
// channels), the Rice-coded residuals, the stereo decorrelation undone, and
// the CRC-16. Shared by the stream decoder and by whatever checks frames
// one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "bitstream/bitstream_kernels.h"
#include "bitstream/md5.h"
#include "tavol/decoder.h"

namespace tavol {

// The longest frame header: sync and codes (4 bytes), a 7-byte coded
// number, a 16-bit block size, a 16-bit sample rate and the CRC-8.
constexpr size_t kMaxFrameHeaderBytes = 16;

// Parses the frame header at `data` against the stream's `info`. Returns
// DECODE_OK with `frame` filled, DECODE_TRUNCATED when `length` ends inside
// it, DECODE_LOST_SYNC without a sync code, or the header's fault.
int32_t parse_frame_header(const uint8_t* data, size_t length, const FlacStreamInfo& info,
                           FlacFrameInfo* frame);

// True when `data` may start a frame: the 14-bit sync code, whose second
// byte says the block strategy.
inline bool frame_sync_at(const uint8_t* data, size_t length) {
    return length >= 2 && data[0] == 0xFF && (data[1] & 0xFE) == 0xF8;
}

struct FlacFrameDecoder {
    FlacStreamInfo info{};
    size_t capacity = 0;                  // samples per channel the buffers hold
    std::unique_ptr<int32_t[]> channels;  // 8 x capacity
    std::unique_ptr<int64_t[]> wide;      // 2 x capacity, for 33-bit side channels
    Crc16Fn crc16 = nullptr;              // the fastest CRC-16 this CPU runs
};

// Decodes the frame whose header is `frame` (parsed at the start of `data`)
// into `out`. Returns DECODE_OK and the frame's length, or the fault.
int32_t decode_frame_body(FlacFrameDecoder* decoder, const uint8_t* data, size_t length,
                          const FlacFrameInfo& frame, int32_t* out, size_t* frame_bytes);

// Feeds interleaved samples of `bits` width (4 to 32) to an MD5 the way FLAC
// signs its audio: each value little-endian in (bits + 7) / 8 bytes.
void md5_add_flac_samples(Md5Context* ctx, const int32_t* samples, size_t values, uint32_t bits);

}  // namespace tavol
