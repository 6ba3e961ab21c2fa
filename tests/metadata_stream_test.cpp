// Tags, covers, seek tables and speaker layouts in files the executable
// writes, read back through libFLAC's metadata interface and seeking
// decoder, and through Xiph's metaflac and flac.
#include <FLAC/metadata.h>
#include <FLAC/stream_decoder.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/flac_oracle.h"
#include "support/image_writer.h"
#include "support/tavol_runner.h"
#include "support/wav_writer.h"
#include "tavol/metadata.h"
#include "tavol/version.h"

namespace tavol {
namespace {

using test::read_file;
using test::run_tavol;
using test::temp_path;
using test::write_file;

// Files a test makes, removed when it ends.
class TempFiles {
  public:
    TempFiles() = default;
    // A copy would hold the same paths and remove the files while the original still needs them.
    TempFiles(const TempFiles&) = delete;
    TempFiles& operator=(const TempFiles&) = delete;
    // The result of remove is ignored, because a path may have been handed out for a file that the
    // program did not write.
    ~TempFiles() {
        for (const std::string& path : paths_) std::remove(path.c_str());
    }
    // With no bytes this only reserves a name, for the executable to write to, and the destructor
    // still removes whatever appears there. The path is returned as a copy, so it stays valid when
    // later calls make the vector grow.
    std::string make(const std::string& suffix, const std::vector<uint8_t>& bytes = {}) {
        paths_.push_back(temp_path(suffix));
        if (!bytes.empty()) write_file(paths_.back(), bytes);
        return paths_.back();
    }

  private:
    std::vector<std::string> paths_;
};

// The metadata blocks of a FLAC file in their order, copied out of libFLAC.
struct Blocks {
    // Owns its blocks: the destructor deletes them through libFLAC, which is why copying is ruled
    // out below.
    std::vector<FLAC__StreamMetadata*> list;
    Blocks() = default;
    Blocks(const Blocks&) = delete;
    Blocks& operator=(const Blocks&) = delete;
    ~Blocks() {
        for (FLAC__StreamMetadata* block : list) FLAC__metadata_object_delete(block);
    }
    std::vector<FLAC__MetadataType> types() const {
        std::vector<FLAC__MetadataType> t;
        for (const FLAC__StreamMetadata* block : list) t.push_back(block->type);
        return t;
    }
    // Gives the first block of the type, or null when there is none. The pointer is borrowed and
    // ends with this object.
    const FLAC__StreamMetadata* find(FLAC__MetadataType type) const {
        for (const FLAC__StreamMetadata* block : list)
            if (block->type == type) return block;
        return nullptr;
    }
};

// Appends the blocks to the caller's list and returns false if the file cannot be opened as FLAC
// or a block cannot be read. Blocks read before such a failure stay in the list and are freed with
// it.
bool read_blocks(const std::string& path, Blocks* blocks) {
    FLAC__Metadata_SimpleIterator* it = FLAC__metadata_simple_iterator_new();
    if (!it) return false;
    // The two flags open the file read-only and do not ask for its times and owner to be
    // preserved.
    bool ok = FLAC__metadata_simple_iterator_init(it, path.c_str(), true, false);
    while (ok) {
        // Returns a new object that the caller must delete; pushing it into the list hands it to
        // Blocks.
        FLAC__StreamMetadata* block = FLAC__metadata_simple_iterator_get_block(it);
        if (!block) {
            ok = false;
            break;
        }
        blocks->list.push_back(block);
        // A false result here means that the last block has been passed, which is the normal end,
        // so ok stays true.
        if (!FLAC__metadata_simple_iterator_next(it)) break;
    }
    FLAC__metadata_simple_iterator_delete(it);
    return ok;
}

std::vector<std::string> comments_of(const Blocks& blocks) {
    std::vector<std::string> comments;
    const FLAC__StreamMetadata* vc = blocks.find(FLAC__METADATA_TYPE_VORBIS_COMMENT);
    if (!vc) return comments;
    for (uint32_t i = 0; i < vc->data.vorbis_comment.num_comments; i++) {
        const auto& entry = vc->data.vorbis_comment.comments[i];
        // Built from the stored length rather than up to a terminator, so a zero byte inside a
        // comment would show up in the comparison.
        comments.emplace_back(reinterpret_cast<const char*>(entry.entry), entry.length);
    }
    return comments;
}

// Where the first frame starts: after the marker and every metadata block.
size_t audio_offset(const std::vector<uint8_t>& flac) {
    // The first 4 bytes are the stream marker.
    size_t at = 4;
    for (;;) {
        // A header cut off by the end of the file gives 0, which cannot be a real offset since the
        // marker alone takes 4 bytes.
        if (at + 4 > flac.size()) return 0;
        const bool last = (flac[at] & 0x80) != 0;
        // A block header is one byte of flag and type, then a 24-bit big-endian length that leaves
        // out the header itself. A first block of 34 bytes moves from 4 to 4 + 4 + 34 = 42.
        at += 4 + (static_cast<size_t>(flac[at + 1]) << 16 |
                   static_cast<size_t>(flac[at + 2]) << 8 | flac[at + 3]);
        if (last) return at;
    }
}

// A signal that LPC does not reduce to nothing, a tone under noise, whose
// noise comes in bursts of 1500 samples: enough change within a block that a
// variable block size cuts blocks into frames of several sizes.
std::vector<int32_t> music(int channels, int frames, uint32_t seed) {
    std::vector<int32_t> out = test::sine_wave(channels, frames, 440.0, 44100, 9000.0);
    const std::vector<int32_t> noise = test::white_noise(channels, frames, seed, 6000);
    for (size_t i = 0; i < out.size(); i++) {
        // The index is turned into a frame first, so all channels change together. One burst in
        // three has the full noise and the other two a 64th of it: in stereo, index 9001 is frame
        // 4500, which is burst 3 and loud.
        const size_t burst = i / static_cast<size_t>(channels) / 1500;
        out[i] += burst % 3 == 0 ? noise[i] : noise[i] / 64;
    }
    return out;
}

struct Encoded {
    test::TavolRun run;
    std::vector<uint8_t> bytes;
};

// Writes the WAV, runs the executable as "-q", the given options, the input, then "-o" and the
// output, and reads the result into memory. The exit status is not checked here; callers do that
// before they use the bytes. Both files belong to the caller's TempFiles.
Encoded encode(TempFiles* files, const std::vector<uint8_t>& wav, std::vector<std::string> args,
               const test::RunSetup& setup = {}) {
    const std::string in = files->make(".wav", wav);
    const std::string out = files->make(".flac");
    args.insert(args.begin(), "-q");
    args.push_back(in);
    args.push_back("-o");
    args.push_back(out);
    Encoded e;
    e.run = run_tavol(args, setup);
    e.bytes = read_file(out);
    return e;
}

TEST(MetadataStream, TagsCoverAndSeekTableInTheirOrder) {
    TempFiles files;
    // The cover is a file of its own, given to the executable by path.
    const std::vector<uint8_t> png = test::make_png(300, 200, 8, 6, 0, 2000);
    const std::string cover = files.make(".png", png);
    const std::vector<int32_t> samples = music(2, 44100 * 3, 1);
    const std::string out = files.make(".flac");
    const std::string in = files.make(".wav", test::make_wav({}, samples));
    // Holds UTF-8 characters of two, three and four bytes, which must come back byte for byte.
    const std::string utf8 = "TITLE=Gr\xc3\xbc\xc3\x9f \xe2\x99\xab \xf0\x9f\x8e\xb5";
    // Two ARTIST tags with another between them, and a tag with an empty value: neither sorting,
    // merging nor dropping would pass the comparison below.
    const test::TavolRun run = run_tavol({"-q", "-T", "ARTIST=B", "-T", utf8, "-T", "ARTIST=A",
                                          "-T", "comment=", "-i", cover, "-S", "1", in, "-o", out});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");

    Blocks blocks;
    ASSERT_TRUE(read_blocks(out, &blocks));
    // The seek table comes right after STREAMINFO although -S was the last option given, so the
    // block order does not follow the command line.
    EXPECT_EQ(blocks.types(), (std::vector<FLAC__MetadataType>{
                                  FLAC__METADATA_TYPE_STREAMINFO, FLAC__METADATA_TYPE_SEEKTABLE,
                                  FLAC__METADATA_TYPE_VORBIS_COMMENT, FLAC__METADATA_TYPE_PICTURE,
                                  FLAC__METADATA_TYPE_PADDING}));
    EXPECT_EQ(comments_of(blocks),
              (std::vector<std::string>{"ARTIST=B", utf8, "ARTIST=A", "comment="}));
    const FLAC__StreamMetadata* vc = blocks.find(FLAC__METADATA_TYPE_VORBIS_COMMENT);
    ASSERT_NE(vc, nullptr);
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(vc->data.vorbis_comment.vendor_string.entry)),
        "Tavol" TAVOL_VERSION_STRING);
    const FLAC__StreamMetadata* padding = blocks.find(FLAC__METADATA_TYPE_PADDING);
    ASSERT_NE(padding, nullptr);
    // The amount of padding written when no -p is given.
    EXPECT_EQ(padding->length, 4096u);
    const FLAC__StreamMetadata* seek = blocks.find(FLAC__METADATA_TYPE_SEEKTABLE);
    ASSERT_NE(seek, nullptr);
    // Three seconds at one point a second give points at 0, 1 and 2 seconds. Second 3 is the end
    // of the audio, where no sample is left to point to.
    EXPECT_EQ(seek->data.seek_table.num_points, 3u);
    EXPECT_TRUE(FLAC__format_seektable_is_legal(&seek->data.seek_table));

