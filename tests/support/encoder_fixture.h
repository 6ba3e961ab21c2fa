// Test fixture: an initialised encoder at a given level with a few fields
// changed, closed on destruction.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "analysis/analysis.h"
#include "bitstream/frame_writer.h"
#include "encoder/encoder_state.h"
#include "support/kernel_levels.h"
#include "tavol/encoder.h"
#include "tavol/params.h"

namespace tavol::test {

struct Encoder {
    EncoderContext ctx{};
    int header_length = -1;
    Encoder(int channels, int rate, int block_size, int variable = 0, int level = 5) {
        ctx.channels = channels;
        ctx.sample_rate = rate;
        ctx.bits_per_sample = 16;
        ctx.params.compression_level = level;
        apply_preset(&ctx.params);
        ctx.params.block_size = block_size;
        ctx.params.variable_block_size = variable;
        header_length = encoder_init(&ctx);
    }
    ~Encoder() { encoder_close(&ctx); }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    EncoderState* st() { return ctx.state; }
};

// A bare state, as tests fill it by hand, with zero-filled room for
// `channels` channels of `block_size` samples.
inline std::unique_ptr<EncoderState> make_state(int channels = kMaxChannels,
                                                int32_t block_size = kMaxBlockSize) {
    auto state = std::make_unique<EncoderState>();
    state->channels = channels;
    state->kernels = cpu_kernels();
    if (encoder_state_reserve(state.get(), block_size) != 0) return nullptr;
    std::memset(state->channel_memory.get(), 0,
                2 * sizeof(int32_t) * static_cast<size_t>(channels) * block_size);
    state->channels = 0;
    return state;
}

// The analysis and the writers on a state's own records, as the frame
// pipeline hands them over.
inline int32_t encode_channel_of(EncoderState* st, int c) {
    return encode_channel(st->kernels, &st->channel_states[c], st->frame_block_size, st->params,
                          st->lpc_precision, st->window_scratch, &st->window_banks);
}
inline void choose_mode_of(EncoderState* st) {
    st->channel_mode =
        choose_channel_mode(st->kernels, &st->channel_states[0], &st->channel_states[1],
                            st->frame_block_size, st->params.stereo_method);
}
// Header, subframes and footer, at the writer's position.
inline void write_frame_of(EncoderState* st) {
    write_frame_header(st->bit_writer, frame_header_of(*st));
    write_subframes(st->kernels.bitstream, st->bit_writer, st->channel_states, st->channels,
                    st->frame_block_size, st->lpc_precision);
    write_frame_footer(st->kernels.bitstream, st->bit_writer);
}

inline std::vector<int16_t> to16(const std::vector<int32_t>& v) {
    return std::vector<int16_t>(v.begin(), v.end());
}

}  // namespace tavol::test
