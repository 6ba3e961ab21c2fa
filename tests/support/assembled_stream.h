// Test support: FLAC streams assembled by hand from frames a test writes with
// the frame writers. Each frame is counted, then written into a buffer of
// that length and the writer's margin; the frames get a hand-built
// STREAMINFO in front, and libFLAC decodes the stream back to every sample.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "bitstream/bit_writer.h"
#include "support/flac_oracle.h"
#include "support/flac_stream_builder.h"

namespace tavol::test {

// The length in bytes of what `write` writes at `writer`'s position, from a
// counting pass.
int32_t counted_length(BitWriter* writer, const std::function<void()>& write);

// The bytes of the frame that `write` writes at `writer`'s position: a
// counting pass, then a pass into a buffer of the counted length and four
// bytes of margin. Empty, with a test failure, when a pass overflows or the
// two passes disagree.
std::vector<uint8_t> counted_frame(BitWriter* writer, const std::function<void()>& write);

// The frames of one stream and the audio they carry.
class AssembledStream {
  public:
    explicit AssembledStream(int32_t channels) : audio_(static_cast<size_t>(channels)) {}

    // Appends a frame and its audio, one signal per channel.
    void add(const std::vector<uint8_t>& frame, const std::vector<std::vector<int32_t>>& audio);

    // "fLaC", a STREAMINFO of `info` with the channel count, the sample count
    // and the MD5 of the audio put in, then the frames.
    std::vector<uint8_t> stream(StreamInfoFields info) const;

    // `header` (one of the encoder's, say) before the frames.
    std::vector<uint8_t> after(const std::vector<uint8_t>& header) const;

    // Decodes `stream` and expects it clean, with the MD5 its header declares
    // and every sample added. Returns what the decoder saw.
    DecodedStream expect_decodes(const std::vector<uint8_t>& stream) const;

    const std::vector<std::vector<int32_t>>& audio() const { return audio_; }
    uint32_t min_block() const { return min_block_; }
    uint32_t max_block() const { return max_block_; }
    uint32_t samples() const { return samples_; }  // per channel
    uint32_t frames() const { return frames_; }

  private:
    std::vector<std::vector<int32_t>> audio_;
    std::vector<uint8_t> bytes_;
    uint32_t min_block_ = 65535, max_block_ = 0;
    uint32_t samples_ = 0;
    uint32_t frames_ = 0;
};

}  // namespace tavol::test
