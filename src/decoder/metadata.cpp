// The stream header: the "fLaC" marker (after an ID3v2 tag, when a tagger
// put one in front), STREAMINFO, and every other metadata block, parsed or
// skipped by its length; and the texts of the decoder's errors.
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "decoder/metadata_reader.h"
#include "tavol/decoder.h"

namespace tavol {
namespace {

// FLAC block headers and STREAMINFO store numbers big-endian: the bytes 00 00 22 give 34, the body
// length STREAMINFO must have. The caller guarantees three readable bytes.
uint32_t be24(const uint8_t* p) {
    return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
}
// Only the lengths inside a VORBIS_COMMENT are little-endian. Each byte is widened to uint32_t
// before its shift, since a byte of 0x80 or more shifted by 24 as an int would reach the sign bit.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | be24(p + 1);
}

// A VORBIS_COMMENT body: vendor string and a count of fields, each a
// little-endian length and that many bytes, all within the block.
bool vorbis_comment_sound(const std::vector<uint8_t>& body) {
    const size_t size = body.size();
    size_t pos = 0;
    if (size < 8) return false;
    const uint32_t vendor = le32(body.data());
    // The 8 bytes set aside are the vendor length and the field count, so a vendor string that
    // passes here leaves the count readable without another check.
    if (vendor > size - 8) return false;
    pos = 4 + size_t(vendor);
    const uint32_t count = le32(body.data() + pos);
    pos += 4;
    for (uint32_t i = 0; i < count; i++) {
        // pos never exceeds size, so size - pos cannot wrap. A huge count costs nothing, as the
        // walk stops at the first field the body cannot hold. Bytes left over after the last field
        // are accepted.
        if (size - pos < 4) return false;
        const uint32_t length = le32(body.data() + pos);
        pos += 4;
        if (length > size - pos) return false;
        pos += length;
    }
    return true;
}

// A PICTURE body: type, MIME type, description, four numbers and the data,
// each length within the block.
bool picture_sound(const std::vector<uint8_t>& body) {
    const size_t size = body.size();
    // Starts past the picture type, which is not checked. The two passes below step over the MIME
    // type and the description.
    size_t pos = 4;
    for (int text = 0; text < 2; text++) {
        if (size < pos + 4) return false;
        const uint32_t length = be32(body.data() + pos);
        pos += 4;
        if (length > size - pos) return false;
        pos += length;
    }
    if (size < pos + 20) return false;
    // The data length follows the four 4-byte numbers, hence 16 bytes on; those numbers are not
    // checked.
    const uint32_t data_length = be32(body.data() + pos + 16);
    pos += 20;
    return data_length <= size - pos;
}

// Checks structure only, not values. A seek table must be whole 18-byte entries, so 36 bytes pass,
// 40 fail and an empty table passes.
bool block_sound(uint8_t type, const std::vector<uint8_t>& body) {
    switch (type) {
        case FLAC_BLOCK_SEEKTABLE:
            return body.size() % 18 == 0;
        case FLAC_BLOCK_VORBIS_COMMENT:
            return vorbis_comment_sound(body);
        case FLAC_BLOCK_PICTURE:
            return picture_sound(body);
        default:
            return true;
    }
}

// The metadata worth keeping for re-encoding, up to a bound on their total:
// a stream's tags and pictures, never a way to fill memory.
constexpr uint64_t kMaxKeptMetadata = 256u << 20;

bool kept(uint8_t type) {
    return type == FLAC_BLOCK_SEEKTABLE || type == FLAC_BLOCK_VORBIS_COMMENT ||
           type == FLAC_BLOCK_PICTURE;
}

// Borrows the caller's bytes. pos stays at or below length, which keeps the subtraction in take()
// from wrapping; a take that fails moves nothing.
struct MemorySource {
    const uint8_t* data;
    size_t length;
    size_t pos = 0;
    // Copies n bytes (or skips them when `to` is null); false at the end.
    bool take(uint8_t* to, size_t n) {
        if (length - pos < n) return false;
        if (to) std::memcpy(to, data + pos, n);
        pos += n;
        return true;
    }
    // Memory can only run out, never fail to read, so the status the parser chose for the shortage
    // stands.
    bool failed() const { return false; }
};

}  // namespace

