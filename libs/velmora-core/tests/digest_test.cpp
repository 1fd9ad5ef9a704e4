/*
 * Checks SHA-256 hex digests against fixed vectors, and base64 output for padding, binary input
 * and a multi-megabyte string.
 */
#include <gtest/gtest.h>

#include "velmora/core/digest.hpp"

using namespace velmora::core;

TEST(Digest, Sha256KnownVectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The hash covers raw bytes, so the UTF-8 literal and its escaped bytes must agree.
    EXPECT_EQ(sha256_hex("镜头"), sha256_hex(std::string("\xe9\x95\x9c\xe5\xa4\xb4")));
}

TEST(Digest, Base64PaddingAndChunks) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff", 2), "AP8="},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << in;
    // Longer than one encoding chunk: the joined chunks must equal one continuous encoding.
    const std::string big(3 * (1u << 20) + 2, 'a');
    const std::string enc = base64_encode(big);
    // 3145730 bytes make 1048577 groups, the last holding two bytes, hence 4194308 characters
    // ending in one '='.
    EXPECT_EQ(enc.size(), 4 * ((big.size() + 2) / 3));
    EXPECT_EQ(enc.substr(enc.size() - 8), "YWFhYWE=");
    EXPECT_EQ(enc.find('\n'), std::string::npos);
}
