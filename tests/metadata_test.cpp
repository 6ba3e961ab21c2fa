// The header's optional metadata: tag checks, cover pictures read from
// their own headers, seek points filled from the blocks, the speaker mask.
#include "tavol/metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/image_writer.h"
#include "support/wav_writer.h"

namespace tavol {
namespace {

// The tag is a std::string, not a char pointer, so the row with an embedded NUL reaches check_tag
// with all five of its bytes.
struct TagCase {
    std::string tag;
    TagError expected;
};

// An empty string expects TAG_NO_EQUALS while "=value" expects TAG_EMPTY_NAME, so a missing '=' is
// reported ahead of an empty name. Name bytes must lie in 0x20 to 0x7D, whereas the value only has
// to be well-formed UTF-8.
TEST(Tags, CheckFollowsTheVorbisCommentRules) {
    const std::vector<TagCase> cases = {
        {"ARTIST=Someone", TAG_OK},
        {"TITLE=", TAG_OK},  // an empty value
        {"x=a=b", TAG_OK},   // the first '=' ends the name
        {" !}=v", TAG_OK},   // 0x20 and 0x7D are allowed
        {"TITLE=Gr\xc3\xbc\xc3\x9f \xe2\x99\xab \xf0\x9f\x8e\xb5", TAG_OK},  // 2, 3, 4 bytes
        {"TITLE", TAG_NO_EQUALS},
        {"", TAG_NO_EQUALS},
        {"=value", TAG_EMPTY_NAME},
        {"ART~IST=x", TAG_BAD_NAME},  // 0x7E is not
        {"A\x7f"
         "B=x",
         TAG_BAD_NAME},
        {"A\x1f=x", TAG_BAD_NAME},
        {"\xc3\xa9=x", TAG_BAD_NAME},           // a non-ASCII name
        {"T=\xff", TAG_BAD_VALUE},              // a byte no UTF-8 has
        {"T=\xc3", TAG_BAD_VALUE},              // cut short
        {"T=\xc0\xaf", TAG_BAD_VALUE},          // overlong '/'
        {"T=\xe0\x80\xaf", TAG_BAD_VALUE},      // overlong, three bytes
        {"T=\xed\xa0\x80", TAG_BAD_VALUE},      // a surrogate
        {"T=\xf4\x90\x80\x80", TAG_BAD_VALUE},  // above U+10FFFF
        {"T=\x80", TAG_BAD_VALUE},              // a lone continuation byte
        {"T=\xe2\x99", TAG_BAD_VALUE},          // three-byte form cut short
        {"T=\xf4\x8f\xbf\xbf", TAG_OK},         // U+10FFFF itself
        {std::string("T=a\0b", 5), TAG_OK},     // NUL is UTF-8 too
    };
    for (const TagCase& c : cases) EXPECT_EQ(check_tag(c.tag), c.expected) << c.tag;
}

TEST(Tags, NamesMatchWithoutCase) {
    EXPECT_TRUE(
        tag_has_name("waveformatextensible_channel_mask=0x3", "WAVEFORMATEXTENSIBLE_CHANNEL_MASK"));
    // A shared prefix is not a match: the name has to end exactly where the '=' stands.
    EXPECT_FALSE(tag_has_name("ARTISTS=x", "ARTIST"));
    // Without an '=' the text has no name part, so even equal text is no match.
    EXPECT_FALSE(tag_has_name("ARTIST", "ARTIST"));
}

// An empty tag in a row means that channel_mask_tag should give no tag for that layout.
struct MaskCase {
    int channels;
    uint32_t mask;
    std::string tag;
};

TEST(ChannelMask, TagOnlyForLayoutsOtherThanTheDefault) {
    // Only the lowest set bits count, one per channel. 0x80000006 on two channels has three bits
    // set; the lowest two leave 0x6, which is not the stereo default 0x3, so a tag is expected.
    // 0x7 on four channels has just three bits, too few to place every channel, so no tag is. The
    // hex digits are upper case and padded to at least four.
    const std::vector<MaskCase> cases = {
        {2, 0x3, ""},                                            // the default for stereo
        {2, 0x0, ""},                                            // no mask
        {6, 0x3F, ""},                                           // 5.1 as FLAC assumes it
        {8, 0x63F, ""},                                          // 7.1
        {7, 0x70F, ""},                                          // 6.1
        {1, 0x4, ""},                                            // mono is front centre
        {4, 0x603, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x0603"},  // side speakers
        {6, 0x60F, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x060F"},  // 5.1 with side speakers
        {1, 0x1, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x0001"},
        {2, 0x30003, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x0003" + std::string()},
        {2, 0x80000000u | 0x6, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x0006"},
        {2, 0x30000, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x30000"},  // more than four digits
        {4, 0x7, ""},  // fewer speakers than channels: nothing to say
        {3, 0x7, ""},
    };
    for (const MaskCase& c : cases) {
        std::string expected = c.tag;
        // Extra bits past the channels are dropped: 0x30003 on two channels is
        // the default stereo layout.
        if (c.channels == 2 && c.mask == 0x30003) expected.clear();
        // std::hex comes after the channel count in the stream, so a failure shows the count in
        // decimal and the mask in hex.
        EXPECT_EQ(channel_mask_tag(c.channels, c.mask), expected)
            << c.channels << " channels, mask " << std::hex << c.mask;
    }
}

// The depth is bits per pixel, not per sample: 16-bit RGBA gives 16 * 4 = 64 and 12-bit CMYK gives
// 12 * 4 = 48. The number of colors is nonzero only for images with a palette.
struct PictureCase {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* mime;
    uint32_t width, height, depth, colors;
};

TEST(Picture, ReadsTheImagesOwnHeader) {
    // For palette images the depth is that of the palette's colours, so the 4-bit indexed PNG
    // still expects 24. The GIF size code 5 stands for 2^(5+1) = 64 colors, and -1 leaves the
    // palette out.
    const std::vector<PictureCase> cases = {
        {"RGB PNG", test::make_png(640, 480, 8, 2), "image/png", 640, 480, 24, 0},
        {"RGBA 16-bit PNG", test::make_png(1, 70000, 16, 6), "image/png", 1, 70000, 64, 0},
        {"grey PNG", test::make_png(3, 5, 1, 0), "image/png", 3, 5, 1, 0},
        {"grey+alpha PNG", test::make_png(3, 5, 8, 4), "image/png", 3, 5, 16, 0},
        {"indexed PNG", test::make_png(5, 3, 4, 3, 7), "image/png", 5, 3, 24, 7},
        {"JPEG", test::make_jpeg(300, 200, 8, 3), "image/jpeg", 300, 200, 24, 0},
        {"grey JPEG", test::make_jpeg(17, 9, 8, 1), "image/jpeg", 17, 9, 8, 0},
        {"12-bit CMYK JPEG", test::make_jpeg(65535, 1, 12, 4), "image/jpeg", 65535, 1, 48, 0},
        {"GIF", test::make_gif(33, 17, 5), "image/gif", 33, 17, 24, 64},
        {"GIF without a palette", test::make_gif(2, 2, -1), "image/gif", 2, 2, 24, 0},
    };
    for (const PictureCase& c : cases) {
        // A fresh Picture for each row keeps values read from the previous image from passing for
        // this one's.
        Picture picture;
        ASSERT_EQ(picture_from_image(c.bytes.data(), c.bytes.size(), &picture), PICTURE_OK)
            << c.what;
        // Type 3 is the front cover in FLAC's list of picture types.
        EXPECT_EQ(picture.type, 3u) << c.what;
        EXPECT_EQ(picture.mime_type, c.mime) << c.what;
        EXPECT_EQ(picture.width, c.width) << c.what;
        EXPECT_EQ(picture.height, c.height) << c.what;
        EXPECT_EQ(picture.depth, c.depth) << c.what;
        EXPECT_EQ(picture.colors, c.colors) << c.what;
        // The image is stored whole, byte for byte; reading its header must not strip or rewrite
        // anything.
        EXPECT_EQ(picture.data, c.bytes) << c.what;
    }
}

TEST(Picture, JpegFrameHeaderIsFoundPastOtherMarkers) {
    std::vector<uint8_t> jpeg = test::make_jpeg(40, 30, 8, 3);
    // A comment segment and fill bytes between APP0 and SOF0.
    const std::vector<uint8_t> comment = {0xFF, 0xFF, 0xFE, 0x00, 0x05, 'h', 'i', '!'};
    // The first 20 bytes are the 2-byte start marker and the 18-byte APP0 segment. In the inserted
    // bytes the first 0xFF is fill, 0xFF 0xFE is the comment marker, and the length 5 counts its
    // own two bytes plus the three characters. A reader that miscounts any of these misses the
    // frame header behind them.
    jpeg.insert(jpeg.begin() + 20, comment.begin(), comment.end());
    Picture picture;
    ASSERT_EQ(picture_from_image(jpeg.data(), jpeg.size(), &picture), PICTURE_OK);
    EXPECT_EQ(picture.width, 40u);
    EXPECT_EQ(picture.height, 30u);
}

TEST(Picture, RefusesWhatIsNoCoverItCanDescribe) {
    std::vector<uint8_t> cut_png = test::make_png(4, 4, 8, 2);
    // Twenty bytes hold the 8-byte signature, the chunk length and type, and the width, but end
    // before the height. The image is thus recognised as a PNG yet can't be described.
    cut_png.resize(20);
    std::vector<uint8_t> jpeg_no_frame = test::make_jpeg(4, 4, 8, 3);
    // Keeps the first 20 bytes and the closing 2-byte marker, so the walk over the segments
    // reaches the end of the image without meeting a frame header.
    jpeg_no_frame.erase(jpeg_no_frame.begin() + 20, jpeg_no_frame.end() - 2);
    std::vector<uint8_t> jpeg_bad_length = test::make_jpeg(4, 4, 8, 3);
    jpeg_bad_length[5] = 0xF0;  // the APP0 runs past the end
    const std::string bmp = "BM\x36\0\0\0\0\0\0\0\x36\0\0\0";
    // PICTURE_UNKNOWN is for data whose opening bytes match no supported format; PICTURE_MALFORMED
    // is for data that is recognised but whose header is cut, inconsistent or gives a zero
    // dimension.
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        PictureError expected;
    } cases[] = {
        {"empty", {}, PICTURE_UNKNOWN},
        {"BMP", std::vector<uint8_t>(bmp.begin(), bmp.end()), PICTURE_UNKNOWN},
        {"text", {'h', 'e', 'l', 'l', 'o', '\n'}, PICTURE_UNKNOWN},
        {"cut PNG", cut_png, PICTURE_MALFORMED},
        {"PNG of width 0", test::make_png(0, 4, 8, 2), PICTURE_MALFORMED},
        {"indexed PNG without PLTE", test::make_png(4, 4, 8, 3), PICTURE_MALFORMED},
        {"PNG of colour type 5", test::make_png(4, 4, 8, 5), PICTURE_MALFORMED},
        {"JPEG without a frame header", jpeg_no_frame, PICTURE_MALFORMED},
        {"JPEG segment past the end", jpeg_bad_length, PICTURE_MALFORMED},
        {"JPEG of height 0", test::make_jpeg(4, 0, 8, 3), PICTURE_MALFORMED},
        {"GIF cut short", {'G', 'I', 'F', '8', '9', 'a', 1, 0}, PICTURE_MALFORMED},
        {"GIF of height 0", test::make_gif(4, 0, 1), PICTURE_MALFORMED},
    };
    for (const auto& c : cases) {
        Picture picture;
        // A marker value that no row's image has, to show that a failed call leaves the caller's
        // picture as it was.
        picture.width = 77;
        EXPECT_EQ(picture_from_image(c.bytes.data(), c.bytes.size(), &picture), c.expected)
            << c.what;
        EXPECT_EQ(picture.width, 77u) << c.what << ": changed on failure";
    }
}

TEST(Picture, TheBlockMustFitItsLength) {
    // The body holds 32 bytes of fields and the 9-byte MIME type "image/png".
    const size_t fits = kMaxMetadataBlockLength - 32 - 9;
    const std::vector<uint8_t> base = test::make_png(8, 8, 8, 2);
    // The last argument is the number of padding bytes. Taking off the size of the same image
    // without padding makes the total exactly the largest that fits, which the next assertion
    // confirms.
    std::vector<uint8_t> png = test::make_png(8, 8, 8, 2, 0, fits - base.size());
    ASSERT_EQ(png.size(), fits);
    Picture picture;
    EXPECT_EQ(picture_from_image(png.data(), png.size(), &picture), PICTURE_OK);
    EXPECT_EQ(picture_body_length(picture), kMaxMetadataBlockLength);
    // One byte more would push the body past the largest block length, so the same image must now
    // be refused.
    png.push_back(0);
    EXPECT_EQ(picture_from_image(png.data(), png.size(), &picture), PICTURE_TOO_LARGE);

    const std::string path = test::temp_path(".png");
    ASSERT_TRUE(test::write_file(path, png));
    EXPECT_EQ(picture_from_file(path.c_str(), &picture), PICTURE_TOO_LARGE);
    // The file has to be gone before the next check, which expects a missing path to be
    // unreadable.
    std::remove(path.c_str());
    EXPECT_EQ(picture_from_file(path.c_str(), &picture), PICTURE_UNREADABLE);
    // A directory exists but can't be read as an image file.
    EXPECT_EQ(picture_from_file("/", &picture), PICTURE_UNREADABLE);
}

TEST(Picture, BodyIsTheFlacLayout) {
    Picture picture;
    // The width 258 is 0x0102, so its two low bytes differ and a wrong byte order would show.
    const std::vector<uint8_t> gif = test::make_gif(258, 3, 0);
    ASSERT_EQ(picture_from_image(gif.data(), gif.size(), &picture), PICTURE_OK);
    const std::vector<uint8_t> body = picture_body(picture);
    ASSERT_EQ(body.size(), picture_body_length(picture));
    std::vector<uint8_t> expected = {0, 0, 0, 3, 0, 0, 0, 9};
    for (char c : std::string("image/gif")) expected.push_back(static_cast<uint8_t>(c));
    // In order: an empty description's length, width, height, depth, colors and data length, each
    // 32-bit big-endian. The GIF size code 0 gives 2^(0+1) = 2 colors. The data length is written
    // as a single low byte, which holds only while the GIF is under 256 bytes.
    const std::vector<uint8_t> fields = {0, 0, 0, 0, 0, 0, 1, 2,
                                         0, 0, 0, 3, 0, 0, 0, 24,
                                         0, 0, 0, 2, 0, 0, 0, static_cast<uint8_t>(gif.size())};
    expected.insert(expected.end(), fields.begin(), fields.end());
    expected.insert(expected.end(), gif.begin(), gif.end());
    EXPECT_EQ(body, expected);
}

TEST(SeekTable, TargetsEveryIntervalOfTheDeclaredLength) {
    // The step is 44100 * 3 = 132300 samples, and targets are its multiples below the total.
    EXPECT_EQ(seek_targets(441000, 44100, 3), (std::vector<uint64_t>{0, 132300, 264600, 396900}));
    // 396900 is exactly three steps, and a target equal to the total would lie past the last
    // sample. With one sample more, as in the next line, it becomes valid.
    EXPECT_EQ(seek_targets(396900, 44100, 3), (std::vector<uint64_t>{0, 132300, 264600}));
    EXPECT_EQ(seek_targets(396901, 44100, 3), (std::vector<uint64_t>{0, 132300, 264600, 396900}));
    EXPECT_EQ(seek_targets(1, 44100, 10), (std::vector<uint64_t>{0}));
    EXPECT_TRUE(seek_targets(0, 44100, 10).empty());
    EXPECT_TRUE(seek_targets(441000, 44100, 0).empty());
    // The longest stream at 1 Hz with a point every second: no more points
    // than a block holds, spread to the end.
    const std::vector<uint64_t> many = seek_targets(0xFFFFFFFFu, 1, 1);
    // Must hold before front() and back() are called, which need a vector that isn't empty.
    ASSERT_EQ(many.size(), kMaxSeekPoints);
    EXPECT_EQ(many.front(), 0u);
    // The last target has to lie within about one spacing of the end; merely cutting the list at
    // the limit would leave the rest of the stream without points.
    EXPECT_GE(many.back(), 0xFFFFFFFFu - 0xFFFFFFFFu / kMaxSeekPoints - 1);
    // Strictly rising also means no duplicates. ASSERT stops at the first failure rather than
    // reporting one for each point.
    for (size_t i = 1; i < many.size(); i++) ASSERT_LT(many[i - 1], many[i]);
}

TEST(SeekTable, FillGivesEachTargetTheBlockThatHoldsIt) {
    SeekTableFill fill = seek_fill_start({0, 1000, 1100, 5000, 9000});
    // Blocks of 1024 samples, 300 bytes each, whose first frames hold 512
    // samples (as a variable block size may cut them); the last block short.
    for (uint64_t b = 0; b < 5; b++) seek_fill_block(&fill, b * 1024, b * 300, 1024, 512);
    seek_fill_block(&fill, 5 * 1024, 5 * 300, 100, 100);
    // 0 and 1000 share the first block; 9000 lies past the end.
    ASSERT_EQ(fill.points.size(), 3u);
    // Target 1100 falls in block 1, samples 1024 to 2047, at offset 300; 5000 falls in block 4,
    // samples 4096 to 5119, at offset 4 * 300 = 1200. A point records the block's start rather
    // than the target, and the size of its first frame rather than of the block.
    const SeekPoint expected[] = {{0, 0, 512}, {1024, 300, 512}, {4096, 1200, 512}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(fill.points[i].sample_number, expected[i].sample_number) << i;
        EXPECT_EQ(fill.points[i].stream_offset, expected[i].stream_offset) << i;
        EXPECT_EQ(fill.points[i].frame_samples, expected[i].frame_samples) << i;
    }
    const std::vector<uint8_t> body = seek_table_body(fill);
    // The body has one 18-byte entry for each of the five targets, not for each of the three
    // points, so its size is already known before any block is seen.
    ASSERT_EQ(body.size(), 5u * 18);
    // The second point: sample 1024 is 0x0400 and offset 300 is 0x012C, in eight bytes each, then
    // 512 samples is 0x0200 in two.
    const std::vector<uint8_t> second = {0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 0x2C, 2, 0};
    EXPECT_EQ(std::vector<uint8_t>(body.begin() + 18, body.begin() + 36), second);
    // Placeholders: all ones, then zeros.
    for (size_t p = 3; p < 5; p++) {
        for (size_t k = 0; k < 8; k++) EXPECT_EQ(body[p * 18 + k], 0xFF);
        for (size_t k = 8; k < 18; k++) EXPECT_EQ(body[p * 18 + k], 0);
    }
}

TEST(SeekTable, UnfilledTableIsAllPlaceholders) {
    // The step is 88200 samples, and 5 * 88200 equals the total and is left out, so the targets
    // are 0 to 352800: five of them.
    const SeekTableFill fill = seek_fill_start(seek_targets(441000, 44100, 2));
    const std::vector<uint8_t> body = seek_table_body(fill);
    ASSERT_EQ(body.size(), 5u * 18);
    for (size_t p = 0; p < 5; p++) EXPECT_EQ(body[p * 18], 0xFF);
}

TEST(SeekTable, FrameHeaderSampleCounts) {
    // The high four bits of the third byte choose the block size: 1 is 192, 5 is 576 * 8 = 4608,
    // 12 is 256 * 16 = 4096. Codes 6 and 7 put the size minus one after the coded number, in one
    // or two bytes: 0x0F gives 16, 0x11FF gives 4608. The length of the coded number therefore has
    // to be worked out first.
    const struct {
        std::vector<uint8_t> header;
        // Zero means that no count could be read. The largest size, 0xFFFF + 1 = 65536, needs more
        // than 16 bits.
        uint32_t samples;
    } cases[] = {
        {{0xFF, 0xF8, 0x19, 0x08, 0x00, 0xAA}, 192},
        {{0xFF, 0xF8, 0x59, 0x08, 0x00, 0xAA}, 4608},
        {{0xFF, 0xF8, 0xC9, 0x08, 0x00, 0xAA}, 4096},
        {{0xFF, 0xF8, 0x69, 0x08, 0x05, 0x0F, 0xAA}, 16},          // 8-bit size after the number
        {{0xFF, 0xF9, 0x79, 0x08, 0xC4, 0x80, 0x11, 0xFF}, 4608},  // 2-byte number, 16-bit size
        {{0xFF, 0xF9, 0x79, 0x08, 0xE1, 0x80, 0x80, 0xFF, 0xFF}, 65536},
        {{0xFF, 0xF9, 0x09, 0x08, 0x00}, 0},        // reserved code
        {{0xFE, 0xF8, 0x59, 0x08, 0x00}, 0},        // no sync
        {{0xFF, 0xF8, 0x79, 0x08, 0x00, 0x11}, 0},  // cut short
        {{0xFF, 0xF8, 0x69, 0x08, 0xFF, 0x11}, 0},  // no coded number starts 0xFF
    };
    for (const auto& c : cases)
        EXPECT_EQ(frame_header_samples(c.header.data(), c.header.size()), c.samples);
}

}  // namespace
}  // namespace tavol
