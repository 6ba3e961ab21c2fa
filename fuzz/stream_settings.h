// The input bytes of the stream-encoder fuzz targets, and the stream
// settings they read first: channels, rate, sample width, level, block size
// and block-size mode, in that order, each from one byte. The targets that
// share it keep the seeds of either one meaningful to the other.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tavol/params.h"
#include "tavol/stream_encoder.h"

namespace tavol::fuzz {

// The input one byte at a time, zeros once it runs out.
struct ByteReader {
    const uint8_t* data;
    size_t size;
    size_t pos;
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
};

// Fills the settings above from the next six bytes; false when the level's
// preset does not apply. The level byte also reaches the levels above 12
// and their searches.
inline bool read_stream_settings(ByteReader& in, StreamConfig* config) {
    config->channels = 1 + in.byte() % 8;
    static constexpr int32_t kRates[] = {8000, 44100, 48000, 96000, 11025, 65535, 192000};
    config->sample_rate = kRates[in.byte() % 7];
    static constexpr int32_t kWidths[] = {16, 16, 8, 12, 20, 24, 32, 4};
    config->bits_per_sample = kWidths[in.byte() % 8];
    // Level bytes below 234 choose 0 to 8 as they always did; the last 22
    // the levels 13 to 17, and by fives a change to their searches: none,
    // seven windows, the precision search from 5 bits, the other mid-side
    // choice, two windows with the precision search from 12 bits.
    const uint8_t level_byte = in.byte();
    const int32_t searching = level_byte >= 234 ? level_byte - 234 : -1;
    config->params.compression_level = searching < 0 ? level_byte % 9 : 13 + searching % 5;
    if (apply_preset(&config->params) != 0) return false;
    switch (searching / 5) {
        case 1:
            config->params.window_set = 2;
            break;
        case 2:
            config->params.min_precision = 5;
            config->params.max_precision = 15;
            break;
        case 3:
            config->params.exact_stereo = 1 - config->params.exact_stereo;
            break;
        case 4:
            config->params.window_set = 1;
            config->params.min_precision = 12;
            config->params.max_precision = 15;
            break;
        default:
            break;
    }
    static constexpr int32_t kBlocks[] = {16, 100, 192, 576, 1152, 4096};
    config->params.block_size = kBlocks[in.byte() % 6];
    config->params.variable_block_size = in.byte() % 3;
    return true;
}

}  // namespace tavol::fuzz
