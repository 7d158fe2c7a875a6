/*
 * Exercises the service that keeps runtime credentials in two places: the secret in a secure store
 * under a prefixed id, and the id, platform, name and masked preview in a JSON metadata file.
 * CredentialWorld gives a test its own data folder, in-memory store, manual clock and predictable
 * ids, so results can be compared as exact text. Tests prepare the store, the file or the
 * environment variable first, then call the service through run, which moves the clock past retry
 * waits, or through errorOf, which turns a thrown error into text. They then look at both sides,
 * the file and the store, because a fault between the two writes shows up as a difference between
 * them.
 */
#include "services/settings/credential_service.h"

#include "core/errors.h"
#include "core/storage/atomic_file.h"
#include "platform/memory_secure_store.h"
#include "support/test_support.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QList>

#include <gtest/gtest.h>

#include <mutex>

using namespace vendrel;
using namespace std::chrono_literals;

namespace {

// Secrets are stored under this prefix followed by the credential id, so a test can place or look
// up a secret without going through the service.
const QString kPrefix = CredentialService::storeKeyPrefix;
const QString kUuid = QStringLiteral("3f2b8c1e-9d4a-4e7b-8c2d-1a2b3c4d5e6f");

// Turns credentials into one line each, so a failed comparison prints readable text instead of
// opaque objects. The lines keep the order of the vector, which means that comparing two results
// also checks their sorting.
std::string describe(const std::vector<RuntimeCredential> &credentials) {
    QStringList lines;
    for (const RuntimeCredential &c : credentials) {
        lines.append(QStringList{c.id(), c.platform(), c.name(), c.preview(),
                                 c.isEnvironment() ? "environment" : "stored", c.hasSecret() ? "secret" : "no secret"}
                         .join(" | "));
    }
    return lines.join("\n").toStdString();
}

// Builds an expected credential that does not come from the environment. Pass false for hasSecret
// when the entry is known from the metadata file but its secret is missing, blank or could not be
// read.
RuntimeCredential stored(const QString &id, const QString &platform, const QString &name, const QString &preview,
                         bool hasSecret = true) {
    return RuntimeCredential(id, platform, name, preview, false, hasSecret);
}

// Each row must hold four texts in the order id, platform, name, preview, since they are read by
// index. The indent of two matches what the service writes, so the result can be compared byte for
// byte with a rewritten file.
QByteArray metadataOf(const QList<QStringList> &rows) {
    Json array = Json::array();
    for (const QStringList &row : rows) {
        array.push_back(RuntimeCredential(row[0], row[1], row[2], row[3], false, true));
    }
    return dumpJson(array, 2);
}

// A data folder, an in-memory store and a manual clock; CONTROL_PLANE_API_KEY
// is unset unless a test sets it.
class CredentialWorld {
public:
    // The id generator counts up and pads to twelve decimal digits, so the first new credential
    // gets an id ending in 000000000001 and tests can name ids in advance.
    CredentialWorld()
        : service(store, AppPaths::current(), clock, [this] {
              return QStringLiteral("00000000-0000-4000-8000-%1").arg(++_issued, 12, 10, QLatin1Char('0'));
          }) {}

    QString metadataPath() const { return service.metadataFile(); }
    void writeMetadata(const QByteArray &bytes) const { test::writeAll(metadataPath(), bytes); }
    // A missing file gives no value while an empty file gives empty bytes, so a test can tell that
    // nothing was written.
    std::optional<QByteArray> metadata() const {
        return QFileInfo::exists(metadataPath()) ? std::optional<QByteArray>(test::readAll(metadataPath()))
                                                 : std::nullopt;
    }
    // Keeps the order of the file, so comparing the result also checks how the entries were sorted
    // when written.
    QStringList metadataIds() const {
        QStringList ids;
        for (const Json &element : parseJson(test::readAll(metadataPath()))) {
            ids.append(jsonText(element.at("id")));
        }
        return ids;
    }

