/*
 * Checks that newUuid makes distinct random version-4 ids in lower case, that isUuid accepts only
 * the 8-4-4-4-12 hex form in either case, and that randomToken gives unpadded URL-safe base64.
 */
#include "corvanta/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace corvanta {
namespace {

TEST(Uuid, NewUuidsAreVersion4AndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = newUuid();
        ASSERT_TRUE(isUuid(id)) << id;
        // Position 14 holds the version digit and position 19 the variant, which must be 8, 9, a
        // or b.
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, RecognisesTheTextForm) {
    EXPECT_TRUE(isUuid("123e4567-e89b-12d3-a456-426614174000"));
    EXPECT_TRUE(isUuid("123E4567-E89B-12D3-A456-426614174000"));
    for (const char* bad :
         {"", "123e4567e89b12d3a456426614174000", "123e4567-e89b-12d3-a456-42661417400",
          "123e4567-e89b-12d3-a456-4266141740000", "123e4567-e89b-12d3-a456_426614174000",
          "g23e4567-e89b-12d3-a456-426614174000", "{123e4567-e89b-12d3-a456-426614174000}"}) {
        EXPECT_FALSE(isUuid(bad)) << bad;
    }
}

TEST(Uuid, RandomTokensAreUrlSafeWithoutPadding) {
    for (size_t bytes : {1u, 2u, 3u, 16u, 32u}) {
        const std::string token = randomToken(bytes);
        // This is the unpadded base64 length: 16 bytes give (64 + 2) / 3 = 22 characters.
        EXPECT_EQ(token.size(), (bytes * 4 + 2) / 3) << bytes;
        EXPECT_EQ(token.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << token;
    }
    EXPECT_NE(randomToken(), randomToken());
    EXPECT_EQ(secureRandomBytes(64).size(), 64u);
}

}  // namespace
}  // namespace corvanta