    const test::DecodedStream decoded = test::decode_flac_file(out);
    ASSERT_TRUE(decoded.clean()) << decoded.state;
    EXPECT_EQ(decoded.computed_md5(),
              std::vector<uint8_t>(decoded.md5, decoded.md5 + sizeof decoded.md5));
    ASSERT_EQ(decoded.samples.size(), 2u);
    // The input is interleaved, so frame i of the second channel is at 2 * i + 1. This is a spot
    // check at one frame in 997.
    for (size_t i = 0; i < decoded.samples[0].size(); i += 997)
        ASSERT_EQ(decoded.samples[1][i], samples[2 * i + 1]) << i;
}

TEST(MetadataStream, CoversKeepTheirDimensionsAndBytes) {
    struct Cover {
        const char* suffix;
        std::vector<uint8_t> bytes;
        const char* mime;
        uint32_t width, height, depth, colors;
    };
    // The color count is 0 unless the image has a palette. The 4-bit PNG has 12 palette entries
    // and the GIF 256, and both still have a depth of 24, the bits of a palette color rather than
    // of a stored pixel.
    const Cover covers[] = {
        {".png", test::make_png(640, 480, 8, 2, 0, 5000), "image/png", 640, 480, 24, 0},
        {".png", test::make_png(16, 16, 4, 3, 12), "image/png", 16, 16, 24, 12},
        {".jpg", test::make_jpeg(1200, 1100, 8, 3), "image/jpeg", 1200, 1100, 24, 0},
        // The name does not decide the type: a GIF called .jpg is a GIF.
        {".jpg", test::make_gif(48, 40, 7), "image/gif", 48, 40, 24, 256},
    };
    const std::vector<uint8_t> wav = test::make_wav({}, music(2, 20000, 2));
    for (const Cover& c : covers) {
        SCOPED_TRACE(c.mime);
        // Declared inside the loop so that the files of one cover are gone before the next is
        // tried.
        TempFiles files;
        const std::string image = files.make(c.suffix, c.bytes);
        // With -p 0 there is no padding block at all, rather than an empty one, and without -S no
        // seek table, so three blocks are expected.
        const Encoded e = encode(&files, wav, {"-i", image, "-p", "0"});
        ASSERT_EQ(e.run.status, 0) << e.run.err;
        const std::string out = files.make(".flac", e.bytes);
        Blocks blocks;
        ASSERT_TRUE(read_blocks(out, &blocks));
        EXPECT_EQ(blocks.types(),
                  (std::vector<FLAC__MetadataType>{FLAC__METADATA_TYPE_STREAMINFO,
                                                   FLAC__METADATA_TYPE_VORBIS_COMMENT,
                                                   FLAC__METADATA_TYPE_PICTURE}));
        const FLAC__StreamMetadata* block = blocks.find(FLAC__METADATA_TYPE_PICTURE);
        ASSERT_NE(block, nullptr);
        const FLAC__StreamMetadata_Picture& p = block->data.picture;
        EXPECT_EQ(p.type, FLAC__STREAM_METADATA_PICTURE_TYPE_FRONT_COVER);
        EXPECT_STREQ(p.mime_type, c.mime);
        EXPECT_STREQ(reinterpret_cast<const char*>(p.description), "");
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        EXPECT_EQ(p.depth, c.depth);
        EXPECT_EQ(p.colors, c.colors);
        // The length must agree before the bytes are compared; the image has to be embedded whole
        // and unchanged.
        ASSERT_EQ(p.data_length, c.bytes.size());
        EXPECT_EQ(std::vector<uint8_t>(p.data, p.data + p.data_length), c.bytes);
        EXPECT_TRUE(test::decode_flac(e.bytes).clean());
    }
}