    // Runs a task, letting the waits between store retries pass at once.
    template <typename T>
    T run(QCoro::Task<T> &&task) {
        // The waits between store reads are 250 ms and 750 ms, so one step of a second covers
        // either. The clock moves only while the task is unfinished: a task that completes at once
        // leaves the time as it was, which the tests that expect a timestamp in a file name depend
        // on.
        for (int step = 0; step < 10 && !task.isReady(); ++step) {
            clock->advance(1000ms);
        }
        return test::runTask(std::move(task));
    }
    std::vector<RuntimeCredential> list() { return run(service.list()); }

    // Members are built in this order and destroyed in reverse. The data folder must exist as a
    // setting before service asks for AppPaths::current(), and the clock and store must be built
    // before they are handed to it, so service stays last of these.
    test::TemporaryAppData appData;
    test::ScopedEnvironment environmentKey = test::ScopedEnvironment::unset("CONTROL_PLANE_API_KEY");
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<MemorySecureStore> store = std::make_shared<MemorySecureStore>();
    CredentialService service;

private:
    // Initialised after service, so the id generator must not be called while service is still
    // being constructed.
    int _issued = 0;
};

// Gives the text of the error a task ends with. It does not move the manual clock, so it suits
// tasks that fail without waiting. A task that succeeds gives a fixed text that matches no
// expected error, which makes the comparison fail visibly.
template <typename T>
QString errorOf(QCoro::Task<T> &&task) {
    try {
        test::runTask(std::move(task));
    } catch (const std::exception &error) {
        return errorText(error);
    }
    return QStringLiteral("(no error)");
}

} // namespace

