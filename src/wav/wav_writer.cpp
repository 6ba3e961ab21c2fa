/*
 * Builds the RIFF/WAVE header for integer PCM and packs 32-bit samples into little-endian
 * containers of one to four bytes. A single test picks between the plain 44-byte header and the
 * 68-byte extensible one; the length calculation and the header builder both ask it, so their
 * sizes agree. The pad byte after an odd number of data bytes is counted in those sizes, but
 * neither the header builder nor the packer emits it.
 */
#include "tavol/wav_writer.h"

#include <cstring>

namespace tavol {
namespace {

// The header is built in a fixed array: it is never longer than 68 bytes.
struct HeaderBytes {
    uint8_t bytes[68];
    size_t length = 0;
    void put16(uint32_t x) {
        bytes[length++] = static_cast<uint8_t>(x);
        bytes[length++] = static_cast<uint8_t>(x >> 8);
    }
    void put32(uint32_t x) {
        put16(x & 0xFFFF);
        put16(x >> 16);
    }
    void put_bytes(const void* data, size_t n) {
        std::memcpy(bytes + length, data, n);
        length += n;
    }
};

// The bits field of the plain header holds the container width, so a depth such as 12 needs the
// extension to be stated exactly.
bool extensible(const WavOutputFormat& f) {
    return f.channels > 2 || f.bits_per_sample > 16 || f.bits_per_sample % 8 != 0;
}

}  // namespace

uint32_t wav_default_channel_mask(uint32_t channels) {
    // Front centre for mono; then the usual layouts up to 7.1.
    constexpr uint32_t kMasks[9] = {0, 0x4, 0x3, 0x7, 0x33, 0x607, 0x60F, 0x70F, 0x63F};
    return channels <= 8 ? kMasks[channels] : 0;
}

uint64_t wav_file_length(const WavOutputFormat& f) {
    const uint64_t data = f.frames * f.channels * wav_container_bytes(f.bits_per_sample);
    // RIFF chunks are padded to an even length: three mono 8-bit frames give 44 + 3 + 1 = 48.
    return (extensible(f) ? 68 : 44) + data + (data & 1);
}

bool wav_build_header(const WavOutputFormat& f, std::vector<uint8_t>* header) {
    const uint32_t container = wav_container_bytes(f.bits_per_sample);
    const uint32_t block_align = f.channels * container;
    const bool ext = extensible(f);
    const uint64_t data = f.frames * block_align;
    const uint64_t riff = (ext ? 60 : 36) + data + (data & 1);
    // The RIFF size leaves out the first 8 bytes of the file (68 - 8 = 60) and has to fit a 32-bit
    // field. On failure *header is left as it was.
    if (riff > 0xFFFFFFFFu) return false;
    HeaderBytes h;
    h.put_bytes("RIFF", 4);
    h.put32(static_cast<uint32_t>(riff));
    h.put_bytes("WAVEfmt ", 8);
    h.put32(ext ? 40 : 16);
    h.put16(ext ? 0xFFFE : 1);
    h.put16(f.channels);
    h.put32(f.sample_rate);
    h.put32(f.sample_rate * block_align);
    h.put16(block_align);
    h.put16(container * 8);
    if (ext) {
        h.put16(22);
        h.put16(f.bits_per_sample);
        h.put32(f.channel_mask != 0 ? f.channel_mask : wav_default_channel_mask(f.channels));
        // KSDATAFORMAT_SUBTYPE_PCM
        static const uint8_t kPcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                         0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        h.put_bytes(kPcm, 16);
    }
    h.put_bytes("data", 4);
    // Unlike the RIFF size, the data size leaves out the pad byte.
    h.put32(static_cast<uint32_t>(data));
    header->assign(h.bytes, h.bytes + h.length);
    return true;
}

size_t wav_pack_samples(const int32_t* samples, size_t values, uint32_t bits, uint8_t* out) {
    const uint32_t container = wav_container_bytes(bits);
    // Samples sit at the top of their container: 12 bits in two bytes shift by 4, so 1 is stored
    // as 0x0010.
    const unsigned shift = container * 8 - bits;
    switch (container) {
        case 1:
            // One-byte WAV samples are unsigned, so at 8 bits -128, 0 and 127 become 0x00, 0x80
            // and 0xFF.
            for (size_t i = 0; i < values; i++)
                out[i] = static_cast<uint8_t>((static_cast<uint32_t>(samples[i]) << shift) + 0x80);
            break;
        case 2:
            for (size_t i = 0; i < values; i++) {
                const uint32_t v = static_cast<uint32_t>(samples[i]) << shift;
                out[2 * i] = static_cast<uint8_t>(v);
                out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
            }
            break;
        case 3:
            for (size_t i = 0; i < values; i++) {
                const uint32_t v = static_cast<uint32_t>(samples[i]) << shift;
                out[3 * i] = static_cast<uint8_t>(v);
                out[3 * i + 1] = static_cast<uint8_t>(v >> 8);
                out[3 * i + 2] = static_cast<uint8_t>(v >> 16);
            }
            break;
        default:
            for (size_t i = 0; i < values; i++) {
                const uint32_t v = static_cast<uint32_t>(samples[i]) << shift;
                out[4 * i] = static_cast<uint8_t>(v);
                out[4 * i + 1] = static_cast<uint8_t>(v >> 8);
                out[4 * i + 2] = static_cast<uint8_t>(v >> 16);
                out[4 * i + 3] = static_cast<uint8_t>(v >> 24);
            }
            break;
    }
    return values * container;
}

}  // namespace tavol
