/*
 * Pins down how a project profile is read from and written to JSON, how copies with changes are
 * made, and how a project's runtime status follows from its two processes. Reading is lenient and
 * keeps odd values as they are, while writing corrects a few of them, so the two directions are
 * tested apart. A sample profile and its exact file text serve as the common reference for the
 * round trips. The runtime tests at the end use no JSON and work on process states alone.
 */
#include "models/project_profile.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace vendrel {
// Readable failure output: the fields as the JSON they would be written as.
void PrintTo(const ProjectProfileData &fields, std::ostream *out) {
    *out << ProjectProfile(fields).toJson().dump();
}
} // namespace vendrel

using namespace vendrel;

namespace {

// Goes from JSON text straight to the plain fields, which can be compared as a whole. Malformed
// text would throw in the parser, so the inputs must be valid JSON even where their types are
// wrong.
ProjectProfileData fieldsOf(const char *jsonText) { return ProjectProfile::fromJson(Json::parse(jsonText)).data(); }

// Starts from the default fields and lets the caller alter some, so an expected value names just
// what differs from the defaults.
ProjectProfileData withDefaults(const std::function<void(ProjectProfileData &)> &change) {
    ProjectProfileData fields;
    change(fields);
    return fields;
}

// All fields but the two AI names differ from their defaults, so a field lost in reading or
// writing shows up as a difference. The name holds a non-ASCII letter and quotes to exercise the
// text encoding and escaping. Any change here must be made in the file text below too.
ProjectProfile sampleProfile() {
    return ProjectProfile({
        .id = "3f2b9c1e-8d4a-4b6e-9f0a-1c2d3e4f5a6b",
        .name = "Über \"Tools\"",
        .projectPath = "/home/ana/src/tools",
        .launchSerenaSeparately = true,
        .serenaExecutable = "/opt/serena/bin/serena",
        .serenaArguments = "start-mcp-server --transport streamable-http --port 24282",
        .serenaMcpUrl = "http://127.0.0.1:24282/mcp",
        .tunnelExecutable = "/usr/local/bin/tunnel-client",
        .tunnelProfile = "tools-local",
        .tunnelArguments = "run --profile {profile} --verbose",
        .workingDirectory = "/tmp/work",
        .autoStart = false,
        .autoRestart = false,
        .startupDelaySeconds = 9,
        .aiPlatform = "OpenAI",
        .aiClient = "ChatGPT",
        .runtimeCredentialId = "7a1c",
    });
}

// The exact text of sampleProfile() in a one-element list, as projects.json
// holds it.
const char *const sampleFileText = R"([
  {
    "Id": "3f2b9c1e-8d4a-4b6e-9f0a-1c2d3e4f5a6b",
    "Name": "Über \"Tools\"",
    "ProjectPath": "/home/ana/src/tools",
    "LaunchSerenaSeparately": true,
    "SerenaExecutable": "/opt/serena/bin/serena",
    "SerenaArguments": "start-mcp-server --transport streamable-http --port 24282",
    "SerenaMcpUrl": "http://127.0.0.1:24282/mcp",
    "TunnelExecutable": "/usr/local/bin/tunnel-client",
    "TunnelProfile": "tools-local",
    "TunnelArguments": "run --profile {profile} --verbose",
    "WorkingDirectory": "/tmp/work",
    "AutoStart": false,
    "AutoRestart": false,
    "StartupDelaySeconds": 9,
    "AiPlatform": "OpenAI",
    "AiClient": "ChatGPT",
    "RuntimeCredentialId": "7a1c"
  }
])";

} // namespace

// These defaults decide what an existing file means when a key is absent from it, so changing one
// changes how such files read.
TEST(ProjectProfileTest, EmptyObjectReadsAsTheDefaults) {
    const ProjectProfile profile = ProjectProfile::fromJson(Json::object());
    EXPECT_EQ(profile.id(), "");
    EXPECT_EQ(profile.name(), "New Project");
    EXPECT_EQ(profile.projectPath(), "");
    EXPECT_FALSE(profile.launchSerenaSeparately());
    EXPECT_EQ(profile.serenaExecutable(), "serena");
    EXPECT_EQ(profile.serenaArguments(), "");
    EXPECT_EQ(profile.serenaMcpUrl(), "");
    EXPECT_EQ(profile.tunnelExecutable(), "tunnel-client");
    EXPECT_EQ(profile.tunnelProfile(), "serena-local");
    EXPECT_EQ(profile.tunnelArguments(), "run --profile {profile}");
    EXPECT_EQ(profile.workingDirectory(), "");
    EXPECT_TRUE(profile.autoStart());
    EXPECT_TRUE(profile.autoRestart());
    EXPECT_EQ(profile.startupDelaySeconds(), 2);
    EXPECT_EQ(profile.aiPlatform(), "OpenAI");
    EXPECT_EQ(profile.aiClient(), "ChatGPT");
    EXPECT_EQ(profile.runtimeCredentialId(), "");
    // Compares the whole struct as well, which ties the values listed above to the defaults of the
    // data type itself.
    EXPECT_EQ(profile.data(), ProjectProfileData{});
    // Anything that is not an object reads like an empty one.
    EXPECT_EQ(ProjectProfile::fromJson(Json::array()).data(), ProjectProfileData{});
}