// Decodes `path` from the sample `target` on after seeking there: the
// samples the decoder delivers for the frame it lands in, per channel.
struct SeekResult {
    // Cleared by a failed seek or by a decoder error reported during one.
    bool ok = false;
    std::vector<std::vector<int32_t>> samples;
};

FLAC__StreamDecoderWriteStatus seek_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const buffer[], void* client) {
    auto* r = static_cast<SeekResult*>(client);
    // Replaces whatever an earlier call stored, so the result holds the last frame delivered and
    // not a run of frames.
    r->samples.assign(frame->header.channels, {});
    for (uint32_t c = 0; c < frame->header.channels; c++)
        r->samples[c].assign(buffer[c], buffer[c] + frame->header.blocksize);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// libFLAC reports stream errors here and may carry on decoding, so the error has to be recorded
// for the seek to count as failed.
void seek_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client) {
    static_cast<SeekResult*>(client)->ok = false;
}

class SeekingDecoder {
  public:
    explicit SeekingDecoder(const std::string& path) : decoder_(FLAC__stream_decoder_new()) {
        // The steps run in order and stop at the first failure. Reading to the end of the metadata
        // leaves the decoder at the first frame, with the seek table already known to it.
        ready_ =
            decoder_ &&
            FLAC__stream_decoder_init_file(decoder_, path.c_str(), seek_write, nullptr, seek_error,
                                           &result_) == FLAC__STREAM_DECODER_INIT_STATUS_OK &&
            FLAC__stream_decoder_process_until_end_of_metadata(decoder_);
    }
    // libFLAC holds the address of result_ as its client data, and the destructor deletes the
    // decoder, so a copy would share both.
    SeekingDecoder(const SeekingDecoder&) = delete;
    SeekingDecoder& operator=(const SeekingDecoder&) = delete;
    ~SeekingDecoder() {
        if (decoder_) FLAC__stream_decoder_delete(decoder_);
    }
    // Must be checked before seek is called, since the decoder may be null or not opened.
    bool ready() const { return ready_; }
    SeekResult seek(uint64_t target) {
        // Reset before the seek because the callbacks fill result_ while the seek is still
        // running. Setting ok first lets either the error callback or the failed return clear it.
        result_ = SeekResult{};
        result_.ok = true;
        if (!FLAC__stream_decoder_seek_absolute(decoder_, target)) {
            result_.ok = false;
            // A failed seek can leave libFLAC in its seek error state, which must be flushed
            // before the decoder can be used again.
            FLAC__stream_decoder_flush(decoder_);
        }
        return result_;
    }

  private:
    FLAC__StreamDecoder* decoder_;
    SeekResult result_;
    bool ready_ = false;
};

// libFLAC trims the frame it lands in so that the first sample delivered is the target itself,
// even in the middle of a frame. That is why the comparison starts at the target and not at a
// frame's start.
void expect_seek_lands(SeekingDecoder* decoder, const std::vector<int32_t>& samples, int channels,
                       uint64_t target) {
    const SeekResult r = decoder->seek(target);
    // An ASSERT leaves this function only; the caller goes on to its next seek.
    ASSERT_TRUE(r.ok) << "seek to " << target;
    ASSERT_EQ(r.samples.size(), static_cast<size_t>(channels));
    ASSERT_FALSE(r.samples[0].empty()) << "seek to " << target;
    // Frame target + i of channel c sits at (target + i) * channels + c in the interleaved input:
    // a stereo seek to 1000 compares i = 2 of channel 1 with index 2005.
    for (int c = 0; c < channels; c++)
        for (size_t i = 0; i < r.samples[c].size(); i++)
            ASSERT_EQ(r.samples[c][i], samples[(target + i) * channels + c])
                << "seek to " << target << ", sample " << i << ", channel " << c;
}

