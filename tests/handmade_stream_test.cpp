// A FLAC stream packed field by field with the bit writer and both CRCs, and
// decoded by libFLAC: it proves the writer and the checksums against a
// decoder no one here wrote, and that the oracle notices broken frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bitstream/bit_writer.h"
#include "bitstream/crc.h"
#include "support/flac_oracle.h"
#include "support/flac_stream_builder.h"
#include "support/kernel_levels.h"

namespace tavol {
namespace {

// A finished frame from sync code to CRC-16. Tests flip bits in bytes by position, so
// header_length marks where the CRC-8 ends and the first subframe begins.
struct Frame {
    std::vector<uint8_t> bytes;
    size_t header_length;  // including the CRC-8
};

// One frame of VERBATIM subframes: block size code 7 (explicit 16-bit size),
// 44100 Hz, independent channels, 16 bits.
Frame verbatim_frame(uint32_t frame_number, const std::vector<std::vector<int32_t>>& channels,
                     size_t first, size_t count) {
    // The 32 spare bytes cover the frame header, one subframe header byte per channel and the
    // CRC-16; a stereo frame needs 12 of them.
    std::vector<uint8_t> buffer(16 + channels.size() * count * 2 + 16);
    BitWriter w{};
    writer_reset(&w, buffer.data(), static_cast<int32_t>(buffer.size()));
    // This leaves the blocking strategy bit at 0, fixed block size, so the number coded below is a
    // frame index and not a sample position.
    writer_put(&w, 16, 0xFFF8);
    writer_put(&w, 4, 7);
    writer_put(&w, 4, 9);
    writer_put(&w, 4, static_cast<uint32_t>(channels.size() - 1));
    writer_put(&w, 3, 4);
    writer_put(&w, 1, 0);
    writer_put(&w, 8, frame_number);  // below 0x80: one byte
    writer_put(&w, 16, static_cast<uint32_t>(count - 1));
    // The checksum reads the buffer itself, so pending bits must land there first. The fields so
    // far make 56 bits, seven whole bytes.
    writer_flush(&w);
    // The length argument is evaluated before the put, so the CRC-8 covers the fields in front of
    // it and not itself.
    writer_put(&w, 8, crc8(buffer.data(), writer_byte_count(&w)));
    const size_t header_length = static_cast<size_t>(writer_byte_count(&w));
    for (const auto& ch : channels) {
        writer_put(&w, 1, 0);
        writer_put(&w, 6, 1);  // VERBATIM
        writer_put(&w, 1, 0);
        // first is an index into the whole channel, so a later frame reads on from where the
        // previous one stopped.
        for (size_t i = first; i < first + count; i++) writer_put_signed(&w, 16, ch[i]);
    }
    writer_flush(&w);
    // Computed over the frame from its first byte, CRC-8 included, which is why it must come last;
    // the flush after it brings its two bytes into the buffer before the resize cuts off the
    // slack.
    writer_put(&w, 16, crc16_table_driven(buffer.data(), writer_byte_count(&w)));
    writer_flush(&w);
    EXPECT_EQ(w.overflowed, 0);
    buffer.resize(static_cast<size_t>(writer_byte_count(&w)));
    return {buffer, header_length};
}

class HandmadeStream : public ::testing::Test {
  protected:
    void SetUp() override {
        channels_.assign(2, {});
        // A ramp and an alternating full-scale signal: every bit pattern of
        // the 16-bit range edges is exercised.
        for (int i = 0; i < kFrames; i++) {
            // The cast wraps the ramp: sample 647 is 32759, while sample 648 would be 32856 and
            // becomes -32680.
            channels_[0].push_back(static_cast<int16_t>(i * 97 - 30000));
            channels_[1].push_back(i % 2 ? 32767 : -32768);
        }
        test::StreamInfoFields info;
        info.min_block_size = kBlock;
        info.max_block_size = kBlock;
        info.channels = 2;
        info.total_samples = kFrames;
        // The digest must be in info before stream_header packs it.
        test::md5_of_channels(channels_, info.md5);
        header_ = test::stream_header(info);
        size_t first = 0;
        // Three passes: frames 0 and 1 take 1000 samples each and frame 2 the remaining 300.
        for (uint32_t f = 0; first < kFrames; f++) {
            const size_t count = std::min<size_t>(kBlock, kFrames - first);
            frames_.push_back(verbatim_frame(f, channels_, first, count));
            first += count;
        }
    }

