// Texts of the program that several tests expect byte for byte.
#pragma once

#include <string>

#include "tavol/version.h"

namespace tavol::test {

inline const std::string kBanner =
    "\nTavol: FLAC audio encoder\nversion " TAVOL_VERSION_STRING "\n\n";

}  // namespace tavol::test