// Each input breaks or bends one typing rule, and the expected fields are the defaults plus
// whatever should get through. F{} therefore means that the input had no effect.
// 18446744073709551615 is an integer in JSON but too large for the field, so it gives the default
// of 2. The value -3 is read unchanged, since a negative delay is corrected on writing and not
// here.
TEST(ProjectProfileTest, FieldTypingRules) {
    using F = ProjectProfileData;
    struct Case {
        const char *input;
        F expected;
    };
    const Case cases[] = {
        // null under the PascalCase key falls back to the camelCase key ...
        {R"({"Name": null, "name": "A"})", withDefaults([](F &f) { f.name = "A"; })},
        {R"({"LaunchSerenaSeparately": null, "launchSerenaSeparately": true})",
         withDefaults([](F &f) { f.launchSerenaSeparately = true; })},
        {R"({"StartupDelaySeconds": null, "startupDelaySeconds": 9})",
         withDefaults([](F &f) { f.startupDelaySeconds = 9; })},
        // ... a wrong-typed PascalCase value does not: the default wins.
        {R"({"Name": 7, "name": "A"})", F{}},
        {R"({"Id": 12, "id": "x"})", F{}},
        {R"({"AutoStart": "false", "autoStart": false})", F{}},
        // PascalCase wins over camelCase when both are usable.
        {R"({"Name": "P", "name": "c"})", withDefaults([](F &f) { f.name = "P"; })},
        // A wrong-typed camelCase value gives the default too.
        {R"({"name": ["A"]})", F{}},
        // Integers are numbers without fraction or exponent.
        {R"({"StartupDelaySeconds": 7})", withDefaults([](F &f) { f.startupDelaySeconds = 7; })},
        {R"({"StartupDelaySeconds": 7.0})", F{}},
        {R"({"StartupDelaySeconds": 2.5})", F{}},
        {R"({"StartupDelaySeconds": 1e1})", F{}},
        {R"({"StartupDelaySeconds": "5"})", F{}},
        {R"({"StartupDelaySeconds": true})", F{}},
        {R"({"StartupDelaySeconds": 18446744073709551615})", F{}},
        {R"({"StartupDelaySeconds": -3})", withDefaults([](F &f) { f.startupDelaySeconds = -3; })},
        // Booleans are JSON booleans only.
        {R"({"AutoStart": false, "AutoRestart": 0})", withDefaults([](F &f) { f.autoStart = false; })},
        // Nothing is trimmed or validated.
        {R"({"AiPlatform": "", "AiClient": " ", "Name": "  x  "})", withDefaults([](F &f) {
             f.aiPlatform = "";
             f.aiClient = " ";
             f.name = "  x  ";
         })},
    };
    for (const Case &c : cases) {
        // The input is added to the message because the failing row could not be told from the
        // fields alone.
        EXPECT_EQ(fieldsOf(c.input), c.expected) << c.input;
    }
}

// Builds the camelCase form from the written PascalCase one, so all written keys are covered
// without a second list to maintain.
TEST(ProjectProfileTest, CamelCaseKeysReadLikePascalCase) {
    const Json pascal = sampleProfile().toJson();
    Json camel = Json::object();
    for (const auto &[key, value] : pascal.items()) {
        std::string lower = key;
        // Lowering the first letter is enough: "SerenaMcpUrl" becomes "serenaMcpUrl". The cast to
        // unsigned char is needed because tolower is undefined for negative values other than EOF.
        lower[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[0])));
        camel[lower] = value;
    }
    EXPECT_EQ(ProjectProfile::fromJson(camel).data(), sampleProfile().data());
    EXPECT_EQ(ProjectProfile::fromJson(pascal).data(), sampleProfile().data());
}

// Guards the file format byte for byte: key names, their order, the two-space indent and the
// unescaped "Ü". A change that fails here would alter the files users already have.
TEST(ProjectProfileTest, WritesTheSeventeenKeysExactly) {
    // The profile is put into the array without calling toJson, so this also proves that the
    // implicit conversion gives the same result.
    Json list = Json::array({sampleProfile()}); // reached through the encoder
    EXPECT_EQ(dumpJson(list, 2), QByteArray(sampleFileText));
    // A file in the written form reads back and writes again to the same bytes.
    const Json reread = Json::array({ProjectProfile::fromJson(Json::parse(sampleFileText)[0])});
    EXPECT_EQ(dumpJson(reread, 2), QByteArray(sampleFileText));
}

