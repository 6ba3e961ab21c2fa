/*
 * Serialises a FLAC stream header bit by bit and hashes planar audio; a test can put the digest
 * from the second function into the fields given to the first.
 */
#include "support/flac_stream_builder.h"

#include <cstddef>

#include "bitstream/bit_writer.h"
#include "bitstream/md5.h"

namespace tavol::test {

std::vector<uint8_t> stream_header(const StreamInfoFields& info) {
    // Marker, block header and body make 42 bytes; the 8 spare ones are cut off by the resize
    // after the flush.
    std::vector<uint8_t> out(4 + 4 + 34 + 8, 0);
    BitWriter w{};
    writer_reset(&w, out.data(), static_cast<int32_t>(out.size()));
    for (const char c : {'f', 'L', 'a', 'C'}) writer_put(&w, 8, static_cast<uint8_t>(c));
    writer_put(&w, 1, 1);  // last metadata block
    writer_put(&w, 7, 0);  // STREAMINFO
    writer_put(&w, 24, 34);
    writer_put(&w, 16, info.min_block_size);
    writer_put(&w, 16, info.max_block_size);
    writer_put(&w, 24, info.min_frame_size);
    writer_put(&w, 24, info.max_frame_size);
    writer_put(&w, 20, info.sample_rate);
    // Channels and sample width are stored minus one, so 2 and 16 go in as 1 and 15; neither may
    // be 0.
    writer_put(&w, 3, info.channels - 1);
    writer_put(&w, 5, info.bits_per_sample - 1);
    writer_put(&w, 4, static_cast<uint32_t>(info.total_samples >> 32) & 0xF);
    writer_put(&w, 32, static_cast<uint32_t>(info.total_samples));
    for (const uint8_t b : info.md5) writer_put(&w, 8, b);
    writer_flush(&w);
    out.resize(static_cast<size_t>(writer_byte_count(&w)));
    return out;
}

void md5_of_channels(const std::vector<std::vector<int32_t>>& channels, uint8_t digest[16]) {
    Md5Context ctx{};
    md5_begin(&ctx);
    // The first channel sets the length, so the others must be at least as long.
    const size_t frames = channels.empty() ? 0 : channels[0].size();
    std::vector<int16_t> interleaved;
    interleaved.reserve(frames * channels.size());
    for (size_t i = 0; i < frames; i++)
        for (const auto& ch : channels) interleaved.push_back(static_cast<int16_t>(ch[i]));
    md5_add_samples(&ctx, interleaved.data(), static_cast<int>(channels.size()),
                    static_cast<int>(frames));
    md5_finish(digest, &ctx);
}

}  // namespace tavol::test
