// The block entry: one frame per block, or with a variable block size up to
// eight frames whose boundaries follow the signal.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

#include "bitstream/md5.h"
#include "encoder/block_split.h"
#include "encoder/encoder_state.h"
#include "tavol/encoder.h"

namespace tavol {

namespace {

// The second differences of 16-bit samples fit 32 bits; wider ones take 64.
template <typename Sample>
using DifferenceOf = std::conditional_t<sizeof(Sample) == 2, int32_t, int64_t>;

// Cuts the block into eight runs and restarts the second difference in each, so the first two
// samples of a run add no term of their own. Reading x[0] and x[channels] needs at least two
// samples per run, which callers ensure with n of 128 or more.
template <typename Sample>
void measure_segments(const Sample* samples, int channels, int32_t n, uint64_t measures[8]) {
    using Difference = DifferenceOf<Sample>;
    const int32_t e = n / 8;
    for (int j = 0; j < 8; j++) {
        uint64_t sum = 0;
        for (int c = 0; c < channels; c++) {
            const Sample* x = samples + static_cast<size_t>(j) * e * channels + c;
            Difference x2 = x[0];
            Difference x1 = x[channels];
            for (int32_t i = 2; i < e; i++) {
                const Difference x0 = x[static_cast<size_t>(i) * channels];
                // For samples 0, 3, 10 this gives 10 - 6 + 0 = 4; a straight ramp gives 0, so the
                // sum reflects curvature and not level or slope.
                const Difference d = x0 - 2 * x1 + x2;
                sum += static_cast<uint64_t>(d < 0 ? -d : d);
                x2 = x1;
                x1 = x0;
            }
        }
        // The added 1 keeps a silent segment's measure above zero, because starts_from_measures
        // divides by it.
        measures[j] = sum / static_cast<uint64_t>(channels) + 1;
    }
}

}  // namespace

void segment_measures(const int16_t* samples, int channels, int32_t n, uint64_t measures[8]) {
    measure_segments(samples, channels, n, measures);
}

void segment_measures(const int32_t* samples, int channels, int32_t n, uint64_t measures[8]) {
    measure_segments(samples, channels, n, measures);
}

void starts_from_measures(const uint64_t measures[8], bool starts[8]) {
    starts[0] = true;
    for (int j = 1; j < 8; j++) {
        const uint64_t prev = measures[j - 1];
        const uint64_t cur = measures[j];
        // The measures are unsigned, so the smaller is taken from the larger to avoid wrapping.
        const uint64_t change = prev > cur ? prev - cur : cur - prev;
        // The test is relative to the previous segment, so it is not symmetric: 200 to 301 gives
        // 200 * 101 / 200 = 101 and starts a frame, while 301 to 200 gives 200 * 101 / 301 = 67
        // and starts none.
        starts[j] = 200 * change / prev > 100;
    }
}

namespace {

// The decision of method 2, asking size(L, k) for each part only where it
// reads it: the halves only when both of their quarters won over their
// eighths, the whole block only when both halves won.
template <typename SizeOf>
void starts_from(SizeOf&& size, bool starts[8]) {
    // Begins with eight separate frames; the passes below only clear marks, working from small
    // parts to large ones. A tie keeps the cut: a quarter of 95 bytes against eighths of 50 and 45
    // stays split.
    for (int j = 0; j < 8; j++) starts[j] = true;
    for (int q = 0; q < 4; q++)
        if (size(2, q) < size(3, 2 * q) + size(3, 2 * q + 1)) starts[2 * q + 1] = false;
    // Marks 4h + 1 and 4h + 3 are clear only if both quarters of this half were merged. They are
    // tested before size() is called, so a half that cannot merge is never measured.
    for (int h = 0; h < 2; h++)
        if (!starts[4 * h + 1] && !starts[4 * h + 3] &&
            size(1, h) < size(2, 2 * h) + size(2, 2 * h + 1))
            starts[4 * h + 2] = false;
    // Clear marks 2 and 6 mean both halves were merged, which in turn implies merged quarters, so
    // the odd marks need no test here.
    if (!starts[2] && !starts[6] && size(0, 0) < size(1, 0) + size(1, 1)) starts[4] = false;
}

}  // namespace

// Runs the same decision over a table that is already filled in, so it gives the starts the lazy
// search would reach from equal sizes.
void starts_from_sizes(const int32_t size[4][8], bool starts[8]) {
    starts_from([size](int level, int k) { return size[level][k]; }, starts);
}

namespace {

// Room in the state for the candidates of a search over blocks of n samples.
int reserve_candidates(EncoderState* st, int32_t n) {
    // The store is kept between blocks and replaced only when a longer block arrives. The test
    // looks at the block size alone, so it relies on the channel count staying as it was at
    // allocation.
    if (st->candidate_block_size >= n) return 0;
    const size_t channels = static_cast<size_t>(st->channels);
    // There are 1 + 2 + 4 + 8 = 15 parts over the four levels, each with one record per channel.
    std::unique_ptr<ChannelState[]> records(new (std::nothrow) ChannelState[15 * channels]);
    // Each of the four levels holds a sample and a residual run of n values per channel: for
    // stereo and n = 4096 that is 4 * 2 * 2 * 4096 = 65536 values.
    std::unique_ptr<int32_t[]> memory(new (std::nothrow)
                                          int32_t[4 * 2 * channels * static_cast<size_t>(n)]);
    if (!records || !memory) return -1;
    // Ownership moves only after both allocations succeeded, so a failure leaves the old store and
    // its recorded size in agreement.
    st->candidate_records = std::move(records);
    st->candidate_memory = std::move(memory);
    st->candidate_block_size = n;
    return 0;
}

// Chooses the frame starts, turns them into lengths, then writes the frames one after another. A
// null out only measures, and a capacity of 0 or less sets no limit. Returns the total bytes, or
// -1.
template <typename Sample>
int variable_block_at(EncoderState* st, uint8_t* out, const Sample* samples, int32_t n,
                      uint32_t first_sample, int32_t capacity) {
    if (n < 128 || n % 8 != 0 || n > kMaxBlockSize) return -1;
    const int channels = st->channels;
    const int32_t e = n / 8;

    bool starts[8];
    // Method 2 keeps the analysed records of each part it measures, in the
    // state's candidate store, and the state's own records come back after.
    const bool keep = st->params.variable_block_size != 1;
    // The search points the state's records into the candidate store, so their own buffers are
    // remembered here to be put back.
    int32_t* own_samples[kMaxChannels];
    int32_t* own_residual[kMaxChannels];
    for (int c = 0; c < channels; c++) {
        own_samples[c] = st->channel_states[c].samples;
        own_residual[c] = st->channel_states[c].residual;
    }
    const auto restore_records = [&] {
        for (int c = 0; c < channels; c++) {
            st->channel_states[c].samples = own_samples[c];
            st->channel_states[c].residual = own_residual[c];
        }
    };
    // Both arrays are indexed by part id: 0 is the whole block, 1 to 2 the halves, 3 to 6 the
    // quarters, 7 to 14 the eighths. With method 1 nothing becomes reusable and each frame is
    // encoded afresh.
    bool reusable[15] = {};
    int32_t modes[15] = {};
    if (!keep) {
        uint64_t measures[8];
        segment_measures(samples, channels, n, measures);
        starts_from_measures(measures, starts);
    } else {
        if (reserve_candidates(st, n) != 0) return -1;
        // Every candidate is measured as if it stood at the block's start:
        // the frame number's length in the header is the block's. Its
        // analysis does not depend on the number, so the records of a part
        // measured without the verbatim retry are those its frame needs.
        int32_t size[4][8] = {};
        bool measured[4][8] = {};
        const auto size_of = [&](int level, int k) {
            // starts_from asks for some parts twice, for instance a quarter against its eighths
            // and again against its half. The stored answer avoids a second analysis.
            if (measured[level][k]) return size[level][k];
            measured[level][k] = true;
            const int32_t len = n >> level;
            const int id = (1 << level) - 1 + k;
            // Parts of one level lie side by side within each run of n values, and levels are 2 *
            // channels * n apart, so no candidate overwrites another. For stereo, n = 4096, level
            // 2 and k = 1 the offset is 32768 + 1024.
            int32_t* const room = st->candidate_memory.get() +
                                  static_cast<size_t>(level) * 2 * channels * n +
                                  static_cast<size_t>(k) * len;
            for (int c = 0; c < channels; c++) {
                st->channel_states[c].samples = room + static_cast<size_t>(2 * c) * n;
                st->channel_states[c].residual = room + static_cast<size_t>(2 * c + 1) * n;
            }
            int r = analyse_frame_at(st, samples + static_cast<size_t>(k) * len * channels, len);
            if (r == 0) {
                ChannelState* const records = st->candidate_records.get() + id * channels;
                // The copied records keep their pointers into this part's room, which is how the
                // samples and residual are found again when the frame is written.
                std::copy(st->channel_states, st->channel_states + channels, records);
                modes[id] = st->channel_mode;
                bool went_verbatim = false;
                r = write_analysed_frame(st, nullptr, len, first_sample, &went_verbatim);
                // A part that failed or fell back to verbatim is not reused; the writing loop
                // encodes it from the input again.
                reusable[id] = r >= 0 && !went_verbatim;
            }
            size[level][k] = r;
            return r;
        };
        starts_from(size_of, starts);
        restore_records();
    }

    int32_t lengths[8];
    int frames = 0;
    for (int j = 0; j < 8; j++) {
        // starts[0] is set, so a length exists before the first addition. With n = 4096 and starts
        // at 0, 4 and 6 the lengths become 2048, 1024 and 1024.
        if (starts[j]) lengths[frames++] = 0;
        lengths[frames - 1] += e;
    }

    // Every frame is held to the room the caller's buffer has left, so the
    // frames of one block never run past it together.
    int32_t total = 0;
    int32_t done = 0;
    int result = 0;
    for (int f = 0; f < frames; f++) {
        // A buffer that is exactly full must stop here: passing on a remaining room of 0 would
        // look the same as having no limit.
        if (capacity > 0 && capacity - total <= 0) {
            result = -1;
            break;
        }
        st->out_room = capacity > 0 ? capacity - total : 0;
        uint8_t* const at = out ? out + total : nullptr;
        // Frames are numbered by their first sample, so each one advances by the samples already
        // written.
        const uint32_t number = first_sample + static_cast<uint32_t>(done);
        // A frame of 2^(3 - L) eighths is part done / length of level L.
        const int level = 3 - std::countr_zero(static_cast<uint32_t>(lengths[f] / e));
        // With eighths of 512, a length of 1024 at done = 2048 is level 2, part 2, id 3 + 2 = 5.
        // Method 1 may produce lengths such as three eighths that match no part, but then keep is
        // false and the id goes unused.
        const int id = (1 << level) - 1 + done / lengths[f];
        int r;
        if (keep && reusable[id]) {
            const ChannelState* const records = st->candidate_records.get() + id * channels;
            std::copy(records, records + channels, st->channel_states);
            st->channel_mode = modes[id];
            // The measurement used the block's first sample as number; this call writes the frame
            // with its real one.
            r = write_analysed_frame(st, at, lengths[f], number, nullptr);
            // The copied records still point into the candidate store, so the state's own buffers
            // go back before another frame is encoded.
            restore_records();
        } else {
            r = encode_frame_at(st, at, samples + static_cast<size_t>(done) * channels, lengths[f],
                                number);
        }
        if (r < 0) {
            // Earlier frames of the block may already be in out; the caller sees only -1 and must
            // discard them.
            result = -1;
            break;
        }
        total += r;
        done += lengths[f];
    }
    // Cleared on success and failure alike, so this block's limit does not carry over to a later
    // call on the same state.
    st->out_room = 0;
    return result < 0 ? -1 : total;
}

// Blocks the variable block size search takes: the others are one frame.
bool is_searched(const EncoderState* st, int32_t n) {
    return st->params.variable_block_size > 0 && n % 8 == 0 && n >= 128;
}

template <typename Sample>
int block_numbered(EncoderState* st, uint8_t* out, const Sample* samples, int32_t n,
                   uint32_t number, int32_t capacity) {
    if (is_searched(st, n)) return variable_block_at(st, out, samples, n, number, capacity);
    st->out_room = capacity;
    const int r = encode_frame_at(st, out, samples, n, number);
    st->out_room = 0;
    return r;
}

// Wraps the search for a sequential stream: it takes the position from the state and moves the
// position and MD5 on only after a successful write.
template <typename Sample>
int variable_block(EncoderContext* ctx, uint8_t* out, const Sample* samples) {
    if (!ctx || !ctx->state || !samples) return -1;
    EncoderState* st = ctx->state;
    const int32_t n = ctx->params.block_size;
    if (n > st->reserved_block_size && n <= kMaxBlockSize && encoder_state_reserve(st, n) != 0)
        return -1;
    const uint32_t first_sample = st->frame_number;
    const int r = variable_block_at(st, out, samples, n, first_sample, ctx->max_frame_size);
    // Put back before the result is checked, so a failed or measuring call leaves the stream
    // position where it was.
    st->frame_number = first_sample;
    if (r < 0) return -1;
    // The frames may be shorter than the block, so both parameter sets are left naming the full
    // block size.
    ctx->params.block_size = n;
    st->params.block_size = n;
    if (out) {
        // The signature covers the input samples, so the block is added once as a whole, however
        // many frames it became.
        md5_add_block(st, samples, n);
        st->frame_number = first_sample + static_cast<uint32_t>(n);
    }
    return r;
}

template <typename Sample>
int block_entry(EncoderContext* ctx, uint8_t* out, const Sample* samples) {
    if (!ctx || !ctx->state) return -1;
    EncoderState* st = ctx->state;
    const int32_t n = ctx->params.block_size;
    // A block longer than STREAMINFO's maximum would make the stream invalid.
    const int32_t length = n == 0 && st->params.block_time_ms >= 0
                               ? block_size_for_time(st->sample_rate, st->params.block_time_ms)
                               : n;
    if (length > st->stream_block_size) return -1;
    // Tests n and not length: a block size of 0 that is derived from the block time fails the
    // search condition and goes to encode_frame.
    if (is_searched(st, n)) return variable_block(ctx, out, samples);
    st->out_room = ctx->max_frame_size;
    const int r = encode_frame(ctx, out, samples);
    st->out_room = 0;
    return r;
}

// Encodes with the worker's own state and reads only the frame limit from the context. It adds
// nothing to the MD5 itself; encoder_add_audio does that separately.
template <typename Sample>
int block_at(const EncoderContext* ctx, EncoderWorker* worker, uint8_t* out, const Sample* samples,
             int32_t n, uint32_t block_index) {
    if (!ctx || !ctx->state || !worker || !out || !samples) return -1;
    EncoderState* st = &worker->state;
    if (n < 1 || n > st->stream_block_size) return -1;
    // With a variable block size the number is a sample position: block 3 of 4096 samples starts
    // at 12288. This holds only if all earlier blocks had the full stream block size.
    const uint32_t number = st->params.variable_block_size != 0
                                ? block_index * static_cast<uint32_t>(st->stream_block_size)
                                : block_index;
    return block_numbered(st, out, samples, n, number, ctx->max_frame_size);
}

}  // namespace

int encode_variable_block_at(EncoderState* st, uint8_t* out, const int16_t* samples, int32_t n,
                             uint32_t first_sample, int32_t capacity) {
    return variable_block_at(st, out, samples, n, first_sample, capacity);
}

int encode_variable_block_at(EncoderState* st, uint8_t* out, const int32_t* samples, int32_t n,
                             uint32_t first_sample, int32_t capacity) {
    return variable_block_at(st, out, samples, n, first_sample, capacity);
}

int encode_block_numbered(EncoderState* st, uint8_t* out, const int16_t* samples, int32_t n,
                          uint32_t number, int32_t capacity) {
    return block_numbered(st, out, samples, n, number, capacity);
}

int encode_block_numbered(EncoderState* st, uint8_t* out, const int32_t* samples, int32_t n,
                          uint32_t number, int32_t capacity) {
    return block_numbered(st, out, samples, n, number, capacity);
}

int encode_variable_block(EncoderContext* ctx, uint8_t* out, const int16_t* samples) {
    return variable_block(ctx, out, samples);
}

int encode_variable_block(EncoderContext* ctx, uint8_t* out, const int32_t* samples) {
    return variable_block(ctx, out, samples);
}

int encode_block(EncoderContext* ctx, uint8_t* out, const int16_t* samples) {
    return block_entry(ctx, out, samples);
}

int encode_block_s32(EncoderContext* ctx, uint8_t* out, const int32_t* samples) {
    return block_entry(ctx, out, samples);
}

// Returns null if the context is not initialised, memory runs out or the settings cannot be
// copied. The caller owns the result and releases it with encoder_worker_free.
EncoderWorker* encoder_worker_new(const EncoderContext* ctx) {
    if (!ctx || !ctx->state) return nullptr;
    std::unique_ptr<EncoderWorker> worker(new (std::nothrow) EncoderWorker());
    if (!worker) return nullptr;
    if (encoder_state_copy_settings(&worker->state, *ctx->state) != 0) return nullptr;
    // The state points at the writer inside the same object, so a worker must stay at its address
    // and not be copied.
    worker->state.bit_writer = &worker->writer;
    return worker.release();
}

void encoder_worker_free(EncoderWorker* worker) {
    delete worker;
}

int encode_block_at(const EncoderContext* ctx, EncoderWorker* worker, uint8_t* out,
                    const int16_t* samples, int32_t n, uint32_t block_index) {
    return block_at(ctx, worker, out, samples, n, block_index);
}

int encode_block_at_s32(const EncoderContext* ctx, EncoderWorker* worker, uint8_t* out,
                        const int32_t* samples, int32_t n, uint32_t block_index) {
    return block_at(ctx, worker, out, samples, n, block_index);
}

// Samples must arrive in stream order, since the digest depends on it. encoder_settle_md5 runs
// before st->md5 is touched, in both overloads.
void md5_add_block(EncoderState* st, const int16_t* samples, int32_t n) {
    encoder_settle_md5(st);
    if (st->bits_per_sample == 16) {
        md5_add_samples(&st->md5, samples, st->channels, n);
        return;
    }
    // A narrower stream handed over in 16-bit values: widened in steps.
    int32_t wide[1024];
    const size_t total = static_cast<size_t>(n) * static_cast<size_t>(st->channels);
    // Rounds up to whole bytes: 8 bits take 1 byte, 12 bits take 2.
    const int bytes = (st->bits_per_sample + 7) / 8;
    for (size_t done = 0; done < total;) {
        const size_t step = std::min(total - done, sizeof wide / sizeof wide[0]);
        for (size_t i = 0; i < step; i++) wide[i] = samples[done + i];
        // The interleaved values are passed as one flat channel, which keeps their order and lets
        // a step end between two channels. A stereo block of 4096 samples takes eight steps of
        // 1024 values.
        md5_add_samples_wide(&st->md5, wide, 1, static_cast<int>(step), bytes);
        done += step;
    }
}

void md5_add_block(EncoderState* st, const int32_t* samples, int32_t n) {
    encoder_settle_md5(st);
    st->kernels.bitstream.md5_add_samples_wide(&st->md5, samples, st->channels, n,
                                               (st->bits_per_sample + 7) / 8);
}

// Feeds the context's MD5 without encoding, for blocks that go through encode_block_at. Calls must
// follow stream order even if the blocks are encoded in another; empty or null input is ignored.
void encoder_add_audio(EncoderContext* ctx, const int16_t* samples, int32_t n) {
    if (!ctx || !ctx->state || !samples || n <= 0) return;
    md5_add_block(ctx->state, samples, n);
}

void encoder_add_audio_s32(EncoderContext* ctx, const int32_t* samples, int32_t n) {
    if (!ctx || !ctx->state || !samples || n <= 0) return;
    md5_add_block(ctx->state, samples, n);
}

}  // namespace tavol
