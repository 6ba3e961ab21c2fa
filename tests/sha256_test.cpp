#include "support/sha256.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tavol::test {
namespace {

struct Vector {
    std::string message;
    const char* digest;
};

// The FIPS 180-2 examples, then runs of 'a' whose padding lands on each side
// of a block boundary (the length field needs the last 8 bytes of a block).
TEST(Sha256, KnownDigests) {
    const Vector vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
    };
    for (const Vector& v : vectors) {
        EXPECT_EQ(sha256_hex(v.message.data(), v.message.size()), v.digest)
            << "length " << v.message.size();
    }
}

// Adding a message in uneven pieces gives the digest of the whole.
TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
    std::string message;
    for (int i = 0; i < 1000; ++i) message += static_cast<char>(i * 7 + 3);
    const std::string whole = sha256_hex(message.data(), message.size());
    for (const size_t piece : {1u, 3u, 63u, 64u, 65u, 200u}) {
        Sha256 ctx;
        sha256_begin(&ctx);
        for (size_t at = 0; at < message.size(); at += piece) {
            const size_t take = message.size() - at < piece ? message.size() - at : piece;
            sha256_add(&ctx, message.data() + at, take);
        }
        EXPECT_EQ(hex_digest(sha256_finish(&ctx)), whole) << "pieces of " << piece;
    }
}

}  // namespace
}  // namespace tavol::test
