// Creating and checking profiles through the fake tunnel-client, and the
// profile edits as the service runs them.

#include "services/tunnels/tunnel_profile_service.h"

#include "support/qt_printers.h"
#include "support/tunnel_profile_service_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <functional>

using namespace vendrel;
using test::TunnelServiceFixture;

namespace {

// Runs the tunnel profile service against a scripted tunnel-client inside a throwaway fixture. A
// test writes a profile file or scripts the fake's answer, runs one service call to its end, then
// checks the returned profile, report or error text, along with the arguments the fake recorded or
// the files left on disk. Scripts have to be in place before the call they are meant for. Waits
// run on the fixture's manual clock, so long time limits cost little real time. The key below is
// planted in the environment, a saved credential or the fake's output, to see that messages show
// only its preview.
const QString kCreationSecret = QStringLiteral("sk-test-create-0123456789abcdef");

// Keeps the recorded order, so size() counts the runs of one subcommand and last() is the newest.
// The result is empty when the subcommand never ran, so a caller must know of at least one run
// before using last(). Calls without arguments are skipped because first() needs a non-empty list.
QList<test::FakeCall> callsOf(const TunnelServiceFixture &f, const QString &command) {
    QList<test::FakeCall> found;
    for (const test::FakeCall &call : f.fakes.calls("tunnel-client")) {
        if (!call.argv.isEmpty() && call.argv.first() == command) {
            found << call;
        }
    }
    return found;
}

} // namespace

TEST(TunnelProfileServiceCreationTest, EnsureProfileInitialisesOnTwoFreePortsNoOtherProfileNames) {
    // The search runs over four ports of this test's own, free when it runs.
    test::HeldLoopbackPorts ports(4);
    // Every expected port is counted from here, so the four ports must be consecutive. With first
    // = 20000, the other profile names 20000 and 20001, which leaves 20002 for health and 20003
    // for MCP.
    const int first = ports.first();
    test::TunnelServiceSetup setup;
    // A fixed start makes the search repeatable; the exact ports expected below depend on that.
    setup.portSearchStart = [] { return 0; };
    setup.portSearchRange = {ports.first(), ports.last()};
    TunnelServiceFixture f(setup);
    // A stopped profile names the first two ports of the search.
    f.fakes.writeProfile("other", first, "tun-other", "http://127.0.0.1:" + QString::number(first + 1) + "/mcp");
    // The folder has to exist, since ensureProfile refuses a missing one.
    const QString project = f.appData.filePath("work/my app");
    QDir().mkpath(project);

    // The ports stay held until just before the call, so that no other process takes them during
    // the setup. They must be free by then, because a held port would not count as bindable.
    ports.releaseAll();
    // All four ports can be bound, including the two that the stopped profile names. If the
    // service passes over those two, it can only be because it read them from the other profile,
    // not because binding failed.
    for (int port = first; port <= first + 3; ++port) {
        ASSERT_TRUE(TunnelProfileService::isLoopbackPortBindable(port));
    }
    // The spaces around the name and the tunnel id must be gone from both the init arguments and
    // the returned profile. The empty health port leaves that choice to the search.
    const TunnelProfile created = f.run(f.service->ensureProfile(false, std::nullopt, "  " + f.beta + " ", project, " tun_1 "));

    const QString mcpUrl = "http://127.0.0.1:" + QString::number(first + 3) + "/mcp";
    const QList<test::FakeCall> inits = callsOf(f, "init");
    ASSERT_EQ(inits.size(), 1);
    // The whole argument list is compared, so its order counts too. The health listener gets the
    // lower of the two remaining ports and the MCP URL the higher one.
    EXPECT_EQ(inits[0].argv, QStringList({"init", "--profile", f.beta, "--tunnel-id", "tun_1", "--mcp-server-url", mcpUrl,
                                          "--health-listen-addr", "127.0.0.1:" + QString::number(first + 2)}));
    EXPECT_EQ(created.name(), f.beta);
    EXPECT_EQ(created.path(), QDir(f.fakes.profilesDirectory()).filePath(f.beta + ".yaml"));
    EXPECT_EQ(created.mcpServerUrl(), mcpUrl);
    EXPECT_EQ(created.projectPath(), QDir(project).absolutePath());
    EXPECT_EQ(created.healthAddress(), "127.0.0.1:" + QString::number(first + 2));
    EXPECT_EQ(created.lastMessage(), "Profile initialized with Serena Streamable HTTP");

    // Forced over an existing profile, with the caller's health port.
    const TunnelProfile migrated = f.run(f.service->ensureProfile(true, 18999, f.beta, project, "tun_1"));
    // mid(7) drops "init" and the three flag and value pairs after it (1 + 3 * 2 = 7), leaving the
    // health address and --force. Port 18999 is passed on as given, without the search.
    EXPECT_EQ(callsOf(f, "init").last().argv.mid(7), QStringList({"--health-listen-addr", "127.0.0.1:18999", "--force"}));
    EXPECT_EQ(migrated.lastMessage(), "Profile migrated to Serena Streamable HTTP");
}

