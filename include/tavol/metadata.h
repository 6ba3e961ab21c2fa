// The stream header's optional metadata: Vorbis comments (tags), a cover
// picture, a seek table and the speaker layout of a WAVE_FORMAT_EXTENSIBLE
// input, each checked where it enters and laid out as the FLAC block that
// players and metaflac read.
//
// Everything here is plain data and free functions; nothing prints, nothing
// is shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavol {

// The metadata block types of the FLAC format, as the encoder writes them
// and the decoder reads them.
enum FlacBlockType : uint8_t {
    FLAC_BLOCK_STREAMINFO = 0,
    FLAC_BLOCK_PADDING = 1,
    FLAC_BLOCK_APPLICATION = 2,
    FLAC_BLOCK_SEEKTABLE = 3,
    FLAC_BLOCK_VORBIS_COMMENT = 4,
    FLAC_BLOCK_CUESHEET = 5,
    FLAC_BLOCK_PICTURE = 6,
};

// The largest body a metadata block may have: its length field is 24 bits.
constexpr uint32_t kMaxMetadataBlockLength = (1u << 24) - 1;

// ---- Vorbis comments ----

enum TagError : int32_t {
    TAG_OK = 0,
    TAG_NO_EQUALS,  // no '=' separates NAME from VALUE
    TAG_EMPTY_NAME,
    TAG_BAD_NAME,   // a NAME character outside 0x20 to 0x7D
    TAG_BAD_VALUE,  // VALUE is not valid UTF-8
};

// True when `text` is well-formed UTF-8: no overlong form, no surrogate, no
// code point above U+10FFFF, no sequence cut short.
bool utf8_is_valid(std::string_view text);

// Checks one comment "NAME=VALUE": NAME one or more characters from 0x20 to
// 0x7D other than '=', VALUE any UTF-8 text, possibly empty.
TagError check_tag(std::string_view tag);

// What is wrong with a tag, in a few words ("no '=' after the name").
const char* tag_error_string(TagError error);

// True when the comment's NAME (before its first '=') equals `name` without
// regard to ASCII case, as players match them.
bool tag_has_name(std::string_view tag, std::string_view name);

// ---- Cover picture ----

struct Picture {
    uint32_t type = 3;  // 3: front cover
    std::string mime_type;
    std::string description;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 0;   // bits per pixel
    uint32_t colors = 0;  // palette entries of an indexed image, else 0
    std::vector<uint8_t> data;
};

enum PictureError : int32_t {
    PICTURE_OK = 0,
    PICTURE_UNREADABLE,  // the file cannot be opened or read
    PICTURE_UNKNOWN,     // not a JPEG, PNG or GIF image
    PICTURE_MALFORMED,   // a JPEG, PNG or GIF whose header is cut short or wrong
    PICTURE_TOO_LARGE,   // the PICTURE block would not fit its 24-bit length
};

// Fills `picture` (type 3, no description) from the bytes of an image file:
// MIME type, width, height, depth and palette size from the image's own
// header, whatever its name says. `picture` changes only on PICTURE_OK.
PictureError picture_from_image(const uint8_t* data, size_t size, Picture* picture);

// The same for an image file, read whole; a file too large for the block is
// refused without being read whole.
PictureError picture_from_file(const char* path, Picture* picture);

// The body of a PICTURE block, big-endian fields; its length is
// picture_body_length.
std::vector<uint8_t> picture_body(const Picture& picture);
uint64_t picture_body_length(const Picture& picture);

// ---- Speaker layout ----

// The speaker mask FLAC assumes for `channels` channels when the stream
// says nothing (front left and right for stereo, 5.1 for six, ...); 0 for
// counts outside 1 to 8.
uint32_t default_channel_mask(int32_t channels);

// The comment that carries a WAVE_FORMAT_EXTENSIBLE channel mask, as flac
// writes and reads it ("WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x0033"), or an
// empty string when the mask needs none: no mask (0), the default layout,
// or a mask that assigns fewer speakers than there are channels. Bits
// beyond the first `channels` set ones assign nothing and are dropped.
std::string channel_mask_tag(int32_t channels, uint32_t mask);

// ---- Seek table ----

// One point of a SEEKTABLE: the first sample of a frame, its byte offset
// from the first frame's first byte, and its sample count.
struct SeekPoint {
    uint64_t sample_number;
    uint64_t stream_offset;
    uint32_t frame_samples;
};

// The sample number that marks a point as a placeholder.
constexpr uint64_t kSeekPlaceholder = UINT64_MAX;
// The most points one SEEKTABLE block holds (18 bytes each).
constexpr uint32_t kMaxSeekPoints = kMaxMetadataBlockLength / 18;

// The samples a seek point is wanted at: one every `interval_seconds` of a
// stream of `total_samples` from sample 0, none for an unknown length (0)
// or an interval of 0. Beyond kMaxSeekPoints the points are spread evenly
// over the stream instead.
std::vector<uint64_t> seek_targets(uint64_t total_samples, uint32_t sample_rate,
                                   uint32_t interval_seconds);

// Fills seek points from the blocks of a stream as they are written, in
// stream order. Each target gets the first frame of the last block that
// starts at or before it (with a fixed block size, the frame that holds
// it); a block that two targets share is one point; targets no block
// reached (a stream shorter than declared, or never filled) stay
// placeholders, after the others.
struct SeekTableFill {
    std::vector<uint64_t> targets;  // ascending
    std::vector<SeekPoint> points;  // the filled points, ascending
    size_t next_target = 0;         // the first target no frame has reached yet
};

// A fill with these targets and no point yet.
SeekTableFill seek_fill_start(std::vector<uint64_t> targets);

// Records a block of `block_samples` samples from sample `first_sample`,
// its first frame `offset` bytes after the stream's first frame and
// holding `first_frame_samples` (the whole block but with a variable block
// size). A block that reaches no new target changes nothing.
void seek_fill_block(SeekTableFill* fill, uint64_t first_sample, uint64_t offset,
                     uint32_t block_samples, uint32_t first_frame_samples);

// The points as a SEEKTABLE body: the filled ones, then a placeholder for
// every target left, targets.size() points in all.
std::vector<uint8_t> seek_table_body(const SeekTableFill& fill);

// Where the SEEKTABLE's body starts in a stream header that has one: it
// comes right after the marker and STREAMINFO, so the final points can be
// written over the placeholders there.
constexpr size_t kSeekTableBodyOffset = 4 + 4 + 34 + 4;

// The sample count of a FLAC frame from its header at `frame` (`size`
// bytes), or 0 when the bytes hold no frame header.
uint32_t frame_header_samples(const uint8_t* frame, size_t size);

// ---- The header's optional blocks ----

// What a stream's header holds beyond STREAMINFO, the vendor string and the
// padding; the caller owns it and keeps it alive through encoder_init.
struct StreamMetadata {
    std::vector<std::string> tags;     // "NAME=VALUE", each passing check_tag, in order
    const Picture* picture = nullptr;  // a PICTURE block when set
    // Further PICTURE blocks after it, in order (a FLAC input's own
    // pictures, carried over); the caller owns them as it owns `picture`.
    std::vector<const Picture*> more_pictures;
    uint32_t seek_points = 0;  // SEEKTABLE points, placeholders until filled
};

}  // namespace tavol
