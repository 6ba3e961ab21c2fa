/*
 * Builds FLAC streams from frames that a test writes through a callback, and checks them by
 * decoding. The callback runs once to count bytes and once to fill a buffer of that size. Finished
 * frames are appended together with their audio, so the sample count, MD5 and expected output all
 * come from the same record. A header goes in front only at the end, when those totals are known.
 */
#include "support/assembled_stream.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavol::test {

int32_t counted_length(BitWriter* writer, const std::function<void()>& write) {
    // With no buffer the writer only counts, and the huge limit keeps it from overflowing.
    writer_reset(writer, nullptr, 1 << 30);
    write();
    EXPECT_EQ(writer->overflowed, 0) << "counting";
    return writer->overflowed ? -1 : writer_byte_count(writer);
}

std::vector<uint8_t> counted_frame(BitWriter* writer, const std::function<void()>& write) {
    const int32_t counted = counted_length(writer, write);
    if (counted < 0) return {};

    std::vector<uint8_t> frame(static_cast<size_t>(counted) + 4);
    writer_reset(writer, frame.data(), counted + 4);
    // `write` runs a second time, so it must produce the same bits on each call and not depend on
    // what the first call changed.
    write();
    EXPECT_EQ(writer->overflowed, 0) << "writing " << counted << " bytes";
    EXPECT_EQ(writer_byte_count(writer), counted) << "counting mode disagrees";
    if (writer->overflowed || writer_byte_count(writer) != counted) return {};
    frame.resize(static_cast<size_t>(counted));
    return frame;
}

void AssembledStream::add(const std::vector<uint8_t>& frame,
                          const std::vector<std::vector<int32_t>>& audio) {
    // Each assertion leaves only this function, so a caller continues after a failure.
    ASSERT_EQ(audio.size(), audio_.size());
    const auto n = static_cast<uint32_t>(audio[0].size());
    for (size_t c = 0; c < audio.size(); c++) {
        ASSERT_EQ(audio[c].size(), n) << "channel " << c;
        audio_[c].insert(audio_[c].end(), audio[c].begin(), audio[c].end());
    }
    bytes_.insert(bytes_.end(), frame.begin(), frame.end());
    min_block_ = std::min(min_block_, n);
    max_block_ = std::max(max_block_, n);
    samples_ += n;
    frames_++;
}

std::vector<uint8_t> AssembledStream::stream(StreamInfoFields info) const {
    // `info` is a copy: these fields replace the caller's values, while the others pass through
    // unchanged.
    info.channels = static_cast<uint32_t>(audio_.size());
    info.total_samples = samples_;
    md5_of_channels(audio_, info.md5);
    return after(stream_header(info));
}

std::vector<uint8_t> AssembledStream::after(const std::vector<uint8_t>& header) const {
    std::vector<uint8_t> out = header;
    out.insert(out.end(), bytes_.begin(), bytes_.end());
    return out;
}

DecodedStream AssembledStream::expect_decodes(const std::vector<uint8_t>& stream) const {
    DecodedStream d = decode_flac(stream);
    EXPECT_TRUE(d.clean()) << d.state << (d.errors.empty() ? "" : ": " + d.errors[0]);
    EXPECT_EQ(d.computed_md5(), std::vector<uint8_t>(d.md5, d.md5 + 16));
    EXPECT_EQ(d.samples.size(), audio_.size());
    for (size_t c = 0; c < std::min(d.samples.size(), audio_.size()); c++) {
        EXPECT_EQ(d.samples[c].size(), audio_[c].size()) << "channel " << c;
        const size_t n = std::min(d.samples[c].size(), audio_[c].size());
        for (size_t i = 0; i < n; i++) {
            if (d.samples[c][i] != audio_[c][i]) {
                ADD_FAILURE() << "channel " << c << " sample " << i << ": " << d.samples[c][i]
                              << " for " << audio_[c][i];
                // One report per channel is enough, since a wrong sample is often followed by
                // thousands more.
                break;
            }
        }
    }
    return d;
}

}  // namespace tavol::test