TEST(TunnelProfileServiceCreationTest, EnsureProfileRefusals) {
    struct Case {
        const char *label;
        QString name;
        QString tunnelId;
        bool folderExists;
        std::optional<int> healthPort;
        // Null leaves the fake's own init behaviour in place.
        Json initScript;
        bool withoutSerena;
        // A text ending in ": " is completed with the project folder, which is known only once the
        // fixture exists.
        QString message;
        bool runsInit;
    };
    const QString nameMessage = "Profile name must be a valid file name without .yaml or path separators.";
    // The first row has a blank name, a blank tunnel id, no folder and no Serena all at once, so
    // it also pins that the name is checked before the others. The last two rows are the ones that
    // get as far as running init.
    const Case cases[] = {
        {"blank name", "  ", "", false, std::nullopt, {}, true, "Tunnel profile name is required.", false},
        {"bad name", "my profile", "t", true, std::nullopt, {}, false, nameMessage, false},
        {"name with a separator", "a/b", "t", true, std::nullopt, {}, false, nameMessage, false},
        {"blank tunnel id", "beta", " ", true, std::nullopt, {}, false, "Tunnel ID is required.", false},
        {"missing folder", "beta", "t", false, std::nullopt, {}, false, "Project folder was not found: ", false},
        {"no Serena", "beta", "t", true, std::nullopt, {}, true, "Serena executable was not found.", false},
        {"port zero", "beta", "t", true, 0, {}, false, "Local port must be between 1 and 65535.", false},
        {"port too high", "beta", "t", true, 70000, {}, false, "Local port must be between 1 and 65535.", false},
        {"init fails with the key in its output", "beta", "t", true, std::nullopt,
         Json{{"exitCode", 3}, {"skipAction", true}, {"stdout", ""}, {"stderr", "bad key " + kCreationSecret.toStdString()}}, false, "bad key " + CredentialService::previewSecret(kCreationSecret),
         true},
        {"init writes nothing", "beta", "t", true, std::nullopt, Json{{"skipAction", true}}, false,
         "tunnel-client init completed but the new profile could not be discovered.", true},
    };
    for (const Case &c : cases) {
        // Declared outside the if so that the replaced PATH stays in force for the whole
        // iteration, including the service call.
        std::optional<test::ScopedEnvironment> path;
        QTemporaryDir onlyTunnelClient;
        if (c.withoutSerena) {
            // With tunnel-client as the only program on PATH, the lookup of Serena has to fail
            // while that of tunnel-client can still succeed.
            QFile::copy(test::FakePeers::executable("tunnel-client"), onlyTunnelClient.filePath("tunnel-client"));
            path.emplace("PATH", onlyTunnelClient.path());
        }
        // ensureProfile is not handed the key as an argument. The environment is where the service
        // can learn it, and a failure text that echoes it must still come back as the preview.
        test::ScopedEnvironment key("CONTROL_PLANE_API_KEY", kCreationSecret);
        test::TunnelServiceSetup setup;
        setup.fakesOnPath = !c.withoutSerena;
        TunnelServiceFixture f(setup);
        if (!c.initScript.is_null()) {
            f.fakes.script("tunnel-client", "init", c.initScript);
        }
        const QString folder = f.appData.filePath("project");
        if (c.folderExists) {
            QDir().mkpath(folder);
        }
        QString expected = c.message;
        if (expected.endsWith(": ")) {
            expected += folder;
        }
        EXPECT_EQ(test::errorOf([&] {
                      f.run(f.service->ensureProfile(false, c.healthPort, c.name, folder, c.tunnelId));
                  }),
                  "Bad state: " + expected)
            << c.label;
        // A refusal of the input must come before tunnel-client is started. Where init does run
        // and fails, it runs once and is not tried again.
        EXPECT_EQ(callsOf(f, "init").size(), c.runsInit ? 1 : 0) << c.label;
    }
}

