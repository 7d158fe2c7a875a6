/*
 * Checks the JSON form, display name and copying of a runtime credential. The JSON holds four text
 * fields; the two flags live in memory alone, so reading gives them fixed values and writing
 * leaves them out.
 */
#include "models/runtime_credential.h"

#include <QList>

#include <gtest/gtest.h>

using namespace vendrel;

// Other scalar types are turned into text: 42 becomes "42", true "true" and 1.5 "1.5", while null
// and absent keys give "". The last row shows that flags in the JSON are ignored: the result is
// still not an environment credential and still has a secret.
TEST(RuntimeCredentialTest, FromJsonReadsEveryKeyAsText) {
    struct Case {
        const char *json;
        RuntimeCredential expected;
    };
    const QList<Case> cases{
        {R"({"id":"a1","platform":"OpenAI","name":"Work","preview":"sk-a••••wxyz"})",
         RuntimeCredential("a1", "OpenAI", "Work", "sk-a••••wxyz", false, true)},
        {R"({"id":42,"platform":true,"name":1.5,"preview":null})", RuntimeCredential("42", "true", "1.5", "", false, true)},
        {R"({"name":"only a name"})", RuntimeCredential("", "", "only a name", "", false, true)},
        {R"({"id":"b","isEnvironment":true,"hasSecret":false})", RuntimeCredential("b", "", "", "", false, true)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(RuntimeCredential::fromJson(parseJson(QByteArray(c.json))), c.expected);
    }
}

TEST(RuntimeCredentialTest, ToJsonHoldsTheFourKeysInOrderAndNeverTheFlags) {
    // Both flags are set opposite to what reading yields, so neither is left out merely for having
    // a usual value.
    const RuntimeCredential credential("id-1", "OpenAI", "Work", "sk-a••••wxyz", true, false);
    EXPECT_EQ(dumpJson(credential.toJson()),
              QByteArray(R"({"id":"id-1","platform":"OpenAI","name":"Work","preview":"sk-a••••wxyz"})"));
    // Encoding a whole list must give the same object per element as the direct call.
    const Json encoded = std::vector<RuntimeCredential>{credential};
    EXPECT_EQ(encoded.at(0), credential.toJson());
}

// The environment mark goes inside the parentheses, after the platform.
TEST(RuntimeCredentialTest, DisplayNameMarksTheEnvironmentCredential) {
    EXPECT_EQ(RuntimeCredential("a", "OpenAI", "Work", "", false, true).displayName(), "Work (OpenAI)");
    EXPECT_EQ(RuntimeCredential("e", "OpenAI", "CONTROL_PLANE_API_KEY", "", true, true).displayName(),
              QStringLiteral("CONTROL_PLANE_API_KEY (OpenAI · environment)"));
}

TEST(RuntimeCredentialTest, CopyWithChangesOnlyWhatIsGiven) {
    const RuntimeCredential original("a", "OpenAI", "Work", "p", false, true);
    RuntimeCredentialChanges changes;
    // An explicit false must count as a change; were it taken as absent, the copy would keep true.
    changes.hasSecret = false;
    changes.name = "Home";
    EXPECT_EQ(original.copyWith(changes), RuntimeCredential("a", "OpenAI", "Home", "p", false, false));
    EXPECT_EQ(original.copyWith({}), original);
}
