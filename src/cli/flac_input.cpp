/*
 * Decodes a FLAC input and hands out its samples in whatever block size the caller asks for.
 * Opening comes first: it turns the comment and picture blocks into tags and pictures and
 * describes the stream's format in a WavReader. The 16-bit and 32-bit reads then share one loop,
 * which keeps the unread rest of the current decoded frame in FlacInput between calls.
 */
#include "flac_input.h"

#include <cstring>

namespace tavol {
namespace {

uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The comments of a VORBIS_COMMENT body, which the decoder has checked for
// lengths that stay within it.
std::vector<std::string> comments_of(const std::vector<uint8_t>& body) {
    std::vector<std::string> tags;
    // A vendor string behind its own 4-byte length comes first: with 10 bytes of vendor, the count
    // is at offset 14. Lengths here are little-endian, unlike those of a picture.
    size_t pos = 4 + size_t(le32(body.data()));
    const uint32_t count = le32(body.data() + pos);
    pos += 4;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t length = le32(body.data() + pos);
        pos += 4;
        tags.emplace_back(reinterpret_cast<const char*>(body.data() + pos), length);
        pos += length;
    }
    return tags;
}

// A PICTURE body, whose lengths the decoder has checked.
Picture picture_of(const std::vector<uint8_t>& body) {
    Picture p;
    const uint8_t* b = body.data();
    p.type = be32(b);
    size_t pos = 4;
    const uint32_t mime = be32(b + pos);
    p.mime_type.assign(reinterpret_cast<const char*>(b + pos + 4), mime);
    pos += 4 + mime;
    const uint32_t description = be32(b + pos);
    p.description.assign(reinterpret_cast<const char*>(b + pos + 4), description);
    pos += 4 + description;
    p.width = be32(b + pos);
    p.height = be32(b + pos + 4);
    p.depth = be32(b + pos + 8);
    p.colors = be32(b + pos + 12);
    // The four 32-bit fields above take 16 bytes, so the data length is at pos + 16 and the data
    // starts at pos + 20.
    const uint32_t length = be32(b + pos + 16);
    p.data.assign(b + pos + 20, b + pos + 20 + length);
    return p;
}

// Joins and splits decoder frames to fill the request. For 4096 frames from a decoder giving 1152
// at a time, it copies three whole and 640 of the fourth, leaving 512 for the next call. A
// decoding failure returns -1 even if this call has already copied samples.
template <typename Sample, typename Convert>
int read_frames(FlacInput* flac, Sample* out, int32_t frames, Convert convert) {
    if (!flac->decoder) return -1;
    const uint32_t channels = flac_decoder_header(flac->decoder.get()).info.channels;
    int32_t done = 0;
    while (done < frames) {
        if (flac->frame_left == 0) {
            if (flac->ended) break;
            uint32_t count = 0;
            const int32_t status = flac_decoder_next(flac->decoder.get(), &flac->frame, &count);
            if (status != DECODE_OK) {
                flac->error = flac_decoder_error(flac->decoder.get());
                return -1;
            }
            // An empty frame is the end; `ended` makes later calls return 0 without asking the
            // decoder again.
            if (count == 0) {
                flac->ended = true;
                break;
            }
            flac->frame_left = count;
        }
        const uint32_t take = std::min<uint32_t>(flac->frame_left, uint32_t(frames - done));
        const size_t values = size_t(take) * channels;
        Sample* to = out + size_t(done) * channels;
        for (size_t i = 0; i < values; i++) to[i] = convert(flac->frame[i]);
        // The pointer moves by single values, the counter by samples per channel: 640 stereo
        // samples move it by 1280.
        flac->frame += values;
        flac->frame_left -= take;
        done += int32_t(take);
    }
    return done;
}

}  // namespace

bool input_is_flac(std::FILE* input) {
    const int c = std::getc(input);
    if (c == EOF) return false;
    // One byte of pushback works on a pipe too, where seeking back would not.
    std::ungetc(c, input);
    return c == 'f' || c == 'I';
}

bool flac_input_open(FlacInput* flac, std::FILE* input, WavReader* reader) {
    FlacDecoderOptions options;
    flac->decoder = flac_decoder_open(input, options, &flac->error);
    if (!flac->decoder) return false;
    const FlacStreamHeader& header = flac_decoder_header(flac->decoder.get());
    const FlacStreamInfo& info = header.info;
    for (const FlacMetadataBlock& block : header.blocks) {
        // Once one comment block has given a tag, later ones are skipped.
        if (block.type == FLAC_BLOCK_VORBIS_COMMENT && flac->tags.empty()) {
            for (std::string& tag : comments_of(block.body))
                if (check_tag(tag) == TAG_OK) flac->tags.push_back(std::move(tag));
        } else if (block.type == FLAC_BLOCK_PICTURE) {
            flac->pictures.push_back(picture_of(block.body));
        }
    }
    *reader = WavReader{};
    reader->stream = input;
    reader->format_tag = 1;
    reader->channels = static_cast<int32_t>(info.channels);
    reader->sample_rate = static_cast<int32_t>(info.sample_rate);
    reader->bits_per_sample = static_cast<int32_t>(info.bits_per_sample);
    reader->valid_bits = reader->bits_per_sample;
    // Widths round up to whole bytes: 20-bit stereo takes 2 * 3 = 6.
    reader->block_align = static_cast<int32_t>(info.channels * ((info.bits_per_sample + 7) / 8));
    reader->frame_count = info.total_samples;
    // STREAMINFO gives a total of 0 when the length is unknown; data_size is then 0 as well.
    reader->unknown_length = info.total_samples == 0;
    reader->data_size = info.total_samples * uint64_t(reader->block_align);
    reader->sample_format = SAMPLE_S32;
    // The speaker mask travels as the stream's own tag, carried with the rest.
    reader->channel_mask = 0;
    return true;
}

int flac_input_read(FlacInput* flac, int16_t* out, int32_t frames) {
    // Without a decoder the 16 only picks a branch, as read_frames then returns -1.
    const uint32_t bits =
        flac->decoder ? flac_decoder_header(flac->decoder.get()).info.bits_per_sample : 16;
    if (bits >= 16) {
        const unsigned shift = bits - 16;
        return read_frames(flac, out, frames,
                           [shift](int32_t v) { return static_cast<int16_t>(v >> shift); });
    }
    const unsigned shift = 16 - bits;
    // Shifting as unsigned keeps negative samples well defined: 8-bit -3 becomes -768.
    return read_frames(flac, out, frames, [shift](int32_t v) {
        return static_cast<int16_t>(static_cast<uint32_t>(v) << shift);
    });
}

int flac_input_read_s32(FlacInput* flac, int32_t* out, int32_t frames) {
    return read_frames(flac, out, frames, [](int32_t v) { return v; });
}

}  // namespace tavol