TEST(TunnelProfileServiceCreationTest, PortChoiceAndBindability) {
    QTcpServer held;
    // Port 0 asks the system for a free port. The server keeps listening until the test ends, so
    // that port is certainly taken when it is checked.
    ASSERT_TRUE(held.listen(QHostAddress(QHostAddress::LocalHost), 0));
    struct Case {
        int port;
        bool bindable;
    };
    // Port 0 is refused although the system would accept it as "any free port". 65536 is one past
    // the highest port and would wrap round to 0 in 16 bits, so the range has to be checked before
    // any narrowing.
    const Case cases[] = {{0, false}, {-3, false}, {65536, false}, {held.serverPort(), false}};
    for (const Case &c : cases) {
        EXPECT_EQ(TunnelProfileService::isLoopbackPortBindable(c.port), c.bindable) << c.port;
    }
    TunnelServiceFixture f;
    // This test does not fix where the search starts, so one call would prove little; twenty give
    // different starts a chance to show up. The first port of the range is passed as excluded,
    // hence the lower bound of firstPort + 1.
    for (int i = 0; i < 20; ++i) {
        const int port = f.service->_getFreeLoopbackPort({TunnelAdminPortRepairService::firstPort});
        EXPECT_GE(port, TunnelAdminPortRepairService::firstPort + 1);
        EXPECT_LE(port, TunnelAdminPortRepairService::lastPort);
    }
}

TEST(TunnelProfileServiceCreationTest, DoctorReportsWhatTunnelClientSaysWithSecretsMasked) {
    struct Case {
        const char *label;
        Json script;
        QString report;
    };
    // A non-zero exit is still a report here, not an error. The streams are trimmed and joined
    // with a CRLF, so " checks \n" and "profile broken" become "checks\r\nprofile broken". Only
    // when both are empty does the exit code stand in for the text.
    const Case cases[] = {
        {"empty output", Json{{"exitCode", 3}, {"stdout", ""}, {"stderr", ""}}, "doctor exited with code 3"},
        {"both streams", Json{{"exitCode", 1}, {"stdout", " checks \n"}, {"stderr", "profile broken"}},
         "checks\r\nprofile broken"},
        {"the key in the output", Json{{"stdout", "key=" + kCreationSecret.toStdString()}, {"stderr", ""}},
         "key=" + CredentialService::previewSecret(kCreationSecret)},
    };
    for (const Case &c : cases) {
        test::ScopedEnvironment key("CONTROL_PLANE_API_KEY", kCreationSecret);
        TunnelServiceFixture f;
        f.fakes.writeProfile(f.alpha, test::freeLoopbackPort());
        f.fakes.script("tunnel-client", "doctor", c.script);
        EXPECT_EQ(f.run(f.service->doctor(f.listed(f.alpha))), c.report) << c.label;
        // Listening on port 0 lets the system pick a free port, so the doctor run does not need
        // the one in the profile, which a running tunnel may hold.
        EXPECT_EQ(callsOf(f, "doctor").last().argv,
                  QStringList({"doctor", "--profile", f.alpha, "--explain", "--health.listen-addr", "127.0.0.1:0"}));
    }
}

