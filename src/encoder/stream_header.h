// The FLAC stream header: the "fLaC" marker, the STREAMINFO block and the
// metadata blocks after it, each placed by the lengths of those before it,
// so that any vendor string, comment or block fits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavol/metadata.h"
#include "tavol/version.h"

namespace tavol {

// The vendor string of every stream Tavol writes.
constexpr std::string_view kVendorString = "Tavol" TAVOL_VERSION_STRING;

// What STREAMINFO says of the stream.
struct StreamInfo {
    uint32_t min_block_size;  // 16 bits
    uint32_t max_block_size;  // 16 bits
    uint32_t min_frame_size;  // 24 bits, 0 when unknown
    uint32_t max_frame_size;  // 24 bits, 0 when unknown
    uint32_t sample_rate;     // 20 bits, Hz
    uint32_t channels;        // 1 to 8
    uint32_t bits_per_sample;
    uint64_t total_samples;  // per channel; 0, or a count past 36 bits, is unknown
    uint8_t md5[16];         // all zero when unknown
};

// One metadata block after STREAMINFO: its type and its body as stored.
struct MetadataBlock {
    uint8_t type;
    std::vector<uint8_t> body;  // at most kMaxMetadataBlockLength bytes
};

// Bytes from the start of the stream to STREAMINFO's body, and its length.
constexpr size_t kStreamInfoOffset = 8;
constexpr size_t kStreamInfoLength = 34;

// The body of a VORBIS_COMMENT block: the vendor string and each comment
// ("NAME=value"), each after its little-endian 32-bit length.
std::vector<uint8_t> vorbis_comment_body(std::string_view vendor,
                                         const std::vector<std::string>& comments);

// A PADDING block of `length` zero bytes.
MetadataBlock padding_block(uint32_t length);

// STREAMINFO's 34 bytes.
void write_stream_info(const StreamInfo& info, uint8_t out[kStreamInfoLength]);

// The length of the header that write_stream_header makes of `blocks`.
size_t stream_header_length(const std::vector<MetadataBlock>& blocks);

// Writes the marker, STREAMINFO, then `blocks` in their order, the last one
// flagged as the last, into `out` (`capacity` bytes). Returns the header's
// length, or -1 when it does not fit or a block is longer than its length
// field can say.
int64_t write_stream_header(const StreamInfo& info, const std::vector<MetadataBlock>& blocks,
                            uint8_t* out, size_t capacity);

// The blocks the encoder puts after STREAMINFO: a SEEKTABLE of placeholders
// when `metadata` asks for seek points, a VORBIS_COMMENT with the vendor
// string and the tags of `metadata` (none without it), a PICTURE when
// `metadata` has one, then, when `padding_size` is above 0, a PADDING block
// of that many bytes.
std::vector<MetadataBlock> header_blocks(std::string_view vendor, int32_t padding_size,
                                         const StreamMetadata* metadata = nullptr);

}  // namespace tavol
