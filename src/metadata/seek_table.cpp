// The seek table: the samples points are wanted at, filled from the frames
// as they are written, and laid out as a SEEKTABLE body.
#include <utility>
#include <vector>

#include "tavol/metadata.h"

namespace tavol {
namespace {

void put_be(std::vector<uint8_t>* out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; i--) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

std::vector<uint64_t> seek_targets(uint64_t total_samples, uint32_t sample_rate,
                                   uint32_t interval_seconds) {
    std::vector<uint64_t> targets;
    if (total_samples == 0 || sample_rate == 0 || interval_seconds == 0) return targets;
    const uint64_t interval = static_cast<uint64_t>(sample_rate) * interval_seconds;
    const uint64_t count = (total_samples + interval - 1) / interval;
    if (count <= kMaxSeekPoints) {
        targets.reserve(static_cast<size_t>(count));
        for (uint64_t i = 0; i < count; i++) targets.push_back(i * interval);
        return targets;
    }
    // Only at very low sample rates: the block holds no more, so the points
    // are spread over the whole stream rather than stop part way.
    targets.reserve(kMaxSeekPoints);
    for (uint64_t i = 0; i < kMaxSeekPoints; i++)
        targets.push_back(i * total_samples / kMaxSeekPoints);
    return targets;
}

SeekTableFill seek_fill_start(std::vector<uint64_t> targets) {
    SeekTableFill fill;
    fill.targets = std::move(targets);
    fill.points.reserve(fill.targets.size());
    return fill;
}

void seek_fill_block(SeekTableFill* fill, uint64_t first_sample, uint64_t offset,
                     uint32_t block_samples, uint32_t first_frame_samples) {
    if (block_samples == 0 || first_frame_samples == 0) return;
    const uint64_t end = first_sample + block_samples;
    bool reached = false;
    // Targets this block holds; any target before it that no block held
    // (blocks never skip samples, so none) would go with it.
    while (fill->next_target < fill->targets.size() && fill->targets[fill->next_target] < end) {
        fill->next_target++;
        reached = true;
    }
    if (reached) fill->points.push_back(SeekPoint{first_sample, offset, first_frame_samples});
}

std::vector<uint8_t> seek_table_body(const SeekTableFill& fill) {
    std::vector<uint8_t> body;
    body.reserve(fill.targets.size() * 18);
    for (const SeekPoint& point : fill.points) {
        put_be(&body, point.sample_number, 8);
        put_be(&body, point.stream_offset, 8);
        put_be(&body, point.frame_samples, 2);
    }
    for (size_t i = fill.points.size(); i < fill.targets.size(); i++) {
        put_be(&body, kSeekPlaceholder, 8);
        put_be(&body, 0, 8);
        put_be(&body, 0, 2);
    }
    return body;
}

uint32_t frame_header_samples(const uint8_t* frame, size_t size) {
    if (!frame || size < 5 || frame[0] != 0xFF || (frame[1] & 0xFE) != 0xF8) return 0;
    const uint32_t code = frame[2] >> 4;
    if (code == 1) return 192;
    if (code >= 2 && code <= 5) return 576u << (code - 2);
    if (code >= 8) return 256u << (code - 8);
    if (code == 0) return 0;  // reserved
    // An explicit size follows the coded frame or sample number, whose first
    // byte gives its length as UTF-8 does.
    const uint8_t lead = frame[4];
    size_t number_bytes = 0;
    if (lead < 0x80)
        number_bytes = 1;
    else if ((lead & 0xE0) == 0xC0)
        number_bytes = 2;
    else if ((lead & 0xF0) == 0xE0)
        number_bytes = 3;
    else if ((lead & 0xF8) == 0xF0)
        number_bytes = 4;
    else if ((lead & 0xFC) == 0xF8)
        number_bytes = 5;
    else if ((lead & 0xFE) == 0xFC)
        number_bytes = 6;
    else if (lead == 0xFE)
        number_bytes = 7;
    else
        return 0;
    const size_t at = 4 + number_bytes;
    if (code == 6) return at < size ? frame[at] + 1u : 0;
    return at + 1 < size ? (static_cast<uint32_t>(frame[at]) << 8 | frame[at + 1]) + 1u : 0;
}

}  // namespace tavol