TEST(TunnelProfileServiceCreationTest, ValidateForProvisioningRunsTheDoctorWithTheRuntimeKey) {
    struct Case {
        const char *label;
        Json script;
        bool withKey;
        QString outcome; // the report, or the refusal
        bool refused;
    };
    // Unlike doctor(), a failing exit is an error here, with the output as its message or a fixed
    // text when there is none. A quiet success gets a fixed text as well.
    const Case cases[] = {
        {"passes quietly", Json{{"stdout", ""}, {"stderr", ""}}, true, "Profile doctor passed.", false},
        {"passes with a report", Json{{"stdout", "{\"ok\":true}"}, {"stderr", ""}}, true, "{\"ok\":true}", false},
        {"fails quietly", Json{{"exitCode", 1}, {"stdout", ""}, {"stderr", ""}}, true, "tunnel-client doctor failed.", true},
        {"fails echoing the key", Json{{"exitCode", 1}, {"stdout", ""}, {"stderr", "rejected " + kCreationSecret.toStdString()}}, true,
         "rejected " + CredentialService::previewSecret(kCreationSecret), true},
        // tunnel-client's own control_plane_api_key check fails without the key.
        {"without a key", Json{{"stdout", "ok"}, {"stderr", ""}}, false, "ok", true},
    };
    for (const Case &c : cases) {
        TunnelServiceFixture f;
        f.fakes.writeProfile(f.alpha, test::freeLoopbackPort());
        f.fakes.script("tunnel-client", "doctor", c.script);
        const TunnelProfile alpha = f.listed(f.alpha);
        // The service receives the id of the saved credential, not the key itself, and has to look
        // the key up.
        const std::optional<QString> id = c.withKey ? std::optional<QString>(f.saveCredential(kCreationSecret)) : std::nullopt;
        QString outcome;
        if (c.refused) {
            outcome = test::errorOf([&] { f.run(f.service->validateForProvisioning(alpha, id)); });
        } else {
            outcome = f.run(f.service->validateForProvisioning(alpha, id));
        }
        // The prefix belongs to errors only; a passing report is compared as it is.
        EXPECT_EQ(outcome, (c.refused ? "Bad state: " : "") + c.outcome) << c.label;
        const test::FakeCall call = callsOf(f, "doctor").last();
        EXPECT_EQ(call.argv, QStringList({"doctor", "--profile", f.alpha, "--explain", "--json", "--health.listen-addr",
                                          "127.0.0.1:0"}))
            << c.label;
        // The fake records a hash of the key it was given, which shows that the right key arrived.
        // The exact argument list above shows that it did not travel on the command line.
        EXPECT_EQ(call.keySha256, c.withKey ? std::optional<QString>(test::sha256Hex(kCreationSecret)) : std::nullopt) << c.label;
    }
    TunnelServiceFixture f;
    f.fakes.writeProfile(f.alpha, test::freeLoopbackPort());
    // An id that matches no saved credential must stop the validation before the doctor starts,
    // rather than let it run without a key.
    EXPECT_EQ(test::errorOf([&] { f.run(f.service->validateForProvisioning(f.listed(f.alpha), QString("gone"))); }),
              "Bad state: The selected runtime credential could not be read.");
    EXPECT_TRUE(callsOf(f, "doctor").isEmpty());
}

TEST(TunnelProfileServiceCreationTest, VerifyReadyContractWaitsForTheFirstControlPlanePoll) {
    TunnelServiceFixture f;
    const int port = test::freeLoopbackPort();
    f.fakes.writeProfile(f.alpha, port);
    ASSERT_GT(f.fakes.startTunnel(f.alpha, port), 0);
    // The two answers word the same condition differently: hyphenated in JSON on stdout, then
    // capitalised and without the hyphen on stderr. Both must be recognised as "not polled yet"
    // and lead to another try.
    const Json noPoll{{"exitCode", 1}, {"stdout", "{\"ok\":false,\"error\":\"no successful control-plane poll observed\"}"}};
    const Json noPollNoHyphen{{"exitCode", 1}, {"stderr", "No successful control plane poll observed yet"}};
    // The runs take the entries in turn. The empty object at the end scripts nothing, so the third
    // run gives the fake's normal answer and the check ends there.
    f.fakes.script("tunnel-client", "health", Json{{"sequence", Json::array({noPoll, noPollNoHyphen, Json::object()})}});
    const qint64 before = f.clock->monotonicMs();

    const QString report = f.run(f.service->verifyReadyContract(f.listed(f.alpha)));

    EXPECT_TRUE(report.contains("\"control_plane_poll\"")) << report.toStdString();
    const QList<test::FakeCall> health = callsOf(f, "health");
    ASSERT_EQ(health.size(), 3);
    EXPECT_EQ(health[0].argv, QStringList({"health", "--url", "http://127.0.0.1:" + QString::number(port),
                                           "--require-control-plane-poll", "--json"}));
    // Two failed tries mean two waits of a second each, measured on the manual clock: 2 * 1000 ms.
    EXPECT_GE(f.clock->monotonicMs() - before, 2000);
}

