/*
 * Checks that readJsonObjectRecoveringTemporary gives a value only for a whole JSON object,
 * whether it lies in the file itself or in a leftover temporary file beside it.
 */
#include "core/storage/atomic_file.h"
#include "support/test_support.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace vendrel;

TEST(JsonObjectFileTest, OnlyAJsonObjectCountsAndACompleteTemporaryIsRecovered) {
    QTemporaryDir dir;
    const QString file = dir.filePath("state.json");
    EXPECT_FALSE(readJsonObjectRecoveringTemporary(file));
    // An array and a string are valid JSON but not objects, and count as little as broken or empty
    // text.
    for (const QByteArray &content : {QByteArray("[1]"), QByteArray("{broken"), QByteArray("\"text\""), QByteArray()}) {
        test::writeAll(file, content);
        EXPECT_FALSE(readJsonObjectRecoveringTemporary(file)) << content.toStdString();
    }
    test::writeAll(file, "{\"a\": 1}");
    const auto read = readJsonObjectRecoveringTemporary(file);
    ASSERT_TRUE(read);
    // The text is written out again from the parsed value, so the space after the colon is gone.
    EXPECT_EQ(dumpJson(*read), "{\"a\":1}");

    // A replacement cut short before its rename: a whole object is taken
    // and moved into place, a broken one is not.
    QFile::remove(file);
    test::writeAll(file + ".tmp", "{broken");
    EXPECT_FALSE(readJsonObjectRecoveringTemporary(file));
    test::writeAll(file + ".tmp", "{\"b\": 2}");
    ASSERT_TRUE(readJsonObjectRecoveringTemporary(file));
    EXPECT_TRUE(QFileInfo::exists(file));
    EXPECT_FALSE(QFileInfo::exists(file + ".tmp"));
}
