#include "utils/strict_utf8.h"

#include <gtest/gtest.h>

using namespace vendrel;

TEST(StrictUtf8Test, IncompleteTailOfBytesReadMidCharacter) {
    const std::pair<QByteArray, qsizetype> cases[] = {
        {"", 0},
        {"plain", 0},
        {"caf\xC3\xA9", 0},            // é complete
        {"caf\xC3", 1},                // first of two bytes
        {"\xE0\xB8", 2},               // two of the three bytes of a Thai letter
        {"\xE0\xB8\x81", 0},
        {"\xF0\x9F\x98", 3},           // three of the four bytes of an emoji
        {"\xF0\x9F\x98\x80", 0},
        {"x\x80", 0},                  // a stray continuation byte: malformed, not unfinished
        {"\x80\x80\x80\x80", 0},
        {"ok\n", 0},
    };
    for (const auto &[bytes, tail] : cases) {
        EXPECT_EQ(incompleteUtf8TailLength(bytes), tail) << bytes.toHex().toStdString();
    }
}