TEST(TunnelProfileServiceCreationTest, VerifyReadyContractFailures) {
    struct Case {
        const char *label;
        bool running;
        Json healthScript;
        QString message;
    };
    // Only the "no successful poll" wording is worth waiting on; any other health failure ends the
    // check with its own message. In the last row the message is taken from the error nested under
    // control_plane_poll, not from the whole JSON text.
    const Case cases[] = {
        {"not ready", false, {}, "Tunnel is not responding"},
        {"another failure", true, Json{{"exitCode", 1}, {"stdout", "control plane rejected tunnel"}},
         "control plane rejected tunnel"},
        {"a failure without output", true, Json{{"exitCode", 1}, {"stdout", ""}, {"stderr", ""}},
         "Tunnel health contract failed."},
        {"no poll within 75 s", true, Json{{"exitCode", 1}, {"stdout", "no successful control-plane poll observed"}},
         "Tunnel is locally Ready, but no successful OpenAI control-plane poll was observed within 75 seconds."},
        {"a poll failure in the report", true,
         Json{{"exitCode", 2},
              {"stdout", "{\n  \"control_plane_poll\": {\n    \"ok\": false,\n    \"error\": \"HTTP 401: unauthorized\"\n  },\n"
                         "  \"result\": \"fail\"\n}\n"}},
         "Tunnel control-plane poll failed: HTTP 401: unauthorized"},
    };
    for (const Case &c : cases) {
        TunnelServiceFixture f;
        const int port = test::freeLoopbackPort();
        f.fakes.writeProfile(f.alpha, port);
        if (c.running) {
            ASSERT_GT(f.fakes.startTunnel(f.alpha, port), 0);
        }
        if (!c.healthScript.is_null()) {
            f.fakes.script("tunnel-client", "health", c.healthScript);
        }
        const TunnelProfile alpha = f.listed(f.alpha);
        const qint64 before = f.clock->monotonicMs();
        // The 75 s of waits take some 75 health runs: the run is bounded on
        // the clock, as their real time depends on the machine's load. The
        // clock moves in small steps: a step taken while a health run is
        // just ending (the fake already gone, its end not yet read) then
        // costs the check little of its 75 s.
        EXPECT_EQ(test::errorOf([&] {
                      // The 90 s bound leaves 15 s beyond the check's own limit, so the check can
                      // report its time-out before the driver gives up.
                      f.runWithin(f.service->verifyReadyContract(alpha), std::chrono::seconds(90),
                                  std::chrono::milliseconds(100));
                  }),
                  "Bad state: " + c.message)
            << c.label;
        if (c.message.contains("75 seconds")) {
            // The check must use up its full 75 s before it gives up.
            EXPECT_GE(f.clock->monotonicMs() - before, 75000) << c.label;
            // About one try a second (the driven clock moves in whole steps).
            EXPECT_GE(callsOf(f, "health").size(), 37) << c.label;
            // One try a second gives about 75 runs in 75 s. The upper bound allows two more, and
            // the lower one accepts a pace of about one run every two seconds.
            EXPECT_LE(callsOf(f, "health").size(), 77) << c.label;
        } else if (c.running) {
            // A failure of another kind is final after a single run, with no retry.
            EXPECT_EQ(callsOf(f, "health").size(), 1) << c.label;
        }
    }
}