// The header is reset first and filled block by block, so after a failure it may still hold the
// blocks that came before the fault.
template <typename Source>
int32_t read_stream_header(Source& src, FlacStreamHeader* header, DecodeError* error) {
    *header = FlacStreamHeader{};
    // Advances only once a whole piece has been read, so an error inside a block reports the
    // offset where that block's 4-byte header starts.
    uint64_t offset = 0;
    const auto fail = [&](int32_t status) {
        if (error) {
            *error = DecodeError{};
            // A short read looks the same to take() whether the input ended or broke; asking the
            // source here turns the second case into a read error.
            error->status = src.failed() ? DECODE_READ_ERROR : status;
            error->offset = offset;
        }
        return error ? error->status : status;
    };
    uint8_t marker[4];
    if (!src.take(marker, 4)) return fail(DECODE_NOT_FLAC);
    if (std::memcmp(marker, "ID3", 3) == 0) {
        // ID3v2: 10 bytes of header, then a 28-bit size in 7-bit bytes.
        uint8_t rest[6];
        if (!src.take(rest, 6)) return fail(DECODE_NOT_FLAC);
        // The marker already took four of the tag's ten header bytes, so the size sits in rest[2]
        // to rest[5]. Size bytes 00 00 02 01 give 2 * 128 + 1 = 257, and the FLAC marker is then
        // expected at offset 267.
        const uint32_t size = (uint32_t(rest[2] & 0x7F) << 21) | (uint32_t(rest[3] & 0x7F) << 14) |
                              (uint32_t(rest[4] & 0x7F) << 7) | (rest[5] & 0x7F);
        offset = 10;
        if (!src.take(nullptr, size)) return fail(DECODE_NOT_FLAC);
        offset += size;
        if (!src.take(marker, 4)) return fail(DECODE_NOT_FLAC);
    }
    if (std::memcmp(marker, "fLaC", 4) != 0) return fail(DECODE_NOT_FLAC);
    offset += 4;

    bool last = false;
    bool first = true;
    uint64_t kept_bytes = 0;
    while (!last) {
        uint8_t head[4];
        if (!src.take(head, 4)) return fail(DECODE_TRUNCATED);
        // The top bit marks the last block, whose body is still read before the loop ends.
        last = (head[0] & 0x80) != 0;
        const uint8_t type = head[0] & 0x7F;
        const uint32_t length = be24(head + 1);
        if (type == 127) return fail(DECODE_BAD_METADATA);
        // One comparison refuses both a stream that does not begin with STREAMINFO and a second
        // STREAMINFO later on.
        if (first != (type == FLAC_BLOCK_STREAMINFO)) return fail(DECODE_BAD_STREAMINFO);
        if (type == FLAC_BLOCK_STREAMINFO) {
            uint8_t s[34];
            if (length != 34) return fail(DECODE_BAD_STREAMINFO);
            if (!src.take(s, 34)) return fail(DECODE_TRUNCATED);
            FlacStreamInfo& info = header->info;
            info.min_block_size = (uint32_t(s[0]) << 8) | s[1];
            info.max_block_size = (uint32_t(s[2]) << 8) | s[3];
            info.min_frame_size = be24(s + 4);
            info.max_frame_size = be24(s + 7);
            // Rate, channels and sample width share bytes across their borders: 20, 3 and 5 bits.
            // With s[10] to s[13] as 0A C4 42 F0, the rate is 0xAC44 = 44100, channels 1 + 1 = 2
            // and the width 15 + 1 = 16.
            info.sample_rate = (uint32_t(s[10]) << 12) | (uint32_t(s[11]) << 4) | (s[12] >> 4);
            info.channels = ((s[12] >> 1) & 7) + 1u;
            info.bits_per_sample = (((s[12] & 1u) << 4) | (s[13] >> 4)) + 1u;
            // A 36-bit count, its top four bits in the low half of s[13]. Zero means the total is
            // unknown, and the stream decoder then skips its count checks.
            info.total_samples = (uint64_t(s[13] & 0x0F) << 32) | be32(s + 14);
            std::memcpy(info.md5, s + 18, 16);
            // A maximum frame size of zero means unknown, so the minimum is compared with it only
            // when it is set.
            if (info.sample_rate == 0 || info.bits_per_sample < 4 || info.max_block_size == 0 ||
                info.min_block_size > info.max_block_size ||
                (info.max_frame_size != 0 && info.min_frame_size > info.max_frame_size))
                return fail(DECODE_BAD_STREAMINFO);
        } else if (kept(type)) {
            // Counted before the body is allocated, so a block that would pass the bound is
            // refused without taking its memory.
            kept_bytes += length;
            if (kept_bytes > kMaxKeptMetadata) return fail(DECODE_BAD_METADATA);
            FlacMetadataBlock block;
            block.type = type;
            block.body.resize(length);
            if (!src.take(block.body.data(), length)) return fail(DECODE_TRUNCATED);
            if (!block_sound(type, block.body)) return fail(DECODE_BAD_METADATA);
            header->blocks.push_back(std::move(block));
        } else {
            if (!src.take(nullptr, length)) return fail(DECODE_TRUNCATED);
        }
        offset += 4 + uint64_t(length);
        first = false;
    }
    header->audio_offset = offset;
    return DECODE_OK;
}

