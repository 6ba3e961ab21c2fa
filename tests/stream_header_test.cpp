#include "encoder/stream_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/encoder_fixture.h"
#include "support/flac_oracle.h"
#include "support/messages.h"
#include "support/stream_encoder.h"
#include "support/wav_writer.h"
#include "tavol/encoder.h"

namespace tavol {
namespace {

// A finished stream of a short stereo tone, and its STREAMINFO as the
// encoder left it: the frames that any header may stand in front of.
struct Encoded {
    std::vector<uint8_t> frames;
    StreamInfo info{};
    std::vector<int32_t> samples;
};

Encoded encode_tone() {
    Encoded e;
    e.samples = test::sine_wave(2, 10000, 440.0, 44100, 9000.0);
    test::Encoder enc(2, 44100, 4096);
    EXPECT_GE(enc.header_length, 0);
    const std::vector<int16_t> pcm = test::to16(e.samples);
    const test::BlockByBlock whole =
        test::encode_whole_stream(&enc.ctx, enc.header_length, pcm.data(), 10000);
    EXPECT_TRUE(whole.complete);
    e.frames = test::frames_of(whole);
    e.info.min_block_size = 4096;
    e.info.max_block_size = 4096;
    e.info.max_frame_size = static_cast<uint32_t>(enc.ctx.max_frame_size);
    e.info.sample_rate = 44100;
    e.info.channels = 2;
    e.info.bits_per_sample = 16;
    e.info.total_samples = 10000;
    std::memcpy(e.info.md5, whole.md5, 16);
    return e;
}

std::vector<uint8_t> with_header(const StreamInfo& info, const std::vector<MetadataBlock>& blocks,
                                 const std::vector<uint8_t>& frames) {
    std::vector<uint8_t> stream(stream_header_length(blocks));
    EXPECT_EQ(write_stream_header(info, blocks, stream.data(), stream.size()),
              static_cast<int64_t>(stream.size()));
    stream.insert(stream.end(), frames.begin(), frames.end());
    return stream;
}

// A release's vendor string is as long as its version number: "Tavol1.0",
// "Tavol0.11" and "Tavol10.11" all give streams that libFLAC reads whole,
// vendor string included, with and without padding, before the same frames.
TEST(StreamHeader, AnyVendorLengthGivesAValidStream) {
    const Encoded e = encode_tone();
    const std::string vendors[] = {"Tavol1.0", "Tavol0.11", "Tavol10.11", std::string(300, 'v'),
                                   ""};
    for (const std::string& vendor : vendors) {
        for (const int32_t padding : {0, 1, 4096}) {
            SCOPED_TRACE("vendor \"" + vendor + "\", padding " + std::to_string(padding));
            const std::vector<MetadataBlock> blocks = header_blocks(vendor, padding);
            const std::vector<uint8_t> stream = with_header(e.info, blocks, e.frames);
            EXPECT_EQ(stream.size() - e.frames.size(),
                      4 + 38 + 4 + 8 + vendor.size() + (padding > 0 ? 4 + padding : 0));
            const test::DecodedStream d = test::decode_flac(stream);
            EXPECT_TRUE(d.clean()) << d.state;
            for (const std::string& err : d.errors) ADD_FAILURE() << err;
            EXPECT_EQ(d.vendor, vendor);
            EXPECT_TRUE(d.comments.empty());
            EXPECT_EQ(d.padding_length, static_cast<uint32_t>(padding));
            const std::vector<uint32_t> types =
                padding > 0 ? std::vector<uint32_t>{0, 4, 1} : std::vector<uint32_t>{0, 4};
            EXPECT_EQ(d.metadata_types, types);
            ASSERT_EQ(d.samples.size(), 2u);
            ASSERT_EQ(d.samples[0].size(), 10000u);
            for (size_t i = 0; i < 10000; i++) {
                ASSERT_EQ(d.samples[0][i], e.samples[2 * i]) << i;
                ASSERT_EQ(d.samples[1][i], e.samples[2 * i + 1]) << i;
            }
        }
    }
}

// The encoder's own header is the one these blocks make with this build's
// vendor string, whatever its length.
TEST(StreamHeader, EncoderHeaderCarriesThisVersionsVendor) {
    test::Encoder enc(2, 44100, 4096);
    ASSERT_EQ(enc.header_length, static_cast<int>(test::header_length()));
    const test::DecodedStream d =
        test::decode_flac(std::vector<uint8_t>(enc.ctx.header, enc.ctx.header + enc.header_length));
    EXPECT_EQ(d.vendor, test::kVendor);
    EXPECT_EQ(d.padding_length, 4096u);
}

// Comments and further blocks follow one another by their own lengths.
TEST(StreamHeader, CommentsAndMoreBlocks) {
    const Encoded e = encode_tone();
    std::vector<MetadataBlock> blocks;
    blocks.push_back({FLAC_BLOCK_VORBIS_COMMENT,
                      vorbis_comment_body("Tavol9.99", {"TITLE=A tone", "ARTIST=", "X=y"})});
    blocks.push_back({FLAC_BLOCK_APPLICATION, {'t', 'e', 's', 't', 1, 2, 3}});
    blocks.push_back(padding_block(10));
    const test::DecodedStream d = test::decode_flac(with_header(e.info, blocks, e.frames));
    EXPECT_TRUE(d.clean()) << d.state;
    EXPECT_EQ(d.vendor, "Tavol9.99");
    EXPECT_EQ(d.comments, (std::vector<std::string>{"TITLE=A tone", "ARTIST=", "X=y"}));
    EXPECT_EQ(d.metadata_types, (std::vector<uint32_t>{0, 4, 2, 1}));
    EXPECT_EQ(d.padding_length, 10u);
}

// STREAMINFO alone is the last block when nothing follows it; every field
// reads back as given, the 36-bit total beyond 32 bits included.
TEST(StreamHeader, StreamInfoFieldsAndLastFlag) {
    StreamInfo info{};
    info.min_block_size = 16;
    info.max_block_size = 65535;
    info.min_frame_size = 0;
    info.max_frame_size = 0xFFFFFF;
    info.sample_rate = 655350;
    info.channels = 8;
    info.bits_per_sample = 16;
    info.total_samples = 0xFEDCBA987ull;
    for (int i = 0; i < 16; i++) info.md5[i] = static_cast<uint8_t>(0xA0 + i);
    std::vector<uint8_t> h(stream_header_length({}));
    ASSERT_EQ(write_stream_header(info, {}, h.data(), h.size()), 42);
    EXPECT_EQ(h[4], 0x80);
    const test::DecodedStream d = test::decode_flac(h);
    ASSERT_TRUE(d.have_streaminfo);
    EXPECT_EQ(d.min_blocksize, 16u);
    EXPECT_EQ(d.max_blocksize, 65535u);
    EXPECT_EQ(d.max_framesize, 0xFFFFFFu);
    EXPECT_EQ(d.sample_rate, 655350u);
    EXPECT_EQ(d.channels, 8u);
    EXPECT_EQ(d.bits_per_sample, 16u);
    EXPECT_EQ(d.total_samples, 0xFEDCBA987ull);
    EXPECT_EQ(std::memcmp(d.md5, info.md5, 16), 0);
}

// The sample count takes 36 bits, beside the bits per sample; a longer
// stream's count is unknown.
TEST(StreamHeader, SampleCountInThirtySixBits) {
    struct Case {
        uint64_t samples;
        std::vector<uint8_t> count;  // bytes 21 to 25 of the stream
    };
    const std::vector<Case> cases = {
        {0, {0xF0, 0, 0, 0, 0}},
        {30000, {0xF0, 0, 0, 0x75, 0x30}},
        {0xFFFFFFFF, {0xF0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {(uint64_t{5} << 32) + 7, {0xF5, 0, 0, 0, 7}},
        {(uint64_t{1} << 36) - 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {uint64_t{1} << 36, {0xF0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        StreamInfo info{};
        info.channels = 1;
        info.bits_per_sample = 16;
        info.total_samples = c.samples;
        uint8_t body[kStreamInfoLength];
        write_stream_info(info, body);
        const size_t at = 21 - kStreamInfoOffset;
        EXPECT_EQ(std::vector<uint8_t>(body + at, body + at + 5), c.count);
    }
}

TEST(StreamHeader, RefusesWhatDoesNotFit) {
    const StreamInfo info{};
    std::vector<MetadataBlock> blocks = header_blocks("Tavol", 100);
    const size_t length = stream_header_length(blocks);
    std::vector<uint8_t> out(length + 1, 0xEE);
    EXPECT_EQ(write_stream_header(info, blocks, out.data(), length - 1), -1);
    EXPECT_EQ(out[0], 0xEE);  // nothing written
    EXPECT_EQ(write_stream_header(info, blocks, nullptr, length), -1);
    EXPECT_EQ(write_stream_header(info, blocks, out.data(), length), static_cast<int64_t>(length));
    EXPECT_EQ(out[length], 0xEE);
    // A body longer than the 24-bit length field can say.
    blocks.push_back(padding_block(kMaxMetadataBlockLength));
    blocks.back().body.push_back(0);
    std::vector<uint8_t> big(stream_header_length(blocks));
    EXPECT_EQ(write_stream_header(info, blocks, big.data(), big.size()), -1);
}

}  // namespace
}  // namespace tavol