// Every point of a table the executable filled is a frame of the stream:
// its first sample, its distance from the first frame, its sample count;
// the points ascend, the placeholders come last. libFLAC then seeks to
// every point and to random samples and delivers exactly the samples there.
void check_seek_table(const std::string& path, const std::vector<int32_t>& samples, int channels,
                      size_t expected_points, size_t expected_placeholders) {
    Blocks blocks;
    ASSERT_TRUE(read_blocks(path, &blocks));
    const FLAC__StreamMetadata* block = blocks.find(FLAC__METADATA_TYPE_SEEKTABLE);
    ASSERT_NE(block, nullptr);
    // Refers into the libFLAC object, so blocks has to live as long as the table is used.
    const FLAC__StreamMetadata_SeekTable& table = block->data.seek_table;
    // Placeholders count as points in the block, so the two expectations are added.
    ASSERT_EQ(table.num_points, expected_points + expected_placeholders);
    EXPECT_TRUE(FLAC__format_seektable_is_legal(&table));

    const std::vector<uint8_t> flac = read_file(path);
    const size_t first_frame = audio_offset(flac);
    ASSERT_GT(first_frame, 0u);
    const test::DecodedStream decoded = test::decode_flac(flac);
    ASSERT_TRUE(decoded.clean());
    for (uint32_t i = 0; i < table.num_points; i++) {
        const FLAC__StreamMetadata_SeekPoint& point = table.points[i];
        SCOPED_TRACE("point " + std::to_string(i));
        // Points beyond the filled ones must be placeholders, which have no frame to look for.
        if (i >= expected_points) {
            EXPECT_EQ(point.sample_number, FLAC__STREAM_METADATA_SEEKPOINT_PLACEHOLDER);
            continue;
        }
        ASSERT_NE(point.sample_number, FLAC__STREAM_METADATA_SEEKPOINT_PLACEHOLDER);
        // Strictly greater, so two points for the same frame would fail.
        if (i > 0) {
            EXPECT_GT(point.sample_number, table.points[i - 1].sample_number);
        }
        size_t frame = 0;
        // Looks for the frame that starts exactly at the point's sample. Reaching the end of the
        // list means the point names a sample inside a frame, or none at all.
        while (frame < decoded.frame_first_sample.size() &&
               decoded.frame_first_sample[frame] != point.sample_number)
            frame++;
        ASSERT_LT(frame, decoded.frame_first_sample.size()) << "no frame starts there";
        EXPECT_EQ(point.frame_samples, decoded.block_sizes[frame]);
        // A point's offset counts from the first frame, not from the start of the file, so a first
        // point with offset 0 lies at first_frame.
        const size_t at = first_frame + point.stream_offset;
        ASSERT_LT(at, flac.size());
        EXPECT_EQ(frame_header_samples(flac.data() + at, flac.size() - at), point.frame_samples)
            << "no frame header at the point's offset";
    }

    // One decoder serves all the seeks, so each starts from where the last one stopped and the
    // random targets jump backwards as well as forwards.
    SeekingDecoder decoder(path);
    ASSERT_TRUE(decoder.ready());
    // The length in frames. It must not be 0, as the random targets are taken modulo this value.
    const uint64_t total = samples.size() / static_cast<size_t>(channels);
    for (uint32_t i = 0; i < expected_points; i++)
        expect_seek_lands(&decoder, samples, channels, table.points[i].sample_number);
    std::mt19937 random(7);
    for (int k = 0; k < 25; k++) expect_seek_lands(&decoder, samples, channels, random() % total);
    // The very last sample is the edge case: the seek must still deliver something, though nothing
    // follows it.
    expect_seek_lands(&decoder, samples, channels, total - 1);
}

TEST(MetadataStream, SeekTablesLeadToTheirFramesAtEveryBlockSize) {
    const int channels = 2;
    // Twelve seconds and 1234 frames: second 12 starts at frame 529200, before the end at 530434,
    // which makes the thirteenth point.
    const int frames = 44100 * 12 + 1234;
    const std::vector<int32_t> samples = music(channels, frames, 3);
    const std::vector<uint8_t> wav = test::make_wav({}, samples);
    // Covers fixed blocks at several levels, a block size set by hand, and the variable block
    // size, where frames are of unequal length and a point's sample cannot be worked out from a
    // frame number.
    const std::vector<std::vector<std::string>> settings = {
        {"-5"}, {"-0"}, {"-8", "-b", "1000"}, {"-99"}, {"-5", "-v", "1"}, {"-8", "-v", "2"},
    };
    for (const auto& s : settings) {
        std::string label;
        for (const std::string& a : s) label += a + " ";
        SCOPED_TRACE(label);
        TempFiles files;
        std::vector<std::string> args = s;
        args.insert(args.end(), {"-S", "1"});
        const Encoded e = encode(&files, wav, args);
        ASSERT_EQ(e.run.status, 0) << e.run.err;
        const std::string out = files.make(".flac", e.bytes);
        // One point a second, 13 in all: every second holds a block start.
        check_seek_table(out, samples, channels, 13, 0);
        // The size is tested first because some settings have a single argument and no s[1].
        if (s.size() > 1 && s[1] == "-v") {
            // The blocks were cut: some point's frame is shorter than a block.
            const test::DecodedStream decoded = test::decode_flac(e.bytes);
            EXPECT_NE(decoded.min_blocksize, decoded.max_blocksize);
            Blocks blocks;
            ASSERT_TRUE(read_blocks(out, &blocks));
            const FLAC__StreamMetadata_SeekTable& table =
                blocks.find(FLAC__METADATA_TYPE_SEEKTABLE)->data.seek_table;
            // One short frame among the points is enough; without it the run would not show that
            // frame_samples follows the cut frames.
            bool short_frame = false;
            for (uint32_t i = 0; i < table.num_points; i++)
                short_frame = short_frame || table.points[i].frame_samples < 4608;
            EXPECT_TRUE(short_frame);
        }
    }
}