TEST(TunnelProfileServiceCreationTest, VerifyReadyContractEndsWhenTheServiceCloses) {
    // The check outlives the service when the app closes mid-check: the
    // health run or the wait between tries then ends with the service gone
    // or disposed, and must not resume into it.
    struct Case {
        const char *label;
        bool duringTheWait; // else during a health run
        bool destroyed;     // else disposed
    };
    const Case cases[] = {
        {"destroyed during a health run", false, true},
        {"destroyed during the wait between tries", true, true},
        {"disposed during a health run", false, false},
        {"disposed during the wait between tries", true, false},
    };
    for (const Case &c : cases) {
        TunnelServiceFixture f;
        const int port = test::freeLoopbackPort();
        f.fakes.writeProfile(f.alpha, port);
        ASSERT_GT(f.fakes.startTunnel(f.alpha, port), 0) << c.label;
        Json noPoll{{"exitCode", 1}, {"stdout", "no successful control-plane poll observed"}};
        if (!c.duringTheWait) {
            // The delay keeps the fake running long enough for the service to be closed while the
            // health run is still under way.
            noPoll["delayMs"] = 500;
        }
        // Each run gets this same answer, so without the close the check would go on trying.
        f.fakes.script("tunnel-client", "health", noPoll);
        const TunnelProfile alpha = f.listed(f.alpha);

        // Starts the check without waiting for its end, so that the test can close the service in
        // the middle of it.
        test::PendingTask<QString> pending(f.service->verifyReadyContract(alpha));
        ASSERT_TRUE(test::waitUntil([&] { return !callsOf(f, "health").isEmpty(); })) << c.label;
        if (c.duringTheWait) {
            // The first run's time-out watcher and the retry wait.
            ASSERT_TRUE(test::waitUntil([&] { return f.clock->pendingSleepers() == 2; })) << c.label;
        }
        if (c.destroyed) {
            f.service.reset();
        } else {
            test::runTask(f.service->dispose());
        }
        if (c.duringTheWait) {
            // The wait between tries sits on the manual clock and ends only when the test moves
            // it. One second is enough to wake the check, which must then notice that the service
            // is closed.
            test::advanceAndPump(*f.clock, std::chrono::milliseconds(1000));
        }

        ASSERT_TRUE(test::waitUntil([&] { return pending.done(); })) << c.label;
        EXPECT_EQ(test::errorOf([&] { pending.result(); }),
                  "Bad state: The tunnel check was stopped because the app is closing.")
            << c.label;
        // A second run would mean that the check had carried on after the close.
        EXPECT_EQ(callsOf(f, "health").size(), 1) << c.label;
    }
}

TEST(TunnelProfileServiceCreationTest, SaveYamlWritesTheTextAndKeepsTheLiveFields) {
    TunnelServiceFixture f;
    const QString path = f.fakes.writeProfile(f.alpha, 18111);
    // These fields are not in the YAML text, so the ones that survive the save must come from the
    // profile passed in. The pid and the busy flag are set in order to show that the save clears
    // them.
    TunnelProfile profile = f.listed(f.alpha).copyWith({.state = TunnelProfileState::ready,
                                                         .pid = 77,
                                                         .isBusy = true,
                                                         .consoleText = QString("console"),
                                                         .isAiConnected = true,
                                                         .aiClientName = QString("ChatGPT")});
    const QString text = "name: " + f.alpha + "\nhealth:\n  listen_addr: 127.0.0.1:18222\nmcp:\n  url: http://127.0.0.1:9/mcp\n";

    const TunnelProfile saved = f.run(f.service->saveYaml(profile, text));

    EXPECT_EQ(QString::fromUtf8(test::readAll(path)), text);
    EXPECT_TRUE(QFileInfo::exists(path + ".bak"));
    // The file was written with port 18111, so 18222 shows that the returned profile was read from
    // the new text.
    EXPECT_EQ(saved.healthAddress(), "127.0.0.1:18222");
    EXPECT_EQ(saved.mcpServerUrl(), "http://127.0.0.1:9/mcp");
    EXPECT_EQ(saved.lastMessage(), "Profile saved (backup created)");
    EXPECT_EQ(saved.state(), TunnelProfileState::ready);
    EXPECT_TRUE(saved.isAiConnected());
    EXPECT_EQ(saved.aiClientName(), "ChatGPT");
    EXPECT_EQ(saved.consoleText(), "console");
    EXPECT_FALSE(saved.pid().has_value());
    EXPECT_FALSE(saved.isBusy());

    EXPECT_EQ(test::errorOf([&] { f.run(f.service->saveYaml(profile, " \n ")); }), "Bad state: Profile YAML cannot be empty.");
    // With the file gone, a save must be refused instead of creating the profile anew.
    QFile::remove(path);
    EXPECT_EQ(test::errorOf([&] { f.run(f.service->saveYaml(profile, text)); }), "Bad state: Profile file was not found: " + path);
}

