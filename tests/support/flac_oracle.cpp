/*
 * Decodes a FLAC byte vector with libFLAC and collects what its callbacks report into one
 * DecodedStream. The decoder pulls bytes through the read callback, then delivers metadata, frames
 * and errors to the other callbacks, which share a Source as their client pointer. Metadata comes
 * before the frames, and the frame callback relies on the block size stored from it. After the
 * run, the final state and libFLAC's own MD5 verdict are added, and a separate MD5 can be computed
 * from the collected samples.
 */
#include "support/flac_oracle.h"

#include <FLAC/stream_decoder.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "bitstream/md5.h"

namespace tavol::test {
namespace {

// Both pointers are borrowed from decode_flac, which keeps their targets alive until the decoder
// is deleted. `pos` never passes the end of the bytes.
struct Source {
    const std::vector<uint8_t>* bytes;
    size_t pos = 0;
    DecodedStream* out;
};

// `bytes` carries the buffer's capacity in and the number of bytes delivered out. With 10000 bytes
// left and room for 8192, the first call delivers 8192 and the next at most 1808.
FLAC__StreamDecoderReadStatus read_cb(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                      size_t* bytes, void* client) {
    auto* src = static_cast<Source*>(client);
    const size_t left = src->bytes->size() - src->pos;
    if (left == 0) {
        *bytes = 0;
        return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    const size_t n = *bytes < left ? *bytes : left;
    std::memcpy(buffer, src->bytes->data() + src->pos, n);
    src->pos += n;
    *bytes = n;
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus write_cb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                        const FLAC__int32* const buffer[], void* client) {
    auto* out = static_cast<Source*>(client)->out;
    const uint32_t channels = frame->header.channels;
    // STREAMINFO normally sizes this already; growing here covers frames with more channels and
    // never drops samples.
    if (out->samples.size() < channels) out->samples.resize(channels);
    for (uint32_t c = 0; c < channels; c++)
        out->samples[c].insert(out->samples[c].end(), buffer[c],
                               buffer[c] + frame->header.blocksize);
    out->block_sizes.push_back(frame->header.blocksize);
    out->channel_assignments.push_back(frame->header.channel_assignment);
    // A sample number is used as it is, whereas a frame number counts blocks: frame 3 with blocks
    // of 4608 starts at sample 13824.
    uint64_t first = 0;
    if (frame->header.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER)
        first = frame->header.number.sample_number;
    else
        first = static_cast<uint64_t>(frame->header.number.frame_number) * out->max_blocksize;
    out->frame_first_sample.push_back(first);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void metadata_cb(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* md, void* client) {
    auto* out = static_cast<Source*>(client)->out;
    out->metadata_types.push_back(md->type);
    if (md->type == FLAC__METADATA_TYPE_PADDING) out->padding_length += md->length;
    if (md->type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
        const auto& vc = md->data.vorbis_comment;
        // Entries carry an explicit length, so the text is built from that rather than from a
        // terminator.
        const auto text = [](const FLAC__StreamMetadata_VorbisComment_Entry& e) {
            return std::string(reinterpret_cast<const char*>(e.entry), e.length);
        };
        out->vendor = text(vc.vendor_string);
        for (uint32_t i = 0; i < vc.num_comments; i++)
            out->comments.push_back(text(vc.comments[i]));
    }
    if (md->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    const auto& si = md->data.stream_info;
    out->have_streaminfo = true;
    out->min_blocksize = si.min_blocksize;
    out->max_blocksize = si.max_blocksize;
    out->min_framesize = si.min_framesize;
    out->max_framesize = si.max_framesize;
    out->sample_rate = si.sample_rate;
    out->channels = si.channels;
    out->bits_per_sample = si.bits_per_sample;
    out->total_samples = si.total_samples;
    std::memcpy(out->md5, si.md5sum, 16);
    // The channels exist from here on, even if no frame follows.
    out->samples.resize(si.channels);
}

void error_cb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* client) {
    static_cast<Source*>(client)->out->errors.emplace_back(
        FLAC__StreamDecoderErrorStatusString[status]);
}

}  // namespace

std::vector<uint8_t> DecodedStream::computed_md5() const {
    Md5Context ctx{};
    md5_begin(&ctx);
    const size_t frames = samples.empty() ? 0 : samples[0].size();
    std::vector<uint8_t> bytes;
    // The stream's width rounded up to whole bytes; 16 bits before STREAMINFO.
    const uint32_t width = bits_per_sample != 0 ? (bits_per_sample + 7) / 8 : 2;
    bytes.reserve(frames * samples.size() * width);
    for (size_t i = 0; i < frames; i++)
        for (const auto& ch : samples) {
            // The cast keeps the two's complement bits, so -2 at 16 bits becomes the bytes FE FF.
            // A channel shorter than the first is filled up with zeros.
            const uint32_t v = static_cast<uint32_t>(i < ch.size() ? ch[i] : 0);
            for (uint32_t b = 0; b < width; b++)
                bytes.push_back(static_cast<uint8_t>(v >> (8 * b)));
        }
    md5_add_bytes(&ctx, bytes.data(), static_cast<uint32_t>(bytes.size()));
    std::vector<uint8_t> digest(16);
    md5_finish(digest.data(), &ctx);
    return digest;
}

DecodedStream decode_flac(const std::vector<uint8_t>& bytes) {
    DecodedStream out;
    Source src{&bytes, 0, &out};
    FLAC__StreamDecoder* dec = FLAC__stream_decoder_new();
    if (!dec) return out;
    // Let libFLAC check the MD5 itself as well.
    FLAC__stream_decoder_set_md5_checking(dec, true);
    // By default libFLAC reports only STREAMINFO; the comment and padding fields need this. Like
    // the MD5 setting, it has to come before the stream is initialised.
    FLAC__stream_decoder_set_metadata_respond_all(dec);
    if (FLAC__stream_decoder_init_stream(dec, read_cb, nullptr, nullptr, nullptr, nullptr, write_cb,
                                         metadata_cb, error_cb,
                                         &src) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        FLAC__stream_decoder_delete(dec);
        return out;
    }
    const bool processed = FLAC__stream_decoder_process_until_end_of_stream(dec);
    // The state must be read before finish, which resets the decoder.
    const FLAC__StreamDecoderState st = FLAC__stream_decoder_get_state(dec);
    out.state = FLAC__StreamDecoderStateString[st];
    // finish() reports an MD5 mismatch when the stream declared a signature.
    const bool md5_ok = FLAC__stream_decoder_finish(dec);
    if (!md5_ok) out.errors.emplace_back("MD5 mismatch reported by libFLAC");
    // Reaching the end is not enough: empty input has no STREAMINFO and therefore stays not ok.
    // Errors are kept apart from this flag, and clean() combines the two.
    out.ok = processed && st == FLAC__STREAM_DECODER_END_OF_STREAM && out.have_streaminfo;
    FLAC__stream_decoder_delete(dec);
    return out;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f),
                                std::istreambuf_iterator<char>());
}

std::string read_text(const std::string& path) {
    const std::vector<uint8_t> bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// An unreadable file arrives as empty bytes, so it shows up as a failed decode rather than as a
// separate error.
DecodedStream decode_flac_file(const std::string& path) {
    return decode_flac(read_file(path));
}

}  // namespace tavol::test