TEST(MetadataStream, IntervalsShorterThanABlockShareItsPoint) {
    // A point every second of 8000 Hz mono with blocks of 20000 samples:
    // the points of seconds 0 to 2 fall in the first block, and so on.
    TempFiles files;
    test::WavShape shape;
    shape.channels = 1;
    shape.sample_rate = 8000;
    // Ten seconds are 80000 samples and so four blocks of 20000. Seconds 0 to 2 start in the first
    // block, 3 and 4 in the second, 5 to 7 in the third, 8 and 9 in the last.
    const std::vector<int32_t> samples = test::white_noise(1, 8000 * 10, 5, 3000);
    const Encoded e = encode(&files, test::make_wav(shape, samples), {"-b", "20000", "-S", "1"});
    ASSERT_EQ(e.run.status, 0) << e.run.err;
    // Blocks start at 0, 20000, 40000 and 60000: four points, and six
    // placeholders for the seconds that share them.
    check_seek_table(files.make(".flac", e.bytes), samples, 1, 4, 6);
}

TEST(MetadataStream, PointsPastTheEndOfAShortWavStayPlaceholders) {
    TempFiles files;
    test::WavShape shape;
    const std::vector<int32_t> samples = music(2, 44100 * 4, 4);
    // The header declares 10 seconds; the file holds 4.
    shape.data_size = 44100 * 10 * 4;
    // Ten declared seconds at one point in two reserve five points, for 0, 2, 4, 6 and 8 seconds.
    // The audio ends at 4 seconds, so the points for 0 and 2 are filled and three stay
    // placeholders.
    const Encoded e = encode(&files, test::make_wav(shape, samples), {"-S", "2"});
    ASSERT_EQ(e.run.status, 0) << e.run.err;
    check_seek_table(files.make(".flac", e.bytes), samples, 2, 2, 3);
}

TEST(MetadataStream, PipesGetPlaceholders) {
    TempFiles files;
    const std::vector<int32_t> samples = music(2, 44100 * 5, 6);
    const std::string in = files.make(".wav", test::make_wav({}, samples));
    const std::string out = files.make(".flac");
    // Through a pipe: the header cannot be rewritten.
    const test::TavolRun piped =
        test::run_tavol_shell("TAVOL -q -S 2 " + in + " -o - | cat > " + out);
    ASSERT_EQ(piped.status, 0) << piped.err;
    // Five seconds at an interval of 2 reserve three points, none of which can be filled in later.
    // The seeks in the check must then work without any help from the table.
    check_seek_table(out, samples, 2, 0, 3);
}

// A WAV streamed without a length says nothing to reserve points from: the
// final header makes its seek table out of the padding, when there is room
// and the output is a file; otherwise the file is as without -S.
TEST(MetadataStream, UnknownLengthsTakeTheTableFromThePadding) {
    TempFiles files;
    // With an interval of 2 seconds this length has points at 0, 2 and 4 seconds.
    const std::vector<int32_t> samples = music(2, 44100 * 5 + 99, 6);
    test::WavShape streamed;
    // The largest 32-bit size stands for a length that was not known when the header was written.
    streamed.data_size = 0xFFFFFFFF;
    const std::string unknown = files.make(".wav", test::make_wav(streamed, samples));
    const std::string out = files.make(".flac");
    // The WAV goes in through cat, so standard input is a pipe and the executable cannot learn the
    // length from a file size. The same command with different options gives the files compared
    // below.
    const auto run = [&](const std::string& options, const std::string& output) {
        return test::run_tavol_shell("cat " + unknown + " | TAVOL -q -T A=b " + options + " - -o " +
                                     output);
    };

    ASSERT_EQ(run("-S 2", out).status, 0);
    check_seek_table(out, samples, 2, 3, 0);
    const std::string one_thread = files.make(".flac");
    ASSERT_EQ(test::run_tavol_shell("cat " + unknown + " | TAVOL -q -T A=b -S 2 - -o " + one_thread,
                                    {.env = {"TAVOL_THREADS=1"}})
                  .status,
              0);
    // A single thread must build the same table and the same frames as the default run.
    EXPECT_EQ(read_file(one_thread), read_file(out));
    Blocks blocks;
    ASSERT_TRUE(read_blocks(out, &blocks));
    EXPECT_EQ(blocks.types(),
              (std::vector<FLAC__MetadataType>{
                  FLAC__METADATA_TYPE_STREAMINFO, FLAC__METADATA_TYPE_SEEKTABLE,
                  FLAC__METADATA_TYPE_VORBIS_COMMENT, FLAC__METADATA_TYPE_PADDING}));
    // The table is cut out of the default 4096 bytes: 4 for its block header and 18 for each of
    // three points, 58 in all, which leaves 4038.
    EXPECT_EQ(blocks.find(FLAC__METADATA_TYPE_PADDING)->length, 4096u - 4 - 3 * 18);
    EXPECT_EQ(comments_of(blocks), (std::vector<std::string>{"A=b"}));
    // The declared length was unknown, so this count of 220599 frames can only have been found by
    // the end of the input and written back into the header.
    EXPECT_EQ(blocks.list[0]->data.stream_info.total_samples, samples.size() / 2);
    // The same frames as without -S.
    const std::string plain = files.make(".flac");
    ASSERT_EQ(run("", plain).status, 0);
    const std::vector<uint8_t> with_table = read_file(out);
    const std::vector<uint8_t> without = read_file(plain);
    // What the table gains the padding loses, so the file keeps its size and the frames do not
    // move.
    ASSERT_EQ(with_table.size(), without.size());
    const size_t audio = audio_offset(without);
    EXPECT_EQ(audio_offset(with_table), audio);
    EXPECT_TRUE(std::equal(without.begin() + static_cast<long>(audio), without.end(),
                           with_table.begin() + static_cast<long>(audio)));

    // No room for three points (4 + 54 bytes and one to spare), or none at
    // all: the file is the one without -S.
    for (const char* padding : {"-p 58", "-p 0"}) {
        SCOPED_TRACE(padding);
        ASSERT_EQ(run(std::string(padding) + " -S 2", out).status, 0);
        ASSERT_EQ(run(padding, plain).status, 0);
        EXPECT_EQ(read_file(out), read_file(plain));
    }
    // One byte more is enough. The old padding block took 4 + 59 = 63 bytes; the table now takes
    // 58 and the padding keeps its 4-byte header and 1 byte, 63 again.
    ASSERT_EQ(run("-p 59 -S 2", out).status, 0);
    check_seek_table(out, samples, 2, 3, 0);
    // Through a pipe there is nothing to rewrite.
    const test::TavolRun piped =
        test::run_tavol_shell("cat " + unknown + " | TAVOL -q -S 2 - -o - | cat > " + out);
    ASSERT_EQ(piped.status, 0) << piped.err;
    Blocks piped_blocks;
    ASSERT_TRUE(read_blocks(out, &piped_blocks));
    // Unlike a pipe with a known length, which gets placeholders, nothing was reserved here, so
    // there is no table block at all.
    EXPECT_EQ(piped_blocks.find(FLAC__METADATA_TYPE_SEEKTABLE), nullptr);
    EXPECT_TRUE(test::decode_flac_file(out).clean());
}