// The input mixes values that writing must repair with ones it must leave alone, and adds a key
// that the profile does not know.
TEST(ProjectProfileTest, WritingCorrectsDelayAndEmptyAiNamesAndDropsUnknownKeys) {
    const ProjectProfile profile = ProjectProfile::fromJson(Json::parse(
        R"({"Extra": 1, "StartupDelaySeconds": -3, "AiPlatform": "", "AiClient": " ", "aiClient": "ignored"})"));
    // Reading kept -3 and the empty platform as they were, so the corrections checked below happen
    // in toJson.
    const Json written = profile.toJson();
    // All keys are written even though the input had just a few of them; those it lacked appear
    // with their defaults.
    EXPECT_EQ(written.size(), 17u);
    EXPECT_FALSE(written.contains("Extra"));
    // A negative delay is raised to 0 and not replaced by the default of 2.
    EXPECT_EQ(written["StartupDelaySeconds"], 0);
    EXPECT_EQ(written["AiPlatform"], "OpenAI");
    // A single space is not empty, so it is kept. It also shows that the PascalCase key won over
    // "aiClient", which would have given "ignored".
    EXPECT_EQ(written["AiClient"], " ");
    const std::vector<std::string> order = {"Id", "Name", "ProjectPath", "LaunchSerenaSeparately", "SerenaExecutable",
                                            "SerenaArguments", "SerenaMcpUrl", "TunnelExecutable", "TunnelProfile",
                                            "TunnelArguments", "WorkingDirectory", "AutoStart", "AutoRestart",
                                            "StartupDelaySeconds", "AiPlatform", "AiClient", "RuntimeCredentialId"};
    // Collected in iteration order, which is the order of writing. A JSON type that sorts its keys
    // would put "AiClient" first and fail here.
    std::vector<std::string> keys;
    for (const auto &item : written.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, order);
    // The empty client name needs its own profile, since the one above holds a space.
    EXPECT_EQ(ProjectProfile({.aiClient = ""}).toJson()["AiClient"], "ChatGPT");
}

// Goes from no change over a single one to the full set of editable fields, and compares all
// fields each time, so an unwanted side effect is seen.
TEST(ProjectProfileTest, CopyWithChangesOnlyTheGivenEditableFields) {
    const ProjectProfile original = sampleProfile();
    EXPECT_EQ(original.copyWith().data(), original.data());

    const ProjectProfile renamed = original.copyWith({.tunnelProfile = "other"});
    // The lambda overwrites the defaults with the original's fields first, so the expected value
    // is the original with one field replaced.
    EXPECT_EQ(renamed.data(), withDefaults([&](ProjectProfileData &f) {
                  f = original.data();
                  f.tunnelProfile = "other";
              }));

    // The values false and "" are real changes here: a field counts as given when it is set, not
    // when it is non-empty. Were they taken as absent, the launch flag would stay true and the
    // credential id "7a1c".
    const ProjectProfile all = original.copyWith({.projectPath = "/p",
                                                  .launchSerenaSeparately = false,
                                                  .serenaExecutable = "s",
                                                  .serenaArguments = "a",
                                                  .serenaMcpUrl = "u",
                                                  .tunnelProfile = "t",
                                                  .workingDirectory = "w",
                                                  .runtimeCredentialId = ""});
    // Starts from the original, so the fields that are not in the change set, such as id, name and
    // autoStart, must come through unchanged.
    ProjectProfileData expected = original.data();
    expected.projectPath = "/p";
    expected.launchSerenaSeparately = false;
    expected.serenaExecutable = "s";
    expected.serenaArguments = "a";
    expected.serenaMcpUrl = "u";
    expected.tunnelProfile = "t";
    expected.workingDirectory = "w";
    expected.runtimeCredentialId = "";
    EXPECT_EQ(all.data(), expected);
}