TEST(CredentialServiceTest, ListingCombinesMetadataStoreAndEnvironment) {
    struct Case {
        const char *name;
        std::optional<QByteArray> metadata;
        SecureStoreEntries store;
        std::optional<QString> environment;
        std::vector<RuntimeCredential> expected;
        std::optional<QStringList> rewrittenIds; // none: the file is left as it was
    };
    // Listing shows the preview saved in the file and does not work it out again: the secret used
    // with this entry below is sk-work, whose own preview would be sk••••, yet sk-w••••work is
    // expected.
    const QByteArray work = metadataOf({{"m1", "OpenAI", "Work", "sk-w••••work"}});
    // The environment credential has a fixed id and takes the variable's name as its own. Its
    // preview comes from the key after trimming, here sk-env-abcdefgh1234, which gives
    // sk-e••••1234.
    const RuntimeCredential environment(CredentialService::environmentCredentialId, "OpenAI", "CONTROL_PLANE_API_KEY",
                                        "sk-e••••1234", true, true);
    // A secret without metadata is listed as Recovered plus the first eight characters of its id,
    // so 3f2b8c1e-9d4a-... becomes Recovered 3f2b8c1e, and the file is rewritten to include it.
    // Without a recovery the file stays untouched, even when it holds elements that are skipped.
    // In the sorting case z1 has the lowest name, alpha, but comes last because its platform Zeta
    // is compared before the name.
    const QList<Case> cases{
        {"no file, empty store", std::nullopt, {}, std::nullopt, {}, std::nullopt},
        {"a UUID secret without metadata is recovered",
         std::nullopt,
         {{kPrefix + kUuid, "sk-proj-abcdef123456"}},
         std::nullopt,
         {stored(kUuid, "OpenAI", "Recovered 3f2b8c1e", "sk-p••••3456")},
         QStringList{kUuid}},
        {"an id of eight characters is used whole",
         std::nullopt,
         {{kPrefix + "abcdefgh", "secret-one-1"}, {kPrefix + "abcdefghijk", "secret-two-22"}},
         std::nullopt,
         {stored("abcdefgh", "OpenAI", "Recovered abcdefgh", "secr••••ne-1"),
          stored("abcdefghijk", "OpenAI", "Recovered abcdefgh", "secr••••o-22")},
         QStringList{"abcdefgh", "abcdefghijk"}},
        {"blank values, other keys and an empty id are not listed",
         std::nullopt,
         {{kPrefix + "blank", "   "}, {"other.key", "value"}, {kPrefix, "value"}},
         std::nullopt,
         {},
         std::nullopt},
        {"a metadata entry whose secret is missing", work, {}, std::nullopt,
         {stored("m1", "OpenAI", "Work", "sk-w••••work", false)}, std::nullopt},
        {"a metadata entry whose secret is blank", work, {{kPrefix + "m1", " \t "}}, std::nullopt,
         {stored("m1", "OpenAI", "Work", "sk-w••••work", false)}, std::nullopt},
        {"the environment credential comes first, from the trimmed key", work, {{kPrefix + "m1", "sk-work"}},
         QString("   sk-env-abcdefgh1234 \t"), {environment, stored("m1", "OpenAI", "Work", "sk-w••••work")},
         std::nullopt},
        {"a blank environment variable is no credential", std::nullopt, {}, QString("   "), {}, std::nullopt},
        {"recovered entries are sorted in by platform, then name",
         metadataOf({{"z1", "Zeta", "alpha", "p"}, {"o1", "OpenAI", "Work", "p"}}),
         {{kPrefix + "z1", "s1"}, {kPrefix + "o1", "s2"}, {kPrefix + "r1", "sk-recovered"}},
         std::nullopt,
         {stored("r1", "OpenAI", "Recovered r1", "sk-r••••ered"), stored("o1", "OpenAI", "Work", "p"),
          stored("z1", "Zeta", "alpha", "p")},
         QStringList{"r1", "o1", "z1"}},
        {"odd metadata elements are skipped, other values read as text, lists and objects as nothing",
         QByteArray(R"([1, "x", {"id": ""}, {"id": ["m9"]}, {"id": "m1", "name": 7, "platform": null, "preview": {"p": 1}}])"),
         {{kPrefix + "m1", "sk-1"}},
         std::nullopt,
         {stored("m1", "", "7", "")},
         std::nullopt},
        {"an undecodable metadata file counts as empty", QByteArray("{oops"), {{kPrefix + "m1", "sk-proj-abcdef123456"}},
         std::nullopt, {stored("m1", "OpenAI", "Recovered m1", "sk-p••••3456")}, QStringList{"m1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CredentialWorld world;
        if (c.metadata) {
            world.writeMetadata(*c.metadata);
        }
        for (const auto &[key, value] : c.store) {
            test::runTask(world.store->write(key, value));
        }
        // Declared after world, whose constructor unsets the variable, so the value set here is
        // the one in force during the listing.
        std::optional<test::ScopedEnvironment> variable;
        if (c.environment) {
            variable.emplace("CONTROL_PLANE_API_KEY", *c.environment);
        }

        // Must run before the file is checked, because listing is the step that may rewrite it.
        EXPECT_EQ(describe(world.list()), describe(c.expected));
        if (c.rewrittenIds) {
            EXPECT_EQ(world.metadataIds(), *c.rewrittenIds);
        } else {
            // Where the case starts without a file, this also checks that listing did not create
            // one.
            EXPECT_EQ(world.metadata(), c.metadata);
        }
    }
}

TEST(CredentialServiceTest, WholeStoreReadIsTriedThreeTimesWithGrowingWaits) {
    CredentialWorld world;
    test::runTask(world.store->write(kPrefix + "r1", "sk-recovered"));
    // Two failures leave the third and last attempt to succeed.
    world.store->failNextReadAll(2);

    // Called on the service directly, because world.list() would step the clock by whole seconds
    // and hide the exact waits. The first read has already happened when the call returns.
    auto listing = world.service.list();
    EXPECT_EQ(world.store->calls().readAll, 1);
    // The first wait is 250 ms: at 249 ms there is still one read, and one more millisecond brings
    // the second.
    world.clock->advance(249ms);
    EXPECT_EQ(world.store->calls().readAll, 1);
    world.clock->advance(1ms);
    EXPECT_EQ(world.store->calls().readAll, 2);
    // The second wait is 750 ms counted from the second read, again checked one millisecond before
    // its end and at its end.
    world.clock->advance(749ms);
    EXPECT_EQ(world.store->calls().readAll, 2);
    world.clock->advance(1ms);
    // Stops the test here if the task is unfinished, since it would still be waiting on a clock
    // that nothing moves any more.
    ASSERT_TRUE(listing.isReady());
    EXPECT_EQ(describe(test::runTask(std::move(listing))),
              describe({stored("r1", "OpenAI", "Recovered r1", "sk-r••••ered")}));
}

TEST(CredentialServiceTest, UnreadableStoreFallsBackToReadingEachKey) {
    CredentialWorld world;
    // Three entries for three outcomes of a single read: m1 has a secret, m2 has one that fails to
    // be read, and m3 has none.
    const QByteArray metadata =
        metadataOf({{"m1", "OpenAI", "A", "p"}, {"m2", "OpenAI", "B", "p"}, {"m3", "OpenAI", "C", "p"}});
    world.writeMetadata(metadata);
    test::runTask(world.store->write(kPrefix + "m1", "sk-1"));
    test::runTask(world.store->write(kPrefix + "m2", "sk-2"));
    test::runTask(world.store->write(kPrefix + "orphan", "sk-orphan"));
    // Uses up all three attempts at the whole read, which is what starts the reading key by key.
    world.store->failNextReadAll(3);
    world.store->failReadsOf(kPrefix + "m2");

    // One failing key does not fail the listing: m2 appears without a secret, just like m3. The
    // orphan is absent because single reads cover the ids in the metadata file, and its id is not
    // there.
    EXPECT_EQ(describe(world.list()), describe({stored("m1", "OpenAI", "A", "p"), stored("m2", "OpenAI", "B", "p", false),
                                                stored("m3", "OpenAI", "C", "p", false)}));
    EXPECT_EQ(world.store->calls().readAll, 3);
    // One read for each metadata entry, so the failing read of m2 is not repeated.
    EXPECT_EQ(world.store->calls().read, 3);
    EXPECT_EQ(world.metadata(), metadata); // nothing recovered without a whole read
}

TEST(CredentialServiceTest, ALockedStoreIsAskedOnceAndItsKeysAreListedAsLocked) {
    CredentialWorld world;
    const QByteArray metadata = metadataOf({{"m1", "OpenAI", "A", "p"}, {"m2", "OpenAI", "B", "p"}});
    world.writeMetadata(metadata);
    test::runTask(world.store->write(kPrefix + "m1", "sk-1"));
    test::runTask(world.store->write(kPrefix + "m2", "sk-2"));
    world.store->setLocked(true);

    // Neither tried again after a wait nor read key by key: each would only
    // ask to unlock once more.
    auto listing = world.service.list();
    ASSERT_TRUE(listing.isReady());
    EXPECT_EQ(describe(test::runTask(std::move(listing))),
              describe({stored("m1", "OpenAI", "A", "p", false), stored("m2", "OpenAI", "B", "p", false)}));
    EXPECT_EQ(world.store->calls().readAll, 1);
    EXPECT_EQ(world.store->calls().read, 0);
    // Lets a caller tell a locked store from secrets that are really missing, since both are
    // listed as having no secret.
    EXPECT_TRUE(world.service.storeLocked());
    EXPECT_EQ(world.metadata(), metadata);

    // The service passes the permission on to the store. The next listing then finds the secrets,
    // and after it the service no longer reports the store as locked.
    world.service.allowUnlockPrompt();
    EXPECT_EQ(world.store->calls().allowUnlockPrompt, 1);
    world.store->setLocked(false);
    EXPECT_EQ(describe(world.list()), describe({stored("m1", "OpenAI", "A", "p"), stored("m2", "OpenAI", "B", "p")}));
    EXPECT_FALSE(world.service.storeLocked());
}

TEST(CredentialServiceTest, SavingTheSameNameForThePlatformKeepsOneEntry) {
    CredentialWorld world;
    // Platform, name and secret are trimmed before use, which shows in the returned texts and in
    // the preview.
    const RuntimeCredential first = world.run(world.service.save(" OpenAI ", " Work ", " sk-first-1234567890 "));
    EXPECT_EQ(describe({first}),
              describe({stored("00000000-0000-4000-8000-000000000001", "OpenAI", "Work", "sk-f••••7890")}));

    // An entry is matched by platform and name without regard to case. The match keeps its id but
    // takes the new spelling and preview, and the new secret overwrites the old one under the same
    // key, so no orphan is left to be recovered later.
    const RuntimeCredential second = world.run(world.service.save("openai", "WORK", "sk-second-abcdefgh"));
    EXPECT_EQ(second.id(), first.id());
    EXPECT_EQ(describe({second}), describe({stored(first.id(), "openai", "WORK", "sk-s••••efgh")}));
    EXPECT_EQ(world.store->peek(kPrefix + first.id()), "sk-second-abcdefgh");

    // The same name under another platform is a separate credential with its own id.
    const RuntimeCredential other = world.run(world.service.save("Anthropic", "work", "sk-other-00000000"));
    EXPECT_NE(other.id(), first.id());
    const RuntimeCredential blankPlatform = world.run(world.service.save("   ", "Home", "sk-home-11111111"));
    EXPECT_EQ(blankPlatform.platform(), "OpenAI");

    // Sorted by name, ignoring case; entries of equal names in either order.
    const std::vector<RuntimeCredential> listed = world.list();
    // Home under OpenAI comes before work under Anthropic, so here the name decides the order and
    // not the platform, unlike the listing that sorts in recovered entries. The size is asserted
    // first because the lines below index into the list.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].name(), "Home");
    EXPECT_EQ(QStringList({listed[1].name().toLower(), listed[2].name().toLower()}), QStringList({"work", "work"}));
    // Four saves leave three secrets, because the second replaced the first.
    EXPECT_EQ(world.store->entries().size(), 3u);
}

TEST(CredentialServiceTest, MetadataFileHoldsTheFourKeysIndentedByTwoSpaces) {
    CredentialWorld world;
    world.run(world.service.save("", "Work", "sk-test-1234567890"));
    // Fixes the exact bytes: the order of the keys, the mask characters written as plain UTF-8
    // instead of escapes, and no line break at the end.
    EXPECT_EQ(world.metadata(), QByteArray("[\n"
                                           "  {\n"
                                           "    \"id\": \"00000000-0000-4000-8000-000000000001\",\n"
                                           "    \"platform\": \"OpenAI\",\n"
                                           "    \"name\": \"Work\",\n"
                                           "    \"preview\": \"sk-t••••7890\"\n"
                                           "  }\n"
                                           "]"));
    // The file is written by way of this temporary name, and nothing may remain there after a
    // successful save.
    EXPECT_FALSE(QFileInfo::exists(world.metadataPath() + ".tmp"));
}

TEST(CredentialServiceTest, SaveRefusesMissingInputBeforeWritingAnything) {
    struct Case {
        QString name;
        QString secret;
        QString error;
    };
    // The second case lacks both values and expects the error about the name, so the name is
    // checked before the secret.
    const QList<Case> cases{
        {"  ", "sk-1", "Invalid argument(s): Credential name is required."},
        {"", "", "Invalid argument(s): Credential name is required."},
        {"Work", " \t ", "Invalid argument(s): Credential value is required."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error.toStdString());
        CredentialWorld world;
        EXPECT_EQ(errorOf(world.service.save("OpenAI", c.name, c.secret)), c.error);
        // Refusal comes before any contact with the store, and before the data folder is even
        // created.
        EXPECT_EQ(world.store->calls().total(), 0);
        EXPECT_FALSE(QFileInfo::exists(world.appData.dataRoot()));
    }
}

TEST(CredentialServiceTest, SecretWrittenBeforeAFailedMetadataWriteIsRecoveredLater) {
    CredentialWorld world;
    QDir().mkpath(world.metadataPath() + ".tmp"); // a folder in the way of the temporary file
    // The secret is stored before the metadata is written. If the second step fails the key is
    // therefore still in the store, and a later listing can bring it back.
    const QString error = errorOf(world.service.save("OpenAI", "Work", "sk-lost-metadata-123"));
    EXPECT_TRUE(error.startsWith("Cannot write")) << error.toStdString();
    EXPECT_FALSE(error.contains("sk-lost-metadata-123"));
    EXPECT_EQ(world.store->peek(kPrefix + "00000000-0000-4000-8000-000000000001"), "sk-lost-metadata-123");

    // Must be cleared before listing, because saving the recovered entry goes through the same
    // temporary path.
    QDir(world.metadataPath() + ".tmp").removeRecursively();
    // The name Work was lost with the failed write, so the entry gets a name made from the first
    // eight characters of its id, 00000000.
    EXPECT_EQ(describe(world.list()),
              describe({stored("00000000-0000-4000-8000-000000000001", "OpenAI", "Recovered 00000000", "sk-l••••-123")}));
}

// A name that would take the list of names past what its reader reads:
// refused before the secret is stored, and every key already saved is
// listed still.
TEST(CredentialServiceTest, AListOfNamesItsReaderWouldRefuseIsRefusedBeforeTheSecretIsStored) {
    CredentialWorld world;
    world.run(world.service.save("OpenAI", "Work", "sk-work-1234567890"));
    const std::optional<QByteArray> before = world.metadata();
    // The name alone is as many bytes as the limit, so the JSON around it takes the file over.
    const QString name = QString(kMaximumStateFileBytes, u'n');
    EXPECT_EQ(errorOf(world.service.save("OpenAI", name, "sk-long-name-123456")),
              "The list of runtime credentials is larger than 1 MiB, so it was not saved.");
    EXPECT_EQ(world.metadata(), before);
    // Still one secret: the size is checked before the store is written, so the refused save
    // leaves no orphan that would be listed as recovered.
    EXPECT_EQ(world.store->entries().size(), 1u);
    const std::vector<RuntimeCredential> listed = world.list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name(), "Work");
}

TEST(CredentialServiceTest, StoreFailuresReachTheCaller) {
    CredentialWorld world;
    world.store->setUnavailable(true);
    EXPECT_TRUE(errorOf(world.service.save("OpenAI", "Work", "sk-1")).startsWith("Secure store unavailable: "));
    EXPECT_TRUE(errorOf(world.service.deleteCredential("m1")).startsWith("Secure store unavailable: "));
    EXPECT_TRUE(errorOf(world.service.resolveSecret("m1")).startsWith("Secure store unavailable: "));
    // The failed save stopped at the store, so no metadata names a key that was not stored.
    EXPECT_FALSE(QFileInfo::exists(world.metadataPath()));
}

TEST(CredentialServiceTest, DeletingTheEnvironmentCredentialIsRefusedAndChangesNothing) {
    CredentialWorld world;
    // The key is set so that the refusal concerns a credential that really exists at that moment.
    test::ScopedEnvironment key("CONTROL_PLANE_API_KEY", "sk-env-abcdefgh1234");
    const QByteArray metadata = metadataOf({{"m1", "OpenAI", "Work", "p"}});
    world.writeMetadata(metadata);
    EXPECT_EQ(errorOf(world.service.deleteCredential(CredentialService::environmentCredentialId)),
              "Bad state: Environment credentials are managed outside Vendrel.");
    EXPECT_EQ(world.metadata(), metadata);
    EXPECT_EQ(world.store->calls().total(), 0);
}

TEST(CredentialServiceTest, DeleteRemovesSecretAndMetadataAndRewritesTheFileAnyway) {
    CredentialWorld world;
    // Written without indentation, unlike the service's own output, so that a rewrite changes the
    // bytes.
    world.writeMetadata(R"([{"id":"m1","platform":"OpenAI","name":"A","preview":"p"},)"
                        R"({"id":"m2","platform":"OpenAI","name":"B","preview":"q"}])");
    test::runTask(world.store->write(kPrefix + "m1", "sk-1"));
    test::runTask(world.store->write(kPrefix + "m2", "sk-2"));

    world.run(world.service.deleteCredential("m1"));
    EXPECT_EQ(world.store->peek(kPrefix + "m1"), std::nullopt);
    EXPECT_EQ(world.store->peek(kPrefix + "m2"), "sk-2");
    EXPECT_EQ(world.metadataIds(), QStringList{"m2"});

    // Puts the compact form back before deleting an id that does not exist. No entry is removed,
    // yet the file ends up in the indented form, which shows that it was written again.
    world.writeMetadata(R"([{"id":"m2","platform":"OpenAI","name":"B","preview":"q"}])");
    world.run(world.service.deleteCredential("unknown"));
    EXPECT_EQ(world.metadata(), metadataOf({{"m2", "OpenAI", "B", "q"}}));
}

TEST(CredentialServiceTest, ResolveGivesTheTrimmedSecretOrNone) {
    struct Case {
        const char *name;
        QString id;
        std::optional<QString> environment;
        std::optional<QString> expected;
        bool touchesStore;
    };
    // The blank id is tried with the environment key set, to show that it does not fall back to
    // that key. The id with a leading space is looked up as it stands, so it finds nothing
    // although m1 exists.
    const QList<Case> cases{
        {"blank id", "  \t ", QString("sk-env"), std::nullopt, false},
        {"empty id", "", std::nullopt, std::nullopt, false},
        {"environment, padded", CredentialService::environmentCredentialId, QString("  sk-env-key  "),
         QString("sk-env-key"), false},
        {"environment, blank", CredentialService::environmentCredentialId, QString("   "), std::nullopt, false},
        {"environment, unset", CredentialService::environmentCredentialId, std::nullopt, std::nullopt, false},
        {"stored, padded", "m1", std::nullopt, QString("sk-stored"), true},
        {"stored, blank", "blank", std::nullopt, std::nullopt, true},
        {"missing", "nope", std::nullopt, std::nullopt, true},
        {"the id is not trimmed", " m1", std::nullopt, std::nullopt, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CredentialWorld world;
        test::runTask(world.store->write(kPrefix + "m1", "  sk-stored \n"));
        test::runTask(world.store->write(kPrefix + "blank", "   "));
        // Taken after the two setup writes, which count towards the total as well.
        const int before = world.store->calls().total();
        std::optional<test::ScopedEnvironment> variable;
        if (c.environment) {
            variable.emplace("CONTROL_PLANE_API_KEY", *c.environment);
        }
        EXPECT_EQ(test::runTask(world.service.resolveSecret(c.id)), c.expected);
        // A stored id costs exactly one call to the store, while blank ids and the environment id
        // cost none.
        EXPECT_EQ(world.store->calls().total() - before, c.touchesStore ? 1 : 0);
    }
}

TEST(CredentialServiceTest, PreviewMasksTheSecret) {
    struct Case {
        QString secret;
        QString preview;
    };
    // After trimming, up to eight characters show the first two at most, and nine or more show
    // four at each end. Characters are whole code points: the last case has nine, but each emoji
    // takes two UTF-16 units, so cutting by units would show two emoji at each end instead of
    // four.
    const QList<Case> cases{
        {"", ""},
        {"   ", ""},
        {"a", "a••••"},
        {"ab", "ab••••"},
        {"abcdefgh", "ab••••"},
        {"abcdefghi", "abcd••••fghi"},
        {"sk-123456789", "sk-1••••6789"},
        {"  sk-123456789\n", "sk-1••••6789"},
        {QStringLiteral("😀😀😀😀x😀😀😀😀"), QStringLiteral("😀😀😀😀••••😀😀😀😀")},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(CredentialService::previewSecret(c.secret), c.preview) << c.secret.toStdString();
    }
}

TEST(CredentialServiceTest, UnreadableMetadataIsKeptAsideBeforeItIsReplaced) {
    struct Case {
        const char *name;
        std::optional<QByteArray> bytes; // none: a folder stands where the file should be
    };
    // The deeply nested case has balanced brackets and braces, so its depth alone makes it
    // unreadable. An empty file counts as damaged too, unlike a missing one.
    const QList<Case> cases{
        {"not JSON", QByteArray("{oops, \"name\": \"Work\"")},
        {"empty", QByteArray("")},
        {"not an array", QByteArray(R"({"id":"m1","name":"Work"})")},
        {"nested 100,000 deep", QByteArray(R"([{"id":"m1","name":)") + QByteArray(100000, '[') + QByteArray(100000, ']') + "}]"},
        {"cannot be read", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CredentialWorld world;
        if (c.bytes) {
            world.writeMetadata(*c.bytes);
        } else {
            QDir().mkpath(world.metadataPath());
        }
        world.run(world.service.save("OpenAI", "Work", "sk-new-1234567890"));

        // The name carries the time of the manual clock, so this holds only while the save
        // finishes without the clock being moved.
        const QString aside = world.metadataPath() + ".corrupt-20260115-120000-000";
        if (c.bytes) {
            EXPECT_EQ(test::readAll(aside), *c.bytes);
        } else {
            // A folder in the way is moved aside whole, which frees the path for the new file.
            EXPECT_TRUE(QFileInfo(aside).isDir());
        }
        EXPECT_EQ(world.metadataIds(), QStringList{"00000000-0000-4000-8000-000000000001"});

        // Once the file is sound again, nothing more is kept aside.
        world.clock->advance(1000ms);
        world.run(world.service.save("OpenAI", "Home", "sk-home-1234567890"));
        // AllEntries includes folders, which the last case needs because its copy is one.
        const QStringList copies = QDir(world.appData.dataRoot()).entryList({"*.corrupt-*"}, QDir::AllEntries);
        EXPECT_EQ(copies, QStringList{"runtime-credentials.json.corrupt-20260115-120000-000"});
    }
}

namespace {
// Qt may call the message handler from any thread that logs.
std::mutex capturedMutex;
// Kept at file level because qInstallMessageHandler takes a plain function pointer, which cannot
// carry state of its own.
QStringList captured;
void captureMessage(QtMsgType, const QMessageLogContext &, const QString &message) {
    std::lock_guard lock(capturedMutex);
    captured.append(message);
}
} // namespace

TEST(CredentialServiceTest, SecretsReachNoFileLogOrErrorText) {
    CredentialWorld world;
    const QString secret = QStringLiteral("sk-live-Secret0123456789");
    const QString replacement = QStringLiteral("sk-live-Replacement0123456789");
    const QString environmentSecret = QStringLiteral("sk-env-Secret0123456789");
    test::ScopedEnvironment key("CONTROL_PLANE_API_KEY", environmentSecret);
    const QtMessageHandler previous = qInstallMessageHandler(captureMessage);

    QStringList errors;
    const RuntimeCredential saved = world.run(world.service.save("OpenAI", "Work", secret));
    world.list();
    EXPECT_EQ(test::runTask(world.service.resolveSecret(saved.id())), secret);
    world.run(world.service.save("OpenAI", "Work", replacement));
    // Placed in the store directly, so the next listing recovers it and writes an entry with a
    // preview made from the real secret.
    test::runTask(world.store->write(kPrefix + "orphan", secret)); // listed again as recovered
    world.list();
    errors << errorOf(world.service.deleteCredential(CredentialService::environmentCredentialId));
    QDir().mkpath(world.metadataPath() + ".tmp");
    // Fails after the secret has been stored, so the last listing below recovers this entry and
    // writes it to the metadata file that is searched at the end.
    errors << errorOf(world.service.save("OpenAI", "Blocked", secret));
    QDir(world.metadataPath() + ".tmp").removeRecursively();
    world.store->setUnavailable(true);
    errors << errorOf(world.service.save("OpenAI", "Offline", secret));
    errors << errorOf(world.service.resolveSecret(saved.id()));
    // The deletions need the store back, or they would fail as the two calls above do.
    world.store->setUnavailable(false);
    world.run(world.service.deleteCredential(saved.id()));
    world.run(world.service.deleteCredential("orphan"));
    world.list();
    qInstallMessageHandler(previous);

    const QStringList secrets{secret, replacement, environmentSecret};
    // Looks for the full secrets, so the masked previews, which show four characters at each end,
    // do not count as a hit.
    for (const QString &text : errors + captured) {
        for (const QString &s : secrets) {
            EXPECT_FALSE(text.contains(s)) << text.toStdString();
        }
    }
    // Hidden files and subfolders are included so that temporary or set-aside copies would be
    // found too. The store lives in memory, so a hit on disk would not come from the store itself.
    QDirIterator files(world.appData.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    int checked = 0;
    while (files.hasNext()) {
        const QString path = files.next();
        const QByteArray content = test::readAll(path);
        ++checked;
        for (const QString &s : secrets) {
            EXPECT_FALSE(content.contains(s.toUtf8())) << path.toStdString();
        }
    }
    EXPECT_GT(checked, 0); // the metadata file was looked at
}