// Asks the shell, which reports success by an exit status of 0. The name is pasted into the
// command as it is, so it has to be a plain program name.
bool have_program(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The speaker mask of a WAVE_FORMAT_EXTENSIBLE file, 0 for any other.
uint32_t wav_channel_mask(const std::vector<uint8_t>& wav) {
    // Starts past the 12 bytes of the RIFF header and walks the chunks, so chunks ahead of "fmt "
    // do no harm. The condition makes sure that a full 8-byte chunk header is left.
    for (size_t at = 12; at + 8 <= wav.size();) {
        // Little-endian. The top byte is cast before its shift because it could otherwise reach
        // the sign bit of an int.
        const uint32_t size = wav[at + 4] | wav[at + 5] << 8 | wav[at + 6] << 16 |
                              static_cast<uint32_t>(wav[at + 7]) << 24;
        if (std::string(wav.begin() + at, wav.begin() + at + 4) == "fmt ") {
            // The extensible form has the tag 0xFFFE and at least 40 bytes of format data; a
            // shorter or different one has no mask to read.
            if (size < 40 || (wav[at + 8] | wav[at + 9] << 8) != 0xFFFE) return 0;
            // The chunk header takes 8 bytes. The mask follows 16 bytes of basic format, 2 of
            // extension size and 2 of valid bits, which is offset 20 in the data.
            const size_t m = at + 8 + 20;
            return wav[m] | wav[m + 1] << 8 | wav[m + 2] << 16 |
                   static_cast<uint32_t>(wav[m + 3]) << 24;
        }
        // RIFF chunks are padded to an even length that the size field does not count: a chunk of
        // 5 bytes moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return 0;
}

TEST(MetadataStream, SideSpeakerLayoutSurvivesFlacDecoding) {
    if (!have_program("flac")) GTEST_SKIP() << "flac is not installed";
    TempFiles files;
    test::WavShape shape;
    shape.channels = 4;
    shape.extensible = true;
    shape.channel_mask = 0x603;  // front left and right, side left and right
    const std::vector<int32_t> samples = music(4, 30000, 7);
    const Encoded e = encode(&files, test::make_wav(shape, samples), {"-T", "TITLE=quad"});
    ASSERT_EQ(e.run.status, 0) << e.run.err;
    const std::string out = files.make(".flac", e.bytes);
    Blocks blocks;
    ASSERT_TRUE(read_blocks(out, &blocks));
    // FLAC's default layout for four channels has back speakers, so side speakers have to be
    // recorded in a tag. It comes after the user's own tags, with four hex digits.
    EXPECT_EQ(comments_of(blocks),
              (std::vector<std::string>{"TITLE=quad", "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x0603"}));

    const std::string back = files.make(".wav");
    // The options decode silently and overwrite the output if it exists. The flac program must
    // read the tag and write its mask into the new WAV header.
    ASSERT_EQ(std::system(("flac -s -d -f -o " + back + " " + out).c_str()), 0);
    const std::vector<uint8_t> decoded = read_file(back);
    EXPECT_EQ(wav_channel_mask(decoded), 0x603u);
    // The audio itself: the last bytes of both WAV files.
    const std::vector<uint8_t> original = test::make_wav(shape, samples);
    // Two bytes a sample, as the audio is 16-bit. Counting from the end leaves out the headers,
    // which may differ in length between the two files.
    const size_t audio = samples.size() * 2;
    ASSERT_GE(decoded.size(), audio);
    EXPECT_TRUE(std::equal(original.end() - static_cast<long>(audio), original.end(),
                           decoded.end() - static_cast<long>(audio)));
}

TEST(MetadataStream, DefaultOrMissingMasksChangeNoByte) {
    const std::vector<int32_t> samples = music(4, 20000, 8);
    test::WavShape plain;
    plain.channels = 4;
    TempFiles files;
    // Encoded from a plain WAV without any mask; the files with the masks below must match it byte
    // for byte.
    const Encoded reference = encode(&files, test::make_wav(plain, samples), {});
    ASSERT_EQ(reference.run.status, 0);
    // The mask 0x33 is front left and right with back left and right, the default for four
    // channels. Zero names no speaker, and 0x7 names three speakers for four channels. None of
    // them may lead to a tag.
    for (const uint32_t mask : {0x33u, 0x0u, 0x7u}) {
        SCOPED_TRACE(mask);
        test::WavShape shape = plain;
        shape.extensible = true;
        shape.channel_mask = mask;
        const Encoded e = encode(&files, test::make_wav(shape, samples), {});
        ASSERT_EQ(e.run.status, 0);
        EXPECT_EQ(e.bytes, reference.bytes);
    }
    // A mask the user names with -T is not added again.
    test::WavShape side = plain;
    side.extensible = true;
    side.channel_mask = 0x603;
    // The tag name is in lower case, so the check for an existing one must ignore case. The user's
    // value also stays as given, although it differs from the mask of the file.
    const Encoded named = encode(&files, test::make_wav(side, samples),
                                 {"-T", "waveformatextensible_channel_mask=0x0033"});
    ASSERT_EQ(named.run.status, 0);
    const std::string out = files.make(".flac", named.bytes);
    Blocks blocks;
    ASSERT_TRUE(read_blocks(out, &blocks));
    EXPECT_EQ(comments_of(blocks),
              (std::vector<std::string>{"waveformatextensible_channel_mask=0x0033"}));
}

TEST(MetadataStream, RefusalsLeaveAnExistingOutputAsItWas) {
    TempFiles files;
    const std::string in = files.make(".wav", test::make_wav({}, music(2, 5000, 9)));
    const std::vector<uint8_t> old_bytes = {'o', 'l', 'd', '\n'};
    // Stands for a file from an earlier run; its four bytes must survive every refusal.
    const std::string out = files.make(".flac", old_bytes);
    // The extra data alone is as long as a metadata block may be, so the image with its own
    // headers cannot fit.
    std::vector<uint8_t> huge = test::make_png(8, 8, 8, 2, 0, kMaxMetadataBlockLength);
    const std::string big = files.make(".png", huge);
    huge.clear();
    const std::string text = files.make(".jpg", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm'});
    std::vector<uint8_t> cut = test::make_png(8, 8, 8, 2);
    // Twenty bytes hold the PNG signature, the first chunk's header and the width, but not the
    // height. The file is still recognized as a PNG and is refused as invalid, not as unsupported.
    cut.resize(20);
    const std::string broken = files.make(".png", cut);
    const std::string good = files.make(".gif", test::make_gif(4, 4, 1));
    // Taken straight from temp_path, since no file is to exist under this name.
    const std::string missing = temp_path(".png");
    const std::string usage =
        "usage: tavol [options] <input.wav> [-o output.flac]\ntype 'tavol -h' for more "
        "details.\n\n";
    // Mistakes in the options themselves are followed by the usage text, while problems with a
    // picture file print a single line. In the UTF-8 case 0xC3 needs a continuation byte from 0x80
    // to 0xBF, and 0x28 is not one.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-T", "TITLE"}, "invalid tag (no '=' after the name): TITLE\n" + usage},
        {{"-T", "=x"}, "invalid tag (empty name): =x\n" + usage},
        {{"-T", "TI\x7fLE=x"},
         "invalid tag (name characters must be 0x20 to 0x7D): TI\x7fLE=x\n" + usage},
        {{"-T", "TITLE=\xc3\x28"}, "invalid tag (value is not UTF-8): TITLE=\xc3\x28\n" + usage},
        {{"-i", good, "-i", good}, "cannot specify more than one picture\n" + usage},
        {{"-i", missing}, "error opening picture file: " + missing + "\n"},
        {{"-i", "/"}, "error opening picture file: /\n"},
        {{"-i", text}, "unsupported picture file (JPEG, PNG or GIF only): " + text + "\n"},
        {{"-i", broken}, "invalid picture file: " + broken + "\n"},
        {{"-i", big}, "picture file too large: " + big + "\n"},
        {{"-S", "-1"}, "invalid digit: - (ASCII:0x2D)\n" + usage},
    };
    // The input WAV is valid in each case, so the option under test is the one reason for a
    // refusal.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> args = {"-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {in, "-o", out});
        const test::TavolRun run = run_tavol(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.err);
        // Shows that the refusal comes before the output is opened for writing, which would have
        // emptied it.
        EXPECT_EQ(read_file(out), old_bytes);
    }
}

TEST(MetadataStream, EveryFileOfARunGetsTheTagsAndCover) {
    TempFiles files;
    const std::string cover = files.make(".jpg", test::make_jpeg(10, 10, 8, 1));
    const std::string a = files.make(".wav", test::make_wav({}, music(2, 9000, 10)));
    const std::string b = files.make(".wav", test::make_wav({}, music(2, 7000, 11)));
    // Without -o the output takes the input's name with the ending replaced; dropping 4 characters
    // removes ".wav".
    const std::string a_out = a.substr(0, a.size() - 4) + ".flac";
    const std::string b_out = b.substr(0, b.size() - 4) + ".flac";
    const test::TavolRun run = run_tavol({"-q", "-T", "ALBUM=Both", "-i", cover, a, b});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const std::string& out : {a_out, b_out}) {
        Blocks blocks;
        ASSERT_TRUE(read_blocks(out, &blocks)) << out;
        EXPECT_EQ(comments_of(blocks), (std::vector<std::string>{"ALBUM=Both"}));
        EXPECT_NE(blocks.find(FLAC__METADATA_TYPE_PICTURE), nullptr);
        // The executable chose these names itself, so TempFiles does not know them and they are
        // removed by hand.
        std::remove(out.c_str());
    }
}