// The template's body is visible only in this source file, so the stream decoder, which includes
// just the declaration, links against this instantiation.
template int32_t read_stream_header<FileSource>(FileSource&, FlacStreamHeader*, DecodeError*);

int32_t flac_parse_header(const uint8_t* data, size_t length, FlacStreamHeader* header,
                          DecodeError* error) {
    // Null data with zero length is let through and ends as DECODE_NOT_FLAC. A bad argument
    // returns before the error is touched.
    if (!header || (!data && length != 0)) return DECODE_BAD_ARGUMENT;
    MemorySource src{data, length};
    return read_stream_header(src, header, error);
}

bool flac_find_tag(const FlacStreamHeader& header, const char* name, std::string* value) {
    const size_t name_length = std::strlen(name);
    for (const FlacMetadataBlock& block : header.blocks) {
        // The walk below does no bounds checks of its own; it relies on this test having proved
        // every length in the body.
        if (block.type != FLAC_BLOCK_VORBIS_COMMENT || !vorbis_comment_sound(block.body)) continue;
        const uint8_t* p = block.body.data();
        size_t pos = 4 + size_t(le32(p));
        const uint32_t count = le32(p + pos);
        pos += 4;
        for (uint32_t i = 0; i < count; i++) {
            const uint32_t length = le32(p + pos);
            pos += 4;
            const char* field = reinterpret_cast<const char*>(p + pos);
            pos += length;
            // A field must be longer than the name, which also keeps the read of the '=' position
            // inside it.
            if (length <= name_length || field[name_length] != '=') continue;
            bool same = true;
            for (size_t j = 0; j < name_length && same; j++)
                same = std::toupper(static_cast<unsigned char>(field[j])) ==
                       std::toupper(static_cast<unsigned char>(name[j]));
            if (!same) continue;
            // For the name TITLE, the field "title=Song" has length 10, so 10 - 5 - 1 = 4 bytes
            // are copied from index 6. "TITLE=" yields an empty value and still counts as found.
            // The first match wins when a tag repeats.
            if (value) value->assign(field + name_length + 1, length - name_length - 1);
            return true;
        }
    }
    return false;
}

// Returns string literals, so callers need not free or copy them; a status outside the list gets
// the default text.
const char* decode_status_text(int32_t status) {
    switch (status) {
        case DECODE_OK:
            return "no error";
        case DECODE_READ_ERROR:
            return "read error";
        case DECODE_NOT_FLAC:
            return "not a FLAC stream";
        case DECODE_BAD_METADATA:
            return "malformed metadata block";
        case DECODE_BAD_STREAMINFO:
            return "invalid STREAMINFO block";
        case DECODE_TRUNCATED:
            return "stream ends inside a frame";
        case DECODE_LOST_SYNC:
            return "no frame sync code where a frame must start";
        case DECODE_BAD_FRAME_HEADER:
            return "invalid frame header";
        case DECODE_HEADER_CRC:
            return "frame header CRC-8 mismatch";
        case DECODE_FRAME_MISMATCH:
            return "frame does not match STREAMINFO";
        case DECODE_FRAME_ORDER:
            return "frame out of sequence";
        case DECODE_BAD_SUBFRAME:
            return "invalid subframe";
        case DECODE_BAD_RESIDUAL:
            return "invalid residual coding";
        case DECODE_FRAME_CRC:
            return "frame CRC-16 mismatch";
        case DECODE_SAMPLE_COUNT:
            return "sample count differs from STREAMINFO";
        case DECODE_MD5_MISMATCH:
            return "MD5 signature mismatch";
        case DECODE_NO_MEMORY:
            return "out of memory";
        case DECODE_BAD_ARGUMENT:
            return "invalid argument";
        default:
            return "unknown error";
    }
}

std::string decode_error_text(const DecodeError& error) {
    // Large enough for the longest text: two 20-digit numbers and the words around them take 58
    // characters.
    char where[96];
    if (error.in_frame) {
        std::snprintf(where, sizeof where, " (frame %" PRIu64 " at byte %" PRIu64 ")", error.frame,
                      error.offset);
    } else {
        std::snprintf(where, sizeof where, " (at byte %" PRIu64 ")", error.offset);
    }
    return std::string(decode_status_text(error.status)) + where;
}

}  // namespace tavol
