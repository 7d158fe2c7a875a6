// The process supervisor at rest: 5 projects running on the fake
// tunnel-client and Serena, the real monitor at real speed, left alone. Side
// by side, in the same run against the same running fakes, an anchor: a
// small program of this bench's own that sends the same HTTP requests (the
// ones the supervisor was seen to send in a first window, at the same rate)
// through one QNetworkAccessManager. The anchor runs as a process of its own
// (this program started with --anchor) beside the supervisor, in the same
// window of time and against the same fakes, so both see the same machine
// and the same load. Prints for both the processor time, the threads
// created, the wake-ups and the system calls per second, and judges the goal:
// the supervisor's own process at most 0.1 % of one core and below the
// anchor. The tunnel-client health commands the control-plane probe runs
// once a minute per project are shown apart: the anchor sends no command.
//
// Threads are counted by standing in for pthread_create, wake-ups are the
// voluntary context switches of every thread (getrusage), system calls are
// counted by strace -f -c attached in a window of their own (tracing slows
// every call, so no processor time is taken in that window).
//
//   build/bench/supervisor_idle_bench [seconds=120] [projects=5] [strace seconds=30]
//   (internal) supervisor_idle_bench --anchor <streams file> <seconds> <strace seconds>

#include "core/background_task.h"
#include "core/storage/app_paths.h"
#include "platform/memory_secure_store.h"
#include "services/settings/credential_service.h"
#include "services/settings/project_store.h"
#include "services/supervision/ownership_guard_service.h"
#include "services/supervision/process_supervisor.h"

#include "bench_support.h"
#include "fake_projects.h"
#include "process_figures.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <vector>

using namespace vendrel;
using namespace vendrel::bench;

namespace {

struct Window {
    OwnSample own;
    double seconds = 0;
    std::optional<long> systemCalls;
    double straceSeconds = 0;

    double msPerMinute(double ms) const { return ms / (seconds / 60.0); }
    double coreShare(double ms) const { return ms / (seconds * 1000.0) * 100.0; }
    double wakeUpsPerSecond() const { return own.wakeUps / seconds; }
    QString systemCallsPerSecond() const {
        return systemCalls ? QString::number(*systemCalls / straceSeconds, 'f', 1) : QStringLiteral("n/a");
    }
};

Window measureWindow(int seconds, int straceSeconds) {
    Window window;
    const OwnSample before = OwnSample::take();
    QElapsedTimer wall;
    wall.start();
    pump([] { return false; }, seconds * 1000);
    window.own = OwnSample::take() - before;
    window.seconds = static_cast<double>(wall.elapsed()) / 1000.0;
    if (straceSeconds > 0) {
        QElapsedTimer traced;
        window.systemCalls = countSystemCalls([&] {
            traced.start();
            pump([] { return false; }, straceSeconds * 1000);
            window.straceSeconds = static_cast<double>(traced.elapsed()) / 1000.0;
        });
    }
    return window;
}

// One stream of the anchor: the same request at a fixed period.
struct Stream {
    QUrl url;
    QString role;
    bool serena = false;
    double periodMs = 0;
    double nextMs = 0;
};

// Sends every stream's requests on time through one network manager,
// reading each answer whole, until stopped.
class Anchor {
public:
    explicit Anchor(std::vector<Stream> streams) : _streams(std::move(streams)) {
        _manager.setProxy(QNetworkProxy::NoProxy);
        _timer.setSingleShot(true);
        QObject::connect(&_timer, &QTimer::timeout, [this] { fire(); });
        _clock.start();
        schedule();
    }
    int sent() const { return _sent; }
    const std::map<QString, int> &sentByPath() const { return _sentByPath; }

private:
    void fire() {
        const double now = static_cast<double>(_clock.elapsed());
        for (Stream &stream : _streams) {
            while (stream.nextMs <= now) {
                QNetworkRequest request(stream.url);
                request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
                request.setTransferTimeout(2000);
                if (stream.serena) {
                    request.setRawHeader("Connection", "close");
                }
                QNetworkReply *reply = _manager.get(request);
                QObject::connect(reply, &QNetworkReply::finished, reply, [reply] {
                    reply->readAll();
                    reply->deleteLater();
                });
                ++_sent;
                ++_sentByPath[stream.role + QLatin1Char(' ') + stream.url.path()];
                stream.nextMs += stream.periodMs;
            }
        }
        schedule();
    }
    void schedule() {
        double next = std::numeric_limits<double>::max();
        for (const Stream &stream : _streams) {
            next = std::min(next, stream.nextMs);
        }
        _timer.start(static_cast<int>(std::max(0.0, next - static_cast<double>(_clock.elapsed()))));
    }

