#include <gtest/gtest.h>

#include <set>

#include "platform/cmio/types.h"

namespace corvane::cmio {
namespace {

TEST(UuidTest, RandomIsVersion4WithTheStandardVariantAndDiffersEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const Uuid uuid = Uuid::random();
        EXPECT_EQ(uuid.bytes[6] >> 4, 4);
        EXPECT_EQ(uuid.bytes[8] >> 6, 2);
        seen.insert(uuid.toString());
    }
    EXPECT_EQ(seen.size(), 64U);
}

TEST(UuidTest, ToStringAndParseRoundTripInUpperCase) {
    const auto parsed = Uuid::parse("5b7f1e42-3c0a-4c88-9e7a-2c1b4f9ad001");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->toString(), "5B7F1E42-3C0A-4C88-9E7A-2C1B4F9AD001");
    EXPECT_EQ(parsed->bytes[0], 0x5B);
    EXPECT_EQ(parsed->bytes[15], 0x01);
    const Uuid random = Uuid::random();
    EXPECT_EQ(Uuid::parse(random.toString()), random);
}

TEST(UuidTest, ParseRejectsMalformedText) {
    for (const char* text :
         {"", "5B7F1E42-3C0A-4C88-9E7A-2C1B4F9AD00", "5B7F1E42-3C0A-4C88-9E7A-2C1B4F9AD0011",
          "5B7F1E423C0A-4C88-9E7A-2C1B4F9AD001-", "5B7F1E42-3C0A-4C88-9E7A-2C1B4F9AD0G1",
          "5B7F1E42_3C0A-4C88-9E7A-2C1B4F9AD001", "5B7F1E4-23C0A-4C88-9E7A-2C1B4F9AD001"}) {
        EXPECT_FALSE(Uuid::parse(text)) << text;
    }
}

}  // namespace
}  // namespace corvane::cmio