    // Joined anew on each call, so a test's edits to header_ or frames_ show up in what the
    // decoder gets.
    std::vector<uint8_t> stream() const {
        std::vector<uint8_t> out = header_;
        for (const Frame& f : frames_) out.insert(out.end(), f.bytes.begin(), f.bytes.end());
        return out;
    }

    static constexpr uint32_t kBlock = 1000;
    // Samples per channel, not a number of FLAC frames.
    static constexpr int kFrames = 2300;  // two whole frames and a short one
    std::vector<std::vector<int32_t>> channels_;
    std::vector<uint8_t> header_;
    std::vector<Frame> frames_;
};

TEST_F(HandmadeStream, StreamInfoIsFortyTwoBytes) {
    // Four marker bytes, a four-byte block header and the 34-byte body. The assertion also guards
    // the indexing below.
    ASSERT_EQ(header_.size(), 42u);
    EXPECT_EQ(header_[0], 'f');
    EXPECT_EQ(header_[3], 'C');
    EXPECT_EQ(header_[4], 0x80);  // last block, STREAMINFO
    EXPECT_EQ(header_[7], 34);
}

TEST_F(HandmadeStream, LibflacDecodesEverySample) {
    const test::DecodedStream d = test::decode_flac(stream());
    EXPECT_TRUE(d.clean()) << d.state << (d.errors.empty() ? "" : " " + d.errors[0]);
    EXPECT_EQ(d.total_samples, static_cast<uint64_t>(kFrames));
    EXPECT_EQ(d.block_sizes, (std::vector<uint32_t>{1000, 1000, 300}));
    EXPECT_EQ(d.frame_first_sample, (std::vector<uint64_t>{0, 1000, 2000}));
    ASSERT_EQ(d.samples.size(), 2u);
    EXPECT_EQ(d.samples[0], channels_[0]);
    EXPECT_EQ(d.samples[1], channels_[1]);
    uint8_t md5[16];
    test::md5_of_channels(channels_, md5);
    EXPECT_EQ(d.computed_md5(), std::vector<uint8_t>(md5, md5 + 16));
}

TEST_F(HandmadeStream, OracleReportsACorruptedFrameCrc) {
    // The last byte belongs to the CRC-16, so the audio is intact and just the stored checksum
    // disagrees.
    frames_[1].bytes.back() ^= 0x01;
    const test::DecodedStream d = test::decode_flac(stream());
    EXPECT_FALSE(d.clean());
    EXPECT_FALSE(d.errors.empty());
}

TEST_F(HandmadeStream, OracleReportsACorruptedHeaderCrc) {
    frames_[1].bytes[frames_[1].header_length - 1] ^= 0x40;
    const test::DecodedStream d = test::decode_flac(stream());
    EXPECT_FALSE(d.clean());
    EXPECT_FALSE(d.errors.empty());
}

TEST_F(HandmadeStream, OracleReportsACorruptedSample) {
    // Past the header come one subframe header byte and two bytes per sample, so offset 5 is the
    // high byte of sample 2 in channel 0: -29806 turns into -25710.
    frames_[0].bytes[frames_[0].header_length + 5] ^= 0x10;
    const test::DecodedStream d = test::decode_flac(stream());
    EXPECT_FALSE(d.clean());
}

TEST_F(HandmadeStream, OracleReportsAWrongSignature) {
    // The MD5 ends the header. The frames stay valid, so the damage shows only when the decoded
    // audio's digest is compared with the stored one.
    header_[header_.size() - 1] ^= 0xFF;
    const test::DecodedStream d = test::decode_flac(stream());
    EXPECT_FALSE(d.clean());
}

}  // namespace
}  // namespace tavol