    QNetworkAccessManager _manager;
    std::vector<Stream> _streams;
    QTimer _timer;
    QElapsedTimer _clock;
    int _sent = 0;
    std::map<QString, int> _sentByPath;
};

// The requests the supervisor itself sent, per address, from what the fakes
// served: the health commands' own requests (/healthz, /readyz, /metrics of
// their --url) are taken out.
std::map<QString, int> supervisorRequests(const QString &control, int callsFrom, int requestsFrom) {
    std::map<QString, int> counts;
    for (const QJsonObject &record : fakeLogRecords(control, QStringLiteral("requests.jsonl"), requestsFrom)) {
        const QString url = QStringLiteral("http://127.0.0.1:%1%2")
                                .arg(record.value(QStringLiteral("port")).toInt())
                                .arg(record.value(QStringLiteral("path")).toString());
        ++counts[record.value(QStringLiteral("role")).toString() + QLatin1Char(' ') + url];
    }
    for (const QJsonObject &record : fakeLogRecords(control, QStringLiteral("calls.jsonl"), callsFrom)) {
        const QStringList argv = record.value(QStringLiteral("argv")).toVariant().toStringList();
        const qsizetype at = argv.indexOf(QStringLiteral("--url"));
        if (argv.value(0) != QLatin1String("health") || at < 0) {
            continue;
        }
        for (const char *path : {"/healthz", "/readyz", "/metrics"}) {
            const QString key = QStringLiteral("tunnel-client ") + argv.value(at + 1) + QLatin1String(path);
            if (counts.contains(key) && --counts[key] == 0) {
                counts.erase(key);
            }
        }
    }
    return counts;
}

std::map<QString, int> byRoleAndPath(const std::map<QString, int> &byAddress) {
    std::map<QString, int> counts;
    for (const auto &[key, count] : byAddress) {
        const QString role = key.section(QLatin1Char(' '), 0, 0);
        counts[role + QLatin1Char(' ') + QUrl(key.section(QLatin1Char(' '), 1)).path()] += count;
    }
    return counts;
}

// The anchor's process: sends the streams of the file for the window, then
// prints its figures as one JSON object.
int anchorMain(const QString &streamsFile, int seconds, int straceSeconds) {
    QFile file(streamsFile);
    if (!file.open(QIODevice::ReadOnly)) {
        return 1;
    }
    std::vector<Stream> streams;
    for (const QJsonValue &value : QJsonDocument::fromJson(file.readAll()).array()) {
        const QJsonObject object = value.toObject();
        Stream stream;
        stream.url = QUrl(object.value(QStringLiteral("url")).toString());
        stream.serena = object.value(QStringLiteral("serena")).toBool();
        stream.role = object.value(QStringLiteral("role")).toString();
        stream.periodMs = object.value(QStringLiteral("periodMs")).toDouble();
        stream.nextMs = object.value(QStringLiteral("nextMs")).toDouble();
        streams.push_back(stream);
    }
    Anchor sender(streams);
    const Window window = measureWindow(seconds, 0);
    QJsonObject byPath;
    for (const auto &[path, count] : sender.sentByPath()) {
        byPath.insert(path, count);
    }
    const Window traced = measureWindow(0, straceSeconds);
    QJsonObject figures{{QStringLiteral("ownMs"), window.own.ownMs},
                        {QStringLiteral("threads"), double(window.own.threads)},
                        {QStringLiteral("wakeUps"), double(window.own.wakeUps)},
                        {QStringLiteral("seconds"), window.seconds},
                        {QStringLiteral("sent"), sender.sent()},
                        {QStringLiteral("sentByPath"), byPath},
                        {QStringLiteral("straceSeconds"), traced.straceSeconds}};
    if (traced.systemCalls) {
        figures.insert(QStringLiteral("systemCalls"), double(*traced.systemCalls));
    }
    std::printf("%s\n", QJsonDocument(figures).toJson(QJsonDocument::Compact).constData());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc > 4 && QByteArray(argv[1]) == "--anchor") {
        return anchorMain(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]).toInt(),
                          QString::fromLocal8Bit(argv[4]).toInt());
    }
    const int seconds = argc > 1 ? std::max(10, QString::fromLocal8Bit(argv[1]).toInt()) : 120;
    const int projectCount = argc > 2 ? std::max(1, QString::fromLocal8Bit(argv[2]).toInt()) : 5;
    const int straceSeconds = argc > 3 ? std::max(0, QString::fromLocal8Bit(argv[3]).toInt()) : 30;

    QTemporaryDir data;
    QTemporaryDir control;
    useFakePeers(data.path(), control.path());

    CredentialService credentials(std::make_shared<MemorySecureStore>(), AppPaths::current());
    QString credentialId;
    runTask([&]() -> QCoro::Task<void> {
        credentialId = (co_await credentials.save(QStringLiteral("OpenAI"), QStringLiteral("bench"),
                                                  QStringLiteral("sk-bench-0123456789abcdef")))
                           .id();
    }());
    const QList<ProjectProfile> projects =
        makeFakeProjects(projectCount, data.path(), control.path(), credentialId, false);
    OwnershipGuardService guard;
    ProjectStore store(AppPaths::current());
    auto supervisor = std::make_unique<ProcessSupervisor>(credentials, guard, store);
    for (const ProjectProfile &project : projects) {
        runTask(supervisor->start(project));
    }
    const bool running = pump(
        [&] {
            for (const ProjectProfile &project : projects) {
                const ProjectRuntime runtime = supervisor->runtimeOf(project.id());
                if (runtime.serenaState() != ManagedProcessState::running ||
                    runtime.tunnelState() != ManagedProcessState::running) {
                    return false;
                }
            }
            return true;
        },
        90000, 100);
    if (!running) {
        std::printf("the projects did not all start\n");
        killFakeProcesses(control.path());
        return 1;
    }
    supervisor->startMonitoring();
    // Past the tunnels' 20 s start grace, so every probe of the schedule runs.
    pump([] { return false; }, 25000);

    // A first window learns what the supervisor asks of the fakes.
    const int learnSeconds = std::max(10, seconds / 4);
    std::fprintf(stderr, "window: learning the supervisor's requests (%d s)\n", learnSeconds);
    const int learnCalls = fakeLogSize(control.path(), QStringLiteral("calls.jsonl"));
    const int learnRequests = fakeLogSize(control.path(), QStringLiteral("requests.jsonl"));
    QElapsedTimer learnWall;
    learnWall.start();
    pump([] { return false; }, learnSeconds * 1000);
    const double learnedMs = static_cast<double>(learnWall.elapsed());
    const std::map<QString, int> learned = supervisorRequests(control.path(), learnCalls, learnRequests);
    QJsonArray streamList;
    int phase = 0;
    for (const auto &[key, count] : learned) {
        const double periodMs = learnedMs / count;
        // Spread over the window, each stream at a phase of its own.
        streamList.append(QJsonObject{
            {QStringLiteral("url"), key.section(QLatin1Char(' '), 1)},
            {QStringLiteral("serena"), key.startsWith(QLatin1String("serena "))},
            {QStringLiteral("role"), key.section(QLatin1Char(' '), 0, 0)},
            {QStringLiteral("periodMs"), periodMs},
            {QStringLiteral("nextMs"), periodMs * (0.5 + 0.5 * std::fmod(phase++ * 0.381966, 1.0))},
        });
    }
    QFile streamsFile(control.filePath(QStringLiteral("anchor-streams.json")));
    streamsFile.open(QIODevice::WriteOnly);
    streamsFile.write(QJsonDocument(streamList).toJson());
    streamsFile.close();

    // The anchor starts beside the supervisor; both windows run at once.
    QProcess anchorProcess;
    anchorProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Not a peer: the fakes' figures leave it out.
    QProcessEnvironment anchorEnvironment = QProcessEnvironment::systemEnvironment();
    anchorEnvironment.remove(QStringLiteral("VENDREL_FAKE_CONTROL"));
    anchorProcess.setProcessEnvironment(anchorEnvironment);
    anchorProcess.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--anchor"), streamsFile.fileName(), QString::number(seconds),
                         QString::number(straceSeconds)});
    if (!anchorProcess.waitForStarted(10000)) {
        std::printf("the anchor did not start\n");
        killFakeProcesses(control.path());
        return 1;
    }
    const int callsBefore = fakeLogSize(control.path(), QStringLiteral("calls.jsonl"));
    const int requestsBefore = fakeLogSize(control.path(), QStringLiteral("requests.jsonl"));
    const std::map<qint64, double> peersBefore = fakeProcessTimes(control.path());
    // Phase marks on the error stream, so a profiler can be attached to one window.
    std::fprintf(stderr, "window: supervisor (pid %lld) beside the anchor (pid %lld)\n",
                 static_cast<long long>(::getpid()), static_cast<long long>(anchorProcess.processId()));
    const Window ours = measureWindow(seconds, 0);
    const double peersMs = fakeProcessMsBetween(peersBefore, fakeProcessTimes(control.path()));
    const std::map<QString, int> commands = fakeCommandCounts(control.path(), callsBefore);
    const std::map<QString, int> servedInWindow =
        byRoleAndPath(supervisorRequests(control.path(), callsBefore, requestsBefore));
    std::fprintf(stderr, "window: supervisor traced\n");
    const Window oursTraced = measureWindow(0, straceSeconds);
    pump([&] { return anchorProcess.state() == QProcess::NotRunning; }, (seconds + straceSeconds + 60) * 1000, 100);
    const QJsonObject anchorFigures =
        QJsonDocument::fromJson(anchorProcess.readAllStandardOutput().trimmed()).object();
    Window anchor;
    anchor.own.ownMs = anchorFigures.value(QStringLiteral("ownMs")).toDouble();
    anchor.own.threads = long(anchorFigures.value(QStringLiteral("threads")).toDouble());
    anchor.own.wakeUps = long(anchorFigures.value(QStringLiteral("wakeUps")).toDouble());
    anchor.seconds = std::max(1.0, anchorFigures.value(QStringLiteral("seconds")).toDouble());
    Window anchorTraced;
    anchorTraced.straceSeconds = anchorFigures.value(QStringLiteral("straceSeconds")).toDouble();
    if (anchorFigures.contains(QStringLiteral("systemCalls"))) {
        anchorTraced.systemCalls = long(anchorFigures.value(QStringLiteral("systemCalls")).toDouble());
    }
    // Both sent their requests to the same fakes in the same window: every
    // request served there, less the anchor's own count, is the supervisor's.
    std::map<QString, int> anchorSent;
    const QJsonObject anchorPaths = anchorFigures.value(QStringLiteral("sentByPath")).toObject();
    for (auto it = anchorPaths.begin(); it != anchorPaths.end(); ++it) {
        anchorSent[it.key()] = it.value().toInt();
    }
    std::map<QString, int> sent;
    for (const auto &[path, count] : servedInWindow) {
        const auto other = anchorSent.find(path);
        sent[path] = std::max(0, count - (other == anchorSent.end() ? 0 : other->second));
    }

    runTask(supervisor->dispose());
    supervisor.reset();
    killFakeProcesses(control.path());
    pump([&] { return fakeProcessTimes(control.path()).empty(); }, 10000, 20);

    int commandCount = 0;
    for (const auto &[name, count] : commands) {
        commandCount += count;
    }
    std::printf("supervisor at rest: %d projects on the fake peers, %.0f s per window at real speed\n", projectCount,
                ours.seconds);
    std::printf("%-34s %12s %8s %16s %10s %12s\n", "", "cpu ms/min", "% core", "threads created", "wakeups/s",
                "syscalls/s");
    std::printf("%-34s %12.1f %8.3f %16ld %10.1f %12s\n", "supervisor, own process", ours.msPerMinute(ours.own.ownMs),
                ours.coreShare(ours.own.ownMs), ours.own.threads, ours.wakeUpsPerSecond(),
                qPrintable(oursTraced.systemCallsPerSecond()));
    std::printf("%-34s %12.1f %8.3f %16s %10s %12s\n", "the commands it ran (apart)",
                ours.msPerMinute(ours.own.reapedMs), ours.coreShare(ours.own.reapedMs), "-", "-", "-");
    std::printf("%-34s %12.1f %8.3f %16ld %10.1f %12s\n", "anchor, one QNetworkAccessManager",
                anchor.msPerMinute(anchor.own.ownMs), anchor.coreShare(anchor.own.ownMs), anchor.own.threads,
                anchor.wakeUpsPerSecond(), qPrintable(anchorTraced.systemCallsPerSecond()));
    std::printf("(fake peers, long-running: %.1f ms/min while the supervisor ran; commands started: %.1f/min",
                ours.msPerMinute(peersMs), commandCount / (ours.seconds / 60.0));
    for (const auto &[name, count] : commands) {
        std::printf(", %s %.1f", qPrintable(name), count / (ours.seconds / 60.0));
    }
    std::printf(")\n");
    std::printf("requests per minute%27s %10s %10s\n", "", "supervisor", "anchor");
    const std::map<QString, int> &ourPaths = sent;
    for (const auto &[path, count] : ourPaths) {
        const auto other = anchorSent.find(path);
        std::printf("  %-42s %10.1f %10.1f\n", qPrintable(path), count / (ours.seconds / 60.0),
                    (other == anchorSent.end() ? 0 : other->second) / (ours.seconds / 60.0));
    }
    const double share = ours.coreShare(ours.own.ownMs);
    const bool met = share <= 0.1 && ours.own.ownMs / ours.seconds < anchor.own.ownMs / anchor.seconds;
    std::printf("goal (own process at most 0.1 %% of one core and below the anchor): %s (%.3f %% against %.3f %%)\n",
                met ? "met" : "NOT met", share, anchor.coreShare(anchor.own.ownMs));
    return 0;
}
