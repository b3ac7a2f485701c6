#include "platform/defaults/preferences_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::defaults::codec {
namespace {

std::string bytes(std::initializer_list<unsigned> list) {
    std::string s;
    for (unsigned b : list) {
        s += static_cast<char>(b);
    }
    return s;
}

TEST(Utf8, AcceptsWellFormedAndRejectsTheRest) {
    struct Case {
        std::string input;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {std::string("nul\0inside", 10), true},
        {"Ünïcødé ✓", true},
        {bytes({0xf0, 0x9f, 0x98, 0x80}), true},   // U+1F600
        {bytes({0xf4, 0x8f, 0xbf, 0xbf}), true},   // U+10FFFF
        {bytes({0xf4, 0x90, 0x80, 0x80}), false},  // above U+10FFFF
        {bytes({0xc0, 0x80}), false},              // overlong
        {bytes({0xe0, 0x80, 0x80}), false},        // overlong
        {bytes({0xed, 0xa0, 0x80}), false},        // surrogate
        {bytes({0x80}), false},                    // lone continuation
        {bytes({0xe2, 0x82}), false},              // cut off
        {bytes({0xe2, 0x28, 0xa1}), false},        // bad continuation
        {bytes({0xff}), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUtf8(c.input), c.valid) << ::testing::PrintToString(c.input);
    }
}

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        const Data data(plain.begin(), plain.end());
        EXPECT_EQ(base64Encode(data), encoded);
        EXPECT_EQ(base64Decode(encoded), data) << encoded;
    }
    EXPECT_EQ(base64Encode(Data{0xff, 0xfe, 0xfd}), "//79");
}

TEST(Base64, RejectsNonCanonicalText) {
    for (const char* text :
         {"Zg=", "Zg", "Zh==", "Zm9=", "Zm9v!A==", "=Zg=", "Zg==Zg==", "Zm9v\n", "Z==="}) {
        EXPECT_FALSE(base64Decode(text)) << text;
    }
}

TEST(Codec, WritesEachTypeInItsReadableShapeSortedAndIndented) {
    const Values values = {
        {"t", Value(std::string("hello"))},
        {"b", Value(true)},
        {"j", Value(Data{'{', '}'})},
        {"d", Value(Data{0xff, 0x00})},
    };
    EXPECT_EQ(encode(values),
              "{\n"
              "    \"b\": true,\n"
              "    \"d\": {\n"
              "        \"base64\": \"/wA=\"\n"
              "    },\n"
              "    \"j\": {\n"
              "        \"utf8\": \"{}\"\n"
              "    },\n"
              "    \"t\": \"hello\"\n"
              "}\n");
    EXPECT_EQ(encode({}), "{}\n");
}

TEST(Codec, RefusesTextJsonCannotHold) {
    EXPECT_FALSE(encode({{"k", Value(bytes({0xff}))}}));
    EXPECT_FALSE(encode({{bytes({0xff}), Value(true)}}));
}

TEST(Codec, DecodesWhatItEncodes) {
    const Values values = {
        {"t", Value(std::string("x"))},
        {"b", Value(false)},
        {"d", Value(Data{0xc0, 0x80})},
        {"u", Value(Data{'a', 0, 'b'})},
    };
    const auto text = encode(values);
    ASSERT_TRUE(text);
    EXPECT_EQ(decode(*text), values);
}

TEST(Codec, RejectsEveryOtherShape) {
    for (const char* text : {
             "",
             "garbage",
             "{\"a\": \"b\"",
             "[]",
             "\"text\"",
             "null",
             "{\"a\": 1}",
             "{\"a\": null}",
             "{\"a\": []}",
             "{\"a\": {}}",
             "{\"a\": {\"hex\": \"00\"}}",
             "{\"a\": {\"utf8\": 1}}",
             "{\"a\": {\"utf8\": \"x\", \"base64\": \"eA==\"}}",
             "{\"a\": {\"base64\": \"not base64\"}}",
             "{\"a\": true} trailing",
         }) {
        EXPECT_FALSE(decode(text)) << text;
    }
}

}  // namespace
}  // namespace corvane::defaults::codec
