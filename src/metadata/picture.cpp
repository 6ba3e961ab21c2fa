// The cover picture: what a JPEG, PNG or GIF file says of itself in its
// header, and the PICTURE block that carries it.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "tavol/metadata.h"

namespace tavol {
namespace {

uint32_t load_be16(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}

uint32_t load_be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void put_be32(std::vector<uint8_t>* out, uint32_t v) {
    for (int i = 3; i >= 0; i--) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct ImageInfo {
    const char* mime_type;
    uint32_t width, height, depth, colors;
};

// PNG: the IHDR chunk comes first; an indexed image's palette size is the
// PLTE chunk's, which comes before the image data. Indexed samples are
// 8-bit RGB palette entries whatever the index width, as the PNG standard
// counts them.
PictureError read_png(const uint8_t* p, size_t size, ImageInfo* info) {
    if (size < 8 + 25 || load_be32(p + 8) != 13 || std::memcmp(p + 12, "IHDR", 4) != 0)
        return PICTURE_MALFORMED;
    const uint8_t* ihdr = p + 16;
    const uint32_t bit_depth = ihdr[8];
    const uint32_t colour_type = ihdr[9];
    info->mime_type = "image/png";
    info->width = load_be32(ihdr);
    info->height = load_be32(ihdr + 4);
    info->colors = 0;
    switch (colour_type) {
        case 0:  // grey
            info->depth = bit_depth;
            break;
        case 2:  // RGB
            info->depth = 3 * bit_depth;
            break;
        case 4:  // grey and alpha
            info->depth = 2 * bit_depth;
            break;
        case 6:  // RGB and alpha
            info->depth = 4 * bit_depth;
            break;
        case 3: {
            info->depth = 24;
            size_t at = 8 + 25;
            while (size - at >= 12) {
                const uint32_t length = load_be32(p + at);
                if (std::memcmp(p + at + 4, "PLTE", 4) == 0) {
                    if (length % 3 != 0 || length == 0 || length > 768) return PICTURE_MALFORMED;
                    info->colors = length / 3;
                    break;
                }
                if (std::memcmp(p + at + 4, "IDAT", 4) == 0 || length > size - at - 12)
                    return PICTURE_MALFORMED;
                at += 12 + length;
            }
            if (info->colors == 0) return PICTURE_MALFORMED;
            break;
        }
        default:
            return PICTURE_MALFORMED;
    }
    if (info->width == 0 || info->height == 0 || bit_depth == 0) return PICTURE_MALFORMED;
    return PICTURE_OK;
}

// JPEG: the frame header (a start-of-frame marker) gives the size, the
// sample precision and the number of components. Markers before it are
// skipped by their lengths.
PictureError read_jpeg(const uint8_t* p, size_t size, ImageInfo* info) {
    size_t at = 2;
    for (;;) {
        // Any number of fill bytes (0xFF) may precede a marker.
        while (at < size && p[at] == 0xFF && at + 1 < size && p[at + 1] == 0xFF) at++;
        if (size - at < 4 || p[at] != 0xFF) return PICTURE_MALFORMED;
        const uint8_t marker = p[at + 1];
        // Markers without a length: TEM and the restart markers.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return PICTURE_MALFORMED;
        const uint32_t length = load_be16(p + at + 2);
        if (length < 2 || length > size - at - 2) return PICTURE_MALFORMED;
        const bool frame_header =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame_header) {
            if (length < 8) return PICTURE_MALFORMED;
            const uint8_t* sof = p + at + 4;
            info->mime_type = "image/jpeg";
            info->height = load_be16(sof + 1);
            info->width = load_be16(sof + 3);
            info->depth = static_cast<uint32_t>(sof[0]) * sof[5];
            info->colors = 0;
            // A height of 0 is left to a later marker by the format; a cover
            // needs one here.
            if (info->width == 0 || info->height == 0 || info->depth == 0) return PICTURE_MALFORMED;
            return PICTURE_OK;
        }
        at += 2 + length;
    }
}

// GIF: the logical screen descriptor gives the size, a global colour table
// the palette size. Palette entries are 8-bit RGB, as in an indexed PNG.
PictureError read_gif(const uint8_t* p, size_t size, ImageInfo* info) {
    if (size < 13) return PICTURE_MALFORMED;
    const uint8_t packed = p[10];
    info->mime_type = "image/gif";
    info->width = static_cast<uint32_t>(p[6]) | static_cast<uint32_t>(p[7]) << 8;
    info->height = static_cast<uint32_t>(p[8]) | static_cast<uint32_t>(p[9]) << 8;
    info->depth = 24;
    info->colors = (packed & 0x80) != 0 ? 1u << ((packed & 7u) + 1) : 0;
    if (info->width == 0 || info->height == 0) return PICTURE_MALFORMED;
    return PICTURE_OK;
}

// The fixed fields of a PICTURE body: type, the two lengths of the texts,
// width, height, depth, colours and the data length.
constexpr uint64_t kPictureFixedBytes = 8 * 4;

}  // namespace

PictureError picture_from_image(const uint8_t* data, size_t size, Picture* picture) {
    if (!picture || (!data && size != 0)) return PICTURE_UNKNOWN;
    ImageInfo info{};
    PictureError result = PICTURE_UNKNOWN;
    if (size >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0)
        result = read_png(data, size, &info);
    else if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF)
        result = read_jpeg(data, size, &info);
    else if (size >= 6 &&
             (std::memcmp(data, "GIF87a", 6) == 0 || std::memcmp(data, "GIF89a", 6) == 0))
        result = read_gif(data, size, &info);
    if (result != PICTURE_OK) return result;