TEST(MetadataStream, SameBytesOnAnyThreadCount) {
    TempFiles files;
    const std::string cover = files.make(".png", test::make_png(20, 20, 8, 2, 0, 300));
    const std::vector<uint8_t> wav = test::make_wav({}, music(2, 44100 * 6 + 77, 12));
    for (const std::vector<std::string>& level :
         std::vector<std::vector<std::string>>{{"-5"}, {"-8", "-v", "2"}}) {
        std::vector<std::string> args = level;
        args.insert(args.end(), {"-T", "A=1", "-T", "B=\xc3\xa9", "-i", cover, "-S", "1"});
        // The single-threaded run is the reference for the others.
        const Encoded one = encode(&files, wav, args, {.env = {"TAVOL_THREADS=1"}});
        ASSERT_EQ(one.run.status, 0) << one.run.err;
        // Two fixed counts, then an entry that names the variable without a value. The output may
        // depend on neither the count nor the order in which the threads finish.
        for (const char* threads : {"TAVOL_THREADS=2", "TAVOL_THREADS=5", "TAVOL_THREADS"}) {
            const Encoded many = encode(&files, wav, args, {.env = {threads}});
            ASSERT_EQ(many.run.status, 0) << many.run.err;
            EXPECT_EQ(many.bytes, one.bytes) << threads;
        }
    }
}

