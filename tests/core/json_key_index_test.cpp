#include "core/json_key_index.h"

#include "core/json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

using namespace vendrel;

namespace {

// Keys that the standard library's string hash sends into the first 64
// slots of every table from 64 up to 16,384 slots: an index that places
// keys by that hash makes each new key walk past nearly all earlier ones.
std::vector<std::string> clusteredKeys(std::size_t count) {
    std::vector<std::string> keys;
    for (std::uint64_t i = 0; keys.size() < count; ++i) {
        std::string key = "k" + std::to_string(i);
        if ((std::hash<std::string_view>()(key) & 0x3fff) < 64) {
            keys.push_back(std::move(key));
        }
    }
    return keys;
}

} // namespace

TEST(JsonKeyIndexTest, KeysThatCollideUnderThePlainStringHashCostWorkInProportionToTheirNumber) {
    std::vector<std::string> keys = clusteredKeys(8000);
    const auto keyAt = [&keys](std::size_t i) -> const std::string & { return keys[i]; };
    JsonKeyIndex index;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        ASSERT_EQ(index.findOrAdd(i, keyAt), i);
    }
    // A table at most half full looks at about one or two taken slots per
    // key; clustered keys cost some thirty-two million.
    EXPECT_LT(index.probes(), 8 * keys.size());
    // A repeated key is still found among them.
    for (const std::size_t repeated : {std::size_t(0), std::size_t(4321), keys.size() - 1}) {
        keys.push_back(keys[repeated]);
        EXPECT_EQ(index.findOrAdd(keys.size() - 1, keyAt), repeated);
        keys.pop_back();
    }
}

TEST(JsonKeyIndexTest, AnObjectOfCollidingKeysReadsLikeTheLibrarysOrderedReading) {
    const std::vector<std::string> keys = clusteredKeys(3000);
    std::string text = "{";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        text += (i == 0 ? "\"" : ",\"") + keys[i] + "\":" + std::to_string(i);
        if (i % 500 == 499) {
            text += ",\"" + keys[i / 3] + "\":\"again\"";
        }
    }
    text += "}";
    const QByteArray document = QByteArray::fromStdString(text);
    const Json expected = Json::parse(document.cbegin(), document.cend());
    const Json parsed = parseJson(document);
    EXPECT_EQ(parsed.size(), keys.size());
    EXPECT_EQ(dumpJson(parsed), dumpJson(expected));
}