    Picture out;
    out.mime_type = info.mime_type;
    if (kPictureFixedBytes + out.mime_type.size() + size > kMaxMetadataBlockLength)
        return PICTURE_TOO_LARGE;
    out.width = info.width;
    out.height = info.height;
    out.depth = info.depth;
    out.colors = info.colors;
    out.data.assign(data, data + size);
    *picture = std::move(out);
    return PICTURE_OK;
}

PictureError picture_from_file(const char* path, Picture* picture) {
    if (!path || !picture) return PICTURE_UNREADABLE;
    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
    if (!file) return PICTURE_UNREADABLE;
    struct stat st;
    if (fstat(fileno(file.get()), &st) != 0 || S_ISDIR(st.st_mode)) return PICTURE_UNREADABLE;
    // Read through the end whatever the file claims (a pipe claims nothing),
    // but never more than a block holds.
    std::vector<uint8_t> bytes;
    constexpr size_t kLimit = kMaxMetadataBlockLength + 1;
    uint8_t chunk[64 * 1024];
    for (;;) {
        const size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
        bytes.insert(bytes.end(), chunk, chunk + got);
        if (bytes.size() >= kLimit) return PICTURE_TOO_LARGE;
        if (got < sizeof chunk) break;
    }
    if (std::ferror(file.get())) return PICTURE_UNREADABLE;
    return picture_from_image(bytes.data(), bytes.size(), picture);
}

uint64_t picture_body_length(const Picture& picture) {
    return kPictureFixedBytes + picture.mime_type.size() + picture.description.size() +
           picture.data.size();
}

std::vector<uint8_t> picture_body(const Picture& picture) {
    std::vector<uint8_t> body;
    if (picture_body_length(picture) > kMaxMetadataBlockLength) return body;
    body.reserve(static_cast<size_t>(picture_body_length(picture)));
    put_be32(&body, picture.type);
    put_be32(&body, static_cast<uint32_t>(picture.mime_type.size()));
    body.insert(body.end(), picture.mime_type.begin(), picture.mime_type.end());
    put_be32(&body, static_cast<uint32_t>(picture.description.size()));
    body.insert(body.end(), picture.description.begin(), picture.description.end());
    put_be32(&body, picture.width);
    put_be32(&body, picture.height);
    put_be32(&body, picture.depth);
    put_be32(&body, picture.colors);
    put_be32(&body, static_cast<uint32_t>(picture.data.size()));
    body.insert(body.end(), picture.data.begin(), picture.data.end());
    return body;
}

}  // namespace tavol