// -w 0 keeps a wide input's own width: the header's metadata is the same,
// and the seek points lead to exact samples of that width.
TEST(MetadataStream, FullWidthStreamsKeepTheirMetadata) {
    TempFiles files;
    const std::string cover = files.make(".jpg", test::make_jpeg(64, 48, 8, 3));
    const int channels = 2;
    // Second 6 starts at frame 264600, before the end at 264933, so one point a second makes the
    // seven expected below.
    const int frames = 44100 * 6 + 333;
    std::vector<int32_t> samples = music(channels, frames, 14);
    // 24 bits whose low byte is not empty, as a real 24-bit recording.
    for (size_t i = 0; i < samples.size(); i++) samples[i] = samples[i] * 256 + (i * 7 % 251);
    test::WavShape shape;
    shape.layout = test::WavLayout::S24;
    const std::vector<uint8_t> wav = test::make_wav(shape, samples);
    for (const std::vector<std::string>& level :
         std::vector<std::vector<std::string>>{{"-5"}, {"-8", "-v", "2"}}) {
        SCOPED_TRACE(level[0]);
        std::vector<std::string> args = level;
        // The two tags are split by the picture and seek options, and must still end up together
        // and in order.
        args.insert(args.end(),
                    {"-w", "0", "-T", "ARTIST=Wide", "-i", cover, "-S", "1", "-T", "B=\xc3\xa9"});
        const Encoded one = encode(&files, wav, args, {.env = {"TAVOL_THREADS=1"}});
        ASSERT_EQ(one.run.status, 0) << one.run.err;
        const std::string out = files.make(".flac", one.bytes);
        Blocks blocks;
        ASSERT_TRUE(read_blocks(out, &blocks));
        EXPECT_EQ(blocks.types(), (std::vector<FLAC__MetadataType>{
                                      FLAC__METADATA_TYPE_STREAMINFO, FLAC__METADATA_TYPE_SEEKTABLE,
                                      FLAC__METADATA_TYPE_VORBIS_COMMENT,
                                      FLAC__METADATA_TYPE_PICTURE, FLAC__METADATA_TYPE_PADDING}));
        // Had the samples been cut to 16 bits, the low bytes added above would be lost and the
        // exact comparison after each seek would fail as well.
        EXPECT_EQ(blocks.list[0]->data.stream_info.bits_per_sample, 24u);
        EXPECT_EQ(comments_of(blocks), (std::vector<std::string>{"ARTIST=Wide", "B=\xc3\xa9"}));
        check_seek_table(out, samples, channels, 7, 0);
        for (const char* threads : {"TAVOL_THREADS=3", "TAVOL_THREADS"}) {
            const Encoded many = encode(&files, wav, args, {.env = {threads}});
            ASSERT_EQ(many.run.status, 0) << many.run.err;
            EXPECT_EQ(many.bytes, one.bytes) << threads;
        }
    }
}

TEST(MetadataStream, MetaflacListsWhatWasGiven) {
    if (!have_program("metaflac")) GTEST_SKIP() << "metaflac is not installed";
    TempFiles files;
    // The listing below expects 64 colors for this image, where the GIF made with 7 in the cover
    // test has 256: the last argument n gives 2 to the power n + 1.
    const std::string cover = files.make(".gif", test::make_gif(33, 17, 5));
    const Encoded e = encode(&files, test::make_wav({}, music(2, 44100 * 2, 13)),
                             {"-T", "ARTIST=\xd0\x90\xd0\xbd\xd0\xb3", "-i", cover, "-S", "1"});
    ASSERT_EQ(e.run.status, 0) << e.run.err;
    const std::string out = files.make(".flac", e.bytes);
    const std::string listing = files.make(".txt");
    ASSERT_EQ(std::system(("metaflac --list " + out + " > " + listing).c_str()), 0);
    const std::string text = test::read_text(listing);
    // Each text is searched with a line end after it, so "  width: 33" would not be satisfied by a
    // width of 330. The first point is the first frame, at sample 0 and offset 0, with a whole
    // block of 4608 samples.
    for (const char* line :
         {"  type: 3 (SEEKTABLE)", "  seek points: 2",
          "    point 0: sample_number=0, stream_offset=0, frame_samples=4608",
          "    comment[0]: ARTIST=\xd0\x90\xd0\xbd\xd0\xb3", "  type: 6 (PICTURE)",
          "  MIME type: image/gif", "  width: 33", "  height: 17", "  depth: 24", "  colors: 64",
          "  vendor string: Tavol" TAVOL_VERSION_STRING})
        EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
}

}  // namespace
}  // namespace tavol
