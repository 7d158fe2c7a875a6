/*
 * Checks the JSON form of an environment status and of the tool statuses nested in it. Writing
 * must give an exact text, missing or null members must read as defaults, and members of the wrong
 * type must raise ArgumentError. The sample object and the sample text describe the same value, so
 * a change to one needs the same change in the other.
 */
#include "models/environment_status.h"

#include "core/errors.h"

#include <gtest/gtest.h>

using namespace vendrel;

namespace {

// Serena sets only its name and the tunnel client only its name and message, so the defaults of
// the other fields appear in the expected text too, such as "Not detected" for the version.
EnvironmentStatus sampleStatus() {
    return EnvironmentStatus({
        .uv = ToolStatus({.name = "uv",
                          .installed = true,
                          .path = "/usr/bin/uv",
                          .version = "uv 0.5.1",
                          .latestVersion = "0.5.2",
                          .updateAvailable = true,
                          .updateMessage = "Update available: 0.5.2",
                          .message = "Installed"}),
        .serena = ToolStatus({.name = "Serena"}),
        .tunnelClient = ToolStatus({.name = "tunnel-client", .message = "Not found"}),
        .codexPluginInstalled = true,
        .runtimeCredentialCount = 2,
        .message = "",
    });
}

// Compared byte for byte, so key order and the absence of blanks both matter.
const char *const sampleText =
    R"({"uv":{"name":"uv","installed":true,"path":"/usr/bin/uv","version":"uv 0.5.1","latestVersion":"0.5.2",)"
    R"("updateAvailable":true,"updateMessage":"Update available: 0.5.2","message":"Installed"},)"
    R"("serena":{"name":"Serena","installed":false,"path":"","version":"Not detected","latestVersion":"",)"
    R"("updateAvailable":false,"updateMessage":"","message":"Not scanned"},)"
    R"("tunnelClient":{"name":"tunnel-client","installed":false,"path":"","version":"Not detected",)"
    R"("latestVersion":"","updateAvailable":false,"updateMessage":"","message":"Not found"},)"
    R"("codexPluginInstalled":true,"runtimeCredentialCount":2,"message":""})";

void expectDefaultTool(const ToolStatus &tool) { EXPECT_EQ(tool.data(), ToolStatusData{}); }

} // namespace

TEST(EnvironmentStatusTest, WritesTheKeysInOrderAndReadsThemBack) {
    const Json written = sampleStatus(); // reached through the encoder
    EXPECT_EQ(dumpJson(written), QByteArray(sampleText));
    const EnvironmentStatus reread = EnvironmentStatus::fromJson(Json::parse(sampleText));
    // Reading and writing again must reproduce the text, which exposes a key that is read under
    // another name than it is written.
    EXPECT_EQ(dumpJson(reread.toJson()), QByteArray(sampleText));
    EXPECT_EQ(reread.uv().data(), sampleStatus().uv().data());
    EXPECT_EQ(reread.runtimeCredentialCount(), 2);
    EXPECT_TRUE(reread.codexPluginInstalled());
}

TEST(EnvironmentStatusTest, MissingNullAndNonObjectToolsReadAsDefaults) {
    const EnvironmentStatus empty = EnvironmentStatus::fromJson(Json::parse("{}"));
    expectDefaultTool(empty.uv());
    expectDefaultTool(empty.serena());
    expectDefaultTool(empty.tunnelClient());
    EXPECT_EQ(empty.uv().version(), "Not detected");
    EXPECT_EQ(empty.uv().message(), "Not scanned");
    EXPECT_FALSE(empty.codexPluginInstalled());
    EXPECT_EQ(empty.runtimeCredentialCount(), 0);
    EXPECT_EQ(empty.message(), "");

    // A nested tool that is an array, a string or null is replaced by a default tool and raises no
    // error.
    const EnvironmentStatus odd = EnvironmentStatus::fromJson(Json::parse(
        R"({"uv":[1,2],"serena":"text","tunnelClient":null,"codexPluginInstalled":null,)"
        R"("runtimeCredentialCount":null,"message":null})"));
    expectDefaultTool(odd.uv());
    expectDefaultTool(odd.serena());
    expectDefaultTool(odd.tunnelClient());
    EXPECT_EQ(odd.runtimeCredentialCount(), 0);

    // A null version falls back to its default without disturbing the members beside it.
    const ToolStatus partial = ToolStatus::fromJson(Json::parse(R"({"name":"uv","version":null,"installed":true})"));
    EXPECT_EQ(partial.name(), "uv");
    EXPECT_TRUE(partial.installed());
    EXPECT_EQ(partial.version(), "Not detected");
}

TEST(EnvironmentStatusTest, WrongTypedMembersMakeTheReadingFail) {
    // Nothing is converted: 0 is not false, true is not 1, and 2.0 is not an integer although it
    // is whole. 99999999999 is one, but exceeds the 2147483647 a 32-bit int can hold.
    const char *const cases[] = {
        R"({"uv":{"installed":"true"}})",
        R"({"serena":{"version":1}})",
        R"({"tunnelClient":{"updateAvailable":0}})",
        R"({"uv":{"message":["x"]}})",
        R"({"uv":{"name":{}}})",
        R"({"codexPluginInstalled":"false"})",
        R"({"runtimeCredentialCount":2.0})",
        R"({"runtimeCredentialCount":"2"})",
        R"({"runtimeCredentialCount":true})",
        R"({"runtimeCredentialCount":99999999999})",
        R"({"message":5})",
        R"([])",
        R"("status")",
    };
    for (const char *text : cases) {
        EXPECT_THROW(EnvironmentStatus::fromJson(Json::parse(text)), ArgumentError) << text;
    }
    // A tool read on its own rejects an array, so the tolerance for a nested one comes from the
    // environment's reader.
    EXPECT_THROW(ToolStatus::fromJson(Json::parse("[]")), ArgumentError);
    // The loop's first case already proves that this text throws; here only the message matters,
    // which must name the member in quotes.
    try {
        EnvironmentStatus::fromJson(Json::parse(R"({"uv":{"installed":"true"}})"));
    } catch (const ArgumentError &error) {
        EXPECT_TRUE(error.message().contains("\"installed\"")) << error.message().toStdString();
    }
}
