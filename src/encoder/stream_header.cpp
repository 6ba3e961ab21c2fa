/*
 * Builds the bytes that precede the audio frames. header_blocks turns the vendor string, padding
 * size and optional metadata into a list of finished block bodies; write_stream_header then checks
 * their sizes and lays them out behind the marker and STREAMINFO. stream_header_length does the
 * same sum as the writer, so a caller can size the buffer first. No state is kept between calls.
 */
#include "encoder/stream_header.h"

#include <cstring>

namespace tavol {
namespace {

// Stores v little-endian at `at` and returns the place after it.
size_t store_le32(uint8_t* out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
    return at + 4;
}

// The caller must have room for 4 bytes plus the text. An empty text skips the copy, as its data
// pointer may be null.
size_t store_text(uint8_t* out, size_t at, std::string_view text) {
    at = store_le32(out, at, static_cast<uint32_t>(text.size()));
    if (!text.empty()) std::memcpy(out + at, text.data(), text.size());
    return at + text.size();
}

// Fills from the last byte back and drops bits that don't fit: 4096 in 3 bytes becomes 00 10 00.
void store_be(uint8_t* p, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; i--) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// A metadata block's header: the last-block flag, the type and the length.
void write_block_header(uint8_t* p, bool last, uint8_t type, uint32_t length) {
    // A final VORBIS_COMMENT, type 4, gets 0x84 here.
    p[0] = static_cast<uint8_t>((last ? 0x80 : 0) | (type & 0x7F));
    store_be(p + 1, length, 3);
}

}  // namespace

std::vector<uint8_t> vorbis_comment_body(std::string_view vendor,
                                         const std::vector<std::string>& comments) {
    // This sum must match what the stores below write, since they don't check bounds. A 5-byte
    // vendor and one 3-byte comment take 4 + 5 + 4 + 4 + 3 = 20 bytes.
    size_t length = 4 + vendor.size() + 4;
    for (const std::string& c : comments) length += 4 + c.size();
    std::vector<uint8_t> body(length);
    size_t at = store_text(body.data(), 0, vendor);
    at = store_le32(body.data(), at, static_cast<uint32_t>(comments.size()));
    for (const std::string& c : comments) at = store_text(body.data(), at, c);
    return body;
}

MetadataBlock padding_block(uint32_t length) {
    return MetadataBlock{FLAC_BLOCK_PADDING, std::vector<uint8_t>(length, 0)};
}

// The fields take 2 + 2 + 3 + 3 + 8 + 16 = 34 bytes.
void write_stream_info(const StreamInfo& info, uint8_t out[kStreamInfoLength]) {
    store_be(out, info.min_block_size, 2);
    store_be(out + 2, info.max_block_size, 2);
    store_be(out + 4, info.min_frame_size, 3);
    store_be(out + 7, info.max_frame_size, 3);
    // 20 bits of rate, 3 of channels - 1, 5 of bits per sample - 1, then 36
    // of total samples: 64 bits in all.
    const uint64_t packed = static_cast<uint64_t>(info.sample_rate & 0xFFFFF) << 44 |
                            static_cast<uint64_t>((info.channels - 1) & 7) << 41 |
                            static_cast<uint64_t>((info.bits_per_sample - 1) & 31) << 36 |
                            (info.total_samples < (uint64_t{1} << 36) ? info.total_samples : 0);
    // For 44100 Hz, 2 channels and 16 bits, the first four bytes are 0A C4 42 F0 while the total
    // is below 2^32. A total past 36 bits was replaced by 0, as it would spill into the sample
    // size.
    store_be(out + 10, packed, 8);
    std::memcpy(out + 18, info.md5, 16);
}

size_t stream_header_length(const std::vector<MetadataBlock>& blocks) {
    // 42 bytes, the whole header when there are no blocks.
    size_t length = kStreamInfoOffset + kStreamInfoLength;
    for (const MetadataBlock& b : blocks) length += 4 + b.body.size();
    return length;
}

int64_t write_stream_header(const StreamInfo& info, const std::vector<MetadataBlock>& blocks,
                            uint8_t* out, size_t capacity) {
    // Checked before anything is written, so the narrowing to 32 bits and the 24-bit length field
    // below lose nothing.
    for (const MetadataBlock& b : blocks)
        if (b.body.size() > kMaxMetadataBlockLength) return -1;
    const size_t length = stream_header_length(blocks);
    // A null or too small buffer is left untouched.
    if (!out || length > capacity) return -1;
    std::memcpy(out, "fLaC", 4);
    // STREAMINFO carries the last-block flag itself when nothing follows it.
    write_block_header(out + 4, blocks.empty(), FLAC_BLOCK_STREAMINFO, kStreamInfoLength);
    write_stream_info(info, out + kStreamInfoOffset);
    size_t at = kStreamInfoOffset + kStreamInfoLength;
    for (size_t i = 0; i < blocks.size(); i++) {
        const MetadataBlock& b = blocks[i];
        write_block_header(out + at, i + 1 == blocks.size(), b.type,
                           static_cast<uint32_t>(b.body.size()));
        if (!b.body.empty()) std::memcpy(out + at + 4, b.body.data(), b.body.size());
        // Steps over the 4-byte block header and the body, in line with stream_header_length.
        at += 4 + b.body.size();
    }
    return static_cast<int64_t>(length);
}

// The bodies are built as bytes here, so the returned blocks don't refer back to metadata.
std::vector<MetadataBlock> header_blocks(std::string_view vendor, int32_t padding_size,
                                         const StreamMetadata* metadata) {
    std::vector<MetadataBlock> blocks;
    if (metadata && metadata->seek_points > 0) {
        // All placeholders until the frames are known.
        const SeekTableFill unfilled =
            seek_fill_start(std::vector<uint64_t>(static_cast<size_t>(metadata->seek_points), 0));
        // A point takes 18 bytes whether filled or not, so the table's length is settled before
        // any frame exists: 100 points take 1800 bytes.
        blocks.push_back({FLAC_BLOCK_SEEKTABLE, seek_table_body(unfilled)});
    }
    // Used without metadata; the comment block is still written, with a count of 0.
    static const std::vector<std::string> kNoTags;
    blocks.push_back({FLAC_BLOCK_VORBIS_COMMENT,
                      vorbis_comment_body(vendor, metadata ? metadata->tags : kNoTags)});
    if (metadata && metadata->picture)
        blocks.push_back({FLAC_BLOCK_PICTURE, picture_body(*metadata->picture)});
    // The pointers in more_pictures are dereferenced unchecked and must not be null.
    if (metadata)
        for (const Picture* picture : metadata->more_pictures)
            blocks.push_back({FLAC_BLOCK_PICTURE, picture_body(*picture)});
    // The test also keeps a negative size from becoming a huge unsigned length.
    if (padding_size > 0) blocks.push_back(padding_block(static_cast<uint32_t>(padding_size)));
    return blocks;
}

}  // namespace tavol
