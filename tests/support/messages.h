// Texts of the program that several tests expect byte for byte, and the
// length of the stream header that its byte counts include.
#pragma once

#include <cstdint>
#include <string>

#include "tavol/version.h"

namespace tavol::test {

inline const std::string kBanner =
    "\nTavol: FLAC audio encoder\nversion " TAVOL_VERSION_STRING "\n\n";

// The vendor string of every stream, and the length of the stream header
// with `padding` bytes of padding: the marker, STREAMINFO, the VORBIS_COMMENT
// block (the vendor and no comments) and the PADDING block when there is one.
inline const std::string kVendor = "Tavol" TAVOL_VERSION_STRING;
inline uint32_t header_length(uint32_t padding = 4096) {
    return static_cast<uint32_t>(4 + (4 + 34) + (4 + 4 + kVendor.size() + 4) +
                                 (padding > 0 ? 4 + padding : 0));
}

}  // namespace tavol::test