// Each row gives a pair of states and what follows from it. A process is active while running,
// starting or restarting, and one active process makes the project active. A restart needs an
// active project with neither process starting or restarting. For the text, any restarting process
// gives "Restarting", two equal states of stopped or running give their own name, and the
// remaining pairs give "Attention".
TEST(ProjectRuntimeTest, DerivedMembersFollowBothStates) {
    using S = ManagedProcessState;
    struct Case {
        S serena;
        S tunnel;
        bool active;
        bool canRestart;
        const char *status;
    };
    const Case cases[] = {
        {S::stopped, S::stopped, false, false, "Stopped"},
        {S::running, S::running, true, true, "Running"},
        {S::running, S::failed, true, true, "Attention"},
        {S::stopped, S::restarting, true, false, "Restarting"},
        {S::restarting, S::running, true, false, "Restarting"},
        {S::starting, S::stopped, true, false, "Attention"},
        {S::running, S::starting, true, false, "Attention"},
        {S::failed, S::failed, false, false, "Attention"},
        {S::stopped, S::running, true, true, "Attention"},
        {S::failed, S::stopped, false, false, "Attention"},
    };
    for (const Case &c : cases) {
        const ProjectRuntime runtime({.serenaState = c.serena, .tunnelState = c.tunnel});
        // The states are printed as numbers, Serena first, to identify the failing row.
        SCOPED_TRACE(testing::Message() << int(c.serena) << "/" << int(c.tunnel));
        EXPECT_EQ(runtime.hasActiveProcess(), c.active);
        // Starting and editing are both allowed exactly when nothing is active, so a failed
        // project can be edited and started again without a stop.
        EXPECT_EQ(runtime.canStartProcess(), !c.active);
        EXPECT_EQ(runtime.canEditConfiguration(), !c.active);
        EXPECT_EQ(runtime.canRestartProcess(), c.canRestart);
        EXPECT_EQ(runtime.statusText(), c.status);
        // While a stop is under way it says so, whatever the states, and
        // offers no restart; a later copy without the mark says the states.
        const ProjectRuntime stopping = runtime.copyWith({.stopping = true});
        EXPECT_EQ(stopping.statusText(), "Stopping");
        EXPECT_FALSE(stopping.canRestartProcess());
        // The mark changes the text and the restart offer but not the activity: processes that are
        // being stopped still count until their states change.
        EXPECT_EQ(stopping.hasActiveProcess(), c.active);
        EXPECT_EQ(stopping.copyWith({.stopping = false}).statusText(), c.status);
        // A copy that does not mention the mark keeps it, so a new message during a stop cannot
        // end the "Stopping" display.
        EXPECT_TRUE(stopping.copyWith({.lastMessage = QStringLiteral("x")}).stopping());
    }
}

// Follows one runtime from the shared default through a full set of changes to the clearing of
// single fields.
TEST(ProjectRuntimeTest, DefaultRuntimeAndCopyWith) {
    const ProjectRuntime &initial = ProjectRuntime::defaultRuntime();
    EXPECT_EQ(initial.serenaState(), ManagedProcessState::stopped);
    EXPECT_EQ(initial.tunnelState(), ManagedProcessState::stopped);
    EXPECT_EQ(initial.serenaPid(), std::nullopt);
    EXPECT_EQ(initial.tunnelPid(), std::nullopt);
    EXPECT_EQ(initial.restartCount(), 0);
    EXPECT_EQ(initial.lastMessage(), "Not started");
    EXPECT_EQ(initial.startedAt(), std::nullopt);
    // Compares addresses: the default is one shared object, not a fresh one for each call.
    EXPECT_EQ(&initial, &ProjectRuntime::defaultRuntime());

    const QDateTime started(QDate(2026, 3, 1), QTime(8, 30));
    // Sets both states, both process ids, the count, the message and the start time at once, so
    // that the later copies have something to keep or to clear.
    const ProjectRuntime running = initial.copyWith({.serenaState = ManagedProcessState::running,
                                                     .tunnelState = ManagedProcessState::running,
                                                     .serenaPid = 41,
                                                     .tunnelPid = 42,
                                                     .restartCount = 3,
                                                     .lastMessage = "Running",
                                                     .startedAt = started});
    EXPECT_EQ(running.serenaPid(), 41);
    EXPECT_EQ(running.tunnelPid(), 42);
    EXPECT_EQ(running.restartCount(), 3);
    EXPECT_EQ(running.startedAt(), started);
    // An empty change set gives an equal runtime.
    EXPECT_EQ(running.copyWith().data(), running.data());

    // A clear flag wins over a value given for the same field.
    const ProjectRuntime cleared = running.copyWith({.serenaPid = 99, .clearSerenaPid = true, .clearStartedAt = true});
    EXPECT_EQ(cleared.serenaPid(), std::nullopt);
    // Clearing one process id leaves the other alone.
    EXPECT_EQ(cleared.tunnelPid(), 42);
    EXPECT_EQ(cleared.startedAt(), std::nullopt);
    // An unset value in the changes means "keep", so removing an id takes a flag of its own.
    EXPECT_EQ(cleared.copyWith({.clearTunnelPid = true}).tunnelPid(), std::nullopt);
    EXPECT_EQ(running.serenaPid(), 41); // the original is untouched
}