TEST(TunnelProfileServiceCreationTest, EveryRewriteKeepsTheFilesModeAndRefusesTextThatIsNotUtf8) {
    // Narrower than the usual mode of a new file, so a rewrite that fell back to the default mode
    // would show.
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;
    const QString refusal = " holds text that is not UTF-8; change it in a text editor so that nothing else in it "
                            "is lost.";
    const QString project = QDir::tempPath();
    struct Rewrite {
        const char *label;
        // Returns the path because a rename moves the profile to another file, and the mode has to
        // be checked on that one.
        std::function<QString(TunnelServiceFixture &, const TunnelProfile &)> run; // the file then
    };
    const Rewrite rewrites[] = {
        {"YAML save",
         [](TunnelServiceFixture &f, const TunnelProfile &profile) {
             f.run(f.service->saveYaml(profile, profile.rawYaml() + "# saved\n"));
             return profile.path();
         }},
        {"configuration edit",
         [project](TunnelServiceFixture &f, const TunnelProfile &profile) {
             return f.run(f.service->updateConfiguration("127.0.0.1:18334", "", "http://127.0.0.1:18445/mcp",
                                                         profile.name(), profile, project))
                 .path();
         }},
        {"configuration edit with a new name",
         [project](TunnelServiceFixture &f, const TunnelProfile &profile) {
             return f.run(f.service->updateConfiguration("127.0.0.1:18335", "", "http://127.0.0.1:18446/mcp",
                                                         "renamed", profile, project))
                 .path();
         }},
    };
    for (const Rewrite &rewrite : rewrites) {
        SCOPED_TRACE(rewrite.label);
        {
            TunnelServiceFixture f;
            const QString path = f.fakes.writeProfile(f.alpha, 18111);
            ASSERT_TRUE(QFile::setPermissions(path, ownerOnly));
            // The mode is read back rather than compared with ownerOnly, because on Unix Qt also
            // reports the current user's flags, which were not part of the value set.
            const QFile::Permissions mode = QFile::permissions(path);
            const QString written = rewrite.run(f, f.listed(f.alpha));
            EXPECT_EQ(QFile::permissions(written), mode);
            // The backup keeps the old file name even when the edit renames the profile, and it
            // must be no more readable than the original, since it holds the same text.
            EXPECT_EQ(QFile::permissions(path + ".bak"), mode);
        }
        {
            // The listing shows the bytes as replacement characters; saving
            // that text, even unchanged, would lose them.
            TunnelServiceFixture f;
            const QString path = f.fakes.writeProfile(f.alpha, 18111);
            // The byte E9 opens a three-byte sequence in UTF-8, but a line feed follows it, so the
            // text cannot be decoded. It sits in a YAML comment, which leaves the settings
            // themselves readable.
            const QByteArray bytes = "# caf\xE9\n" + test::readAll(path);
            test::writeAll(path, bytes);
            ASSERT_TRUE(QFile::setPermissions(path, ownerOnly));
            const QFile::Permissions mode = QFile::permissions(path);
            // Compared again after the refusal, so that a leftover backup or a file under the new
            // name would be noticed.
            const QStringList before = QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files);
            EXPECT_EQ(test::errorOf([&] { rewrite.run(f, f.listed(f.alpha)); }),
                      "Bad state: Profile file " + path + refusal);
            EXPECT_EQ(test::readAll(path), bytes);
            EXPECT_EQ(QFile::permissions(path), mode);
            EXPECT_EQ(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files), before);
        }
    }
}

TEST(TunnelProfileServiceCreationTest, UpdateConfigurationRenamesAndReadsTheProfileBack) {
    TunnelServiceFixture f;
    const QString path = f.fakes.writeProfile(f.alpha, 18111);
    const QString project = f.appData.filePath("proj");
    QDir().mkpath(project);

    // Changes the name and both addresses in one edit, so the new file must hold the new settings
    // and not just a copy of the old ones.
    const TunnelProfile updated = f.run(f.service->updateConfiguration(
        "127.0.0.1:18333", "", "http://127.0.0.1:18444/mcp", "gamma", f.listed(f.alpha), project));

    const QString renamed = QDir(f.fakes.profilesDirectory()).filePath("gamma.yaml");
    EXPECT_EQ(updated.name(), "gamma");
    EXPECT_EQ(updated.path(), renamed);
    EXPECT_EQ(updated.healthAddress(), "127.0.0.1:18333");
    EXPECT_EQ(updated.mcpServerUrl(), "http://127.0.0.1:18444/mcp");
    EXPECT_EQ(updated.state(), TunnelProfileState::unknown);
    EXPECT_EQ(updated.lastMessage(), "Profile configuration saved");
    EXPECT_FALSE(QFileInfo::exists(path));
    // The old profile is gone under its own name, but its backup stays beside it as the old path
    // plus ".bak".
    EXPECT_TRUE(QFileInfo::exists(path + ".bak"));
    // tunnel-client lists it under the new name.
    EXPECT_EQ(f.listed("gamma").healthAddress(), "127.0.0.1:18333");
}
