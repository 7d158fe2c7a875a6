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
// With --app, the same at rest for the program itself: the binary the run
// command builds (and, given a second one, another build of it, such as an
// earlier round's, run side by side in the same minutes), started hidden in
// the tray (--background) on an X display with 1, 5 and 20 auto-started
// projects on the fake peers, each build with a data folder, fakes and
// single-instance folder of its own, beside the anchor. Prints per build
// the processor time of its own process and of the commands it ran, and the
// system calls of its own threads (strace -f attached to it; those of the
// commands it started apart), of them those on the tunnels' error files and
// the logs folder, and the machine's load. Needs a session bus (it serves a
// tray host on it) and a secret service: run it inside dbus-run-session
// with an unlocked throw-away keyring, as scripts/test-session.sh starts one.
//
//   build/bench/supervisor_idle_bench [seconds=120] [projects=5] [strace seconds=30]
//   build/bench/supervisor_idle_bench --app <vendrel> [<other vendrel>] [seconds=60] [projects=1,5,20]
//                                     [strace seconds=30]
//   (internal) supervisor_idle_bench --anchor <streams file> <seconds> <strace seconds>
//   (internal) supervisor_idle_bench --tray-host

#include "core/background_task.h"
#include "core/storage/app_paths.h"
#include "platform/memory_secure_store.h"
#include "services/settings/credential_service.h"
#include "services/settings/project_store.h"
#include "services/supervision/ownership_guard_service.h"
#include "services/supervision/process_supervisor.h"

#include "support/fake_status_notifier_watcher.h"

#include "bench_support.h"
#include "fake_projects.h"
#include "process_figures.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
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

// Learns for a window what the program under test asks of the fakes of the
// control folder, then starts the anchor to send the same at the same rates
// for its windows, beside the program. False when it did not start.
bool learnAndStartAnchor(QProcess &anchorProcess, const QString &control, int learnSeconds, int seconds,
                         int straceSeconds) {
    const int learnCalls = fakeLogSize(control, QStringLiteral("calls.jsonl"));
    const int learnRequests = fakeLogSize(control, QStringLiteral("requests.jsonl"));
    QElapsedTimer learnWall;
    learnWall.start();
    pump([] { return false; }, learnSeconds * 1000);
    const double learnedMs = static_cast<double>(learnWall.elapsed());
    QJsonArray streamList;
    int phase = 0;
    for (const auto &[key, count] : supervisorRequests(control, learnCalls, learnRequests)) {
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
    QFile streamsFile(QDir(control).filePath(QStringLiteral("anchor-streams.json")));
    streamsFile.open(QIODevice::WriteOnly);
    streamsFile.write(QJsonDocument(streamList).toJson());
    streamsFile.close();

    // The anchor starts beside the program; both windows run at once.
    anchorProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Not a peer: the fakes' figures leave it out.
    QProcessEnvironment anchorEnvironment = QProcessEnvironment::systemEnvironment();
    anchorEnvironment.remove(QStringLiteral("VENDREL_FAKE_CONTROL"));
    anchorProcess.setProcessEnvironment(anchorEnvironment);
    anchorProcess.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--anchor"), streamsFile.fileName(), QString::number(seconds),
                         QString::number(straceSeconds)});
    return anchorProcess.waitForStarted(10000);
}

// ---------------------------------------------------------------- the program itself, hidden

// Serves a tray host on the session bus until ended, so that --background
// starts in the tray as on a desktop with one.
int trayHostMain() {
    vendrel::test::FakeStatusNotifierWatcher watcher;
    if (!watcher.registerOn(QDBusConnection::sessionBus())) {
        return 1;
    }
    return QCoreApplication::exec();
}

bool offerTrayHost(QProcess &host) {
    const QString service = QStringLiteral("org.kde.StatusNotifierWatcher");
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return false;
    }
    if (bus.interface()->isServiceRegistered(service)) {
        return true;
    }
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    host.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--tray-host")});
    return pump([&] { return bus.interface()->isServiceRegistered(service).value(); }, 10000, 50);
}

// A process's processor time (ms): its own threads, to the nanosecond from
// each thread's schedstat (the clock ticks of /proc/<pid>/stat are 10 ms
// apart, too coarse for a program at rest), and the children it has waited
// for, from /proc/<pid>/stat.
struct ProcessTimes {
    double ownMs = 0;
    double reapedMs = 0;
};

std::optional<ProcessTimes> processTimes(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray text = stat.readAll();
    // After the command: cutime and cstime are fields 16 and 17.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 15) {
        return std::nullopt;
    }
    const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    ProcessTimes times{0, (fields.at(13).toDouble() + fields.at(14).toDouble()) * tick};
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &thread : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile schedstat(tasks + QLatin1Char('/') + thread + QStringLiteral("/schedstat"));
        if (schedstat.open(QIODevice::ReadOnly)) {
            times.ownMs += schedstat.readAll().split(' ').value(0).toDouble() / 1e6;
        }
    }
    return times;
}

QSet<qint64> threadsOf(qint64 pid) {
    QSet<qint64> threads;
    for (const QString &entry : QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        threads.insert(entry.toLongLong());
    }
    return threads;
}

// What strace -f saw of one program in a window.
struct Traced {
    long own = 0;        // calls of its own threads
    long commands = 0;   // calls of the commands it started (and of threads gone before the window ended)
    long errorFiles = 0; // of its own, on the logs folder or a file in it (the tunnels' error files)
    double seconds = 0;
    bool ok = false;
};

// Attaches strace -f to each program for the same window; one line of its
// output per call (-y names the file behind each descriptor).
std::vector<Traced> traceSystemCalls(const std::vector<qint64> &pids, int seconds) {
    std::vector<Traced> traced(pids.size());
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty() || seconds <= 0) {
        return traced;
    }
    QTemporaryDir folder;
    std::vector<std::unique_ptr<QProcess>> tracers;
    std::vector<QSet<qint64>> threads;
    for (std::size_t i = 0; i < pids.size(); ++i) {
        auto tracer = std::make_unique<QProcess>();
        tracer->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        tracer->start(strace, {QStringLiteral("-qq"), QStringLiteral("-f"), QStringLiteral("-y"), QStringLiteral("-o"),
                               folder.filePath(QString::number(i)), QStringLiteral("-p"), QString::number(pids[i])});
        tracer->waitForStarted(5000);
        tracers.push_back(std::move(tracer));
        threads.push_back(threadsOf(pids[i]));
    }
    pump([] { return false; }, 500); // attached
    QElapsedTimer window;
    window.start();
    pump([] { return false; }, seconds * 1000);
    const double elapsed = static_cast<double>(window.elapsed()) / 1000.0;
    for (std::size_t i = 0; i < pids.size(); ++i) {
        threads[i] += threadsOf(pids[i]);
        if (const auto held = test::HeldProcess::child(tracers[i]->processId())) {
            held->signal(SIGINT); // our child while its QProcess runs
        }
    }
    for (std::size_t i = 0; i < pids.size(); ++i) {
        pump([&] { return tracers[i]->state() == QProcess::NotRunning; }, 10000, 20);
        // The calls themselves, when asked for: VENDREL_BENCH_STRACE_LOGS=prefix
        // keeps each program's as prefix.<window>.<program>.
        if (const QString keep = qEnvironmentVariable("VENDREL_BENCH_STRACE_LOGS"); !keep.isEmpty()) {
            static int window = 0;
            const QString target = QStringLiteral("%1.%2.%3").arg(keep).arg(i == 0 ? ++window : window).arg(i);
            QFile::remove(target);
            QFile::copy(folder.filePath(QString::number(i)), target);
        }
        QFile output(folder.filePath(QString::number(i)));
        if (!output.open(QIODevice::ReadOnly)) {
            continue;
        }
        // The data folder's logs folder, or a file in it, named by -y or
        // given as a path.
        const QByteArray logsFolder = QFile::encodeName(AppPaths::directoryName()) + "/logs";
        Traced &figures = traced[i];
        figures.ok = true;
        figures.seconds = elapsed;
        for (const QByteArray &line : output.readAll().split('\n')) {
            // "<tid> call(...) = result"; a call split by another thread's is
            // counted at its start, not again at "<... call resumed>".
            const qsizetype blank = line.indexOf(' ');
            if (blank <= 0 || line.mid(blank + 1).startsWith("<...") || line.mid(blank + 1).startsWith("+++") ||
                line.mid(blank + 1).startsWith("---")) {
                continue;
            }
            if (threads[i].contains(line.left(blank).toLongLong())) {
                ++figures.own;
                if (line.contains(logsFolder)) {
                    ++figures.errorFiles;
                }
            } else {
                ++figures.commands;
            }
        }
    }
    return traced;
}

// One build of the program at rest with its projects: its own data folder,
// fakes and single-instance folder.
struct Hidden {
    QString label;
    QString binary;
    std::unique_ptr<QTemporaryDir> data;
    std::unique_ptr<QTemporaryDir> control;
    std::unique_ptr<QProcess> process;
    QList<ProjectProfile> projects;
};

bool startHidden(Hidden &hidden, int projectCount, const QString &display) {
    hidden.data = std::make_unique<QTemporaryDir>();
    hidden.control = std::make_unique<QTemporaryDir>();
    const QString data = hidden.data->path();
    const QString control = hidden.control->path();
    serveAdminEndpointsWithKeepAlive(control);
    // The tunnels take the key from the program's own environment (no
    // project names a stored one), as a tunnel without a key of its own does.
    hidden.projects = makeFakeProjects(projectCount, data, control, QString(), true);
    runTask(ProjectStore(AppPaths(data + QLatin1Char('/') + AppPaths::directoryName())).save(hidden.projects));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("APPDATA"), data);
    environment.insert(QStringLiteral("HOME"), data);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), data + QStringLiteral("/config"));
    environment.insert(QStringLiteral("VENDREL_INSTANCE_DIR"), data + QStringLiteral("/instance"));
    environment.insert(QStringLiteral("VENDREL_FAKE_CONTROL"), control);
    environment.insert(QStringLiteral("CONTROL_PLANE_API_KEY"), QStringLiteral("sk-bench-0123456789abcdef"));
    environment.insert(QStringLiteral("PATH"), QStringLiteral(VENDREL_FAKES_DIR) + QStringLiteral(":/usr/bin:/bin"));
    hidden.process = std::make_unique<QProcess>();
    hidden.process->setProcessEnvironment(environment);
    hidden.process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    hidden.process->setStandardOutputFile(QProcess::nullDevice());
    hidden.process->start(hidden.binary, {QStringLiteral("--background")});
    return hidden.process->waitForStarted(10000);
}

// Every project's Serena and tunnel started (the fakes logged their runs).
bool allStarted(const Hidden &hidden) {
    const std::map<QString, int> commands = fakeCommandCounts(hidden.control->path(), 0);
    const auto count = [&](const char *name) {
        const auto found = commands.find(QString::fromLatin1(name));
        return found == commands.end() ? 0 : found->second;
    };
    return count("tunnel-client run") >= hidden.projects.size() &&
           count("serena start-mcp-server") >= hidden.projects.size();
}

void endHidden(Hidden &hidden) {
    if (hidden.process && hidden.process->state() != QProcess::NotRunning) {
        if (const auto held = test::HeldProcess::child(hidden.process->processId())) {
            held->signal(SIGTERM); // its orderly exit
        }
        if (!pump([&] { return hidden.process->state() == QProcess::NotRunning; }, 20000, 50)) {
            hidden.process->kill();
            hidden.process->waitForFinished(5000);
        }
    }
    if (hidden.control) {
        killFakeProcesses(hidden.control->path());
        pump([&] { return fakeProcessTimes(hidden.control->path()).empty(); }, 10000, 20);
    }
}

QString loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll().trimmed()) : QStringLiteral("?");
}

int appMain(const QStringList &arguments) {
    QStringList rest = arguments;
    std::vector<QString> binaries{rest.takeFirst()};
    if (!rest.isEmpty() && QFileInfo(rest.first()).isExecutable() && !QFileInfo(rest.first()).isDir()) {
        binaries.push_back(rest.takeFirst());
    }
    const int seconds = !rest.isEmpty() ? std::max(10, rest.takeFirst().toInt()) : 60;
    std::vector<int> counts;
    for (const QString &count : (!rest.isEmpty() ? rest.takeFirst() : QStringLiteral("1,5,20")).split(QLatin1Char(','))) {
        counts.push_back(std::max(1, count.toInt()));
    }
    const int straceSeconds = !rest.isEmpty() ? std::max(0, rest.takeFirst().toInt()) : 30;

    QProcess displayServer;
    if (!ensureDisplay(displayServer)) {
        std::printf("no X display (set DISPLAY or install xvfb)\n");
        return 1;
    }
    const QString display = qEnvironmentVariable("DISPLAY");
    for (std::size_t i = 0; i < binaries.size(); ++i) {
        std::printf("%s: %s\n", i == 0 ? "this build" : "other build", qPrintable(QFileInfo(binaries[i]).absoluteFilePath()));
    }
    QProcess trayHost;
    if (!offerTrayHost(trayHost)) {
        std::printf("no session bus to serve a tray host on (run under dbus-run-session)\n");
        return 1;
    }

    bool allMet = true;
    bool failed = false;
    for (const int projectCount : counts) {
        std::vector<Hidden> builds(binaries.size());
        for (std::size_t i = 0; i < binaries.size(); ++i) {
            builds[i].label = i == 0 ? QStringLiteral("this build") : QStringLiteral("other build");
            builds[i].binary = binaries[i];
        }
        std::fprintf(stderr, "%d projects: starting %zu build(s) hidden\n", projectCount, builds.size());
        bool started = true;
        for (Hidden &hidden : builds) {
            started = startHidden(hidden, projectCount, display) && started;
        }
        started = started && pump(
                                 [&] {
                                     return std::all_of(builds.begin(), builds.end(),
                                                        [](const Hidden &hidden) { return allStarted(hidden); });
                                 },
                                 300000, 250);
        if (!started) {
            std::printf("%d projects: the projects did not all start\n", projectCount);
            for (Hidden &hidden : builds) {
                const std::map<QString, int> commands = fakeCommandCounts(hidden.control->path(), 0);
                for (const auto &[name, count] : commands) {
                    std::printf("  %s: %s %d\n", qPrintable(hidden.label), qPrintable(name), count);
                }
                endHidden(hidden);
            }
            failed = true;
            break;
        }
        // Past the tunnels' start grace and the start-up's own waits.
        pump([] { return false; }, 40000);

        // The anchor sends what this build was seen to send to its fakes.
        std::fprintf(stderr, "%d projects: learning the program's requests\n", projectCount);
        QProcess anchorProcess;
        if (!learnAndStartAnchor(anchorProcess, builds.front().control->path(), std::max(10, seconds / 4), seconds,
                                 straceSeconds)) {
            std::printf("the anchor did not start\n");
            for (Hidden &hidden : builds) {
                endHidden(hidden);
            }
            failed = true;
            break;
        }

        std::vector<ProcessTimes> before;
        for (const Hidden &hidden : builds) {
            before.push_back(processTimes(hidden.process->processId()).value_or(ProcessTimes{}));
        }
        const QString loadBefore = loadAverage();
        std::fprintf(stderr, "%d projects: processor time window (%d s)\n", projectCount, seconds);
        QElapsedTimer wall;
        wall.start();
        pump([] { return false; }, seconds * 1000);
        const double windowSeconds = static_cast<double>(wall.elapsed()) / 1000.0;
        std::vector<ProcessTimes> used;
        for (std::size_t i = 0; i < builds.size(); ++i) {
            const ProcessTimes after = processTimes(builds[i].process->processId()).value_or(ProcessTimes{});
            used.push_back({after.ownMs - before[i].ownMs, after.reapedMs - before[i].reapedMs});
        }
        const QString loadAfter = loadAverage();
        std::fprintf(stderr, "%d projects: system call window (%d s)\n", projectCount, straceSeconds);
        std::vector<qint64> pids;
        for (const Hidden &hidden : builds) {
            pids.push_back(hidden.process->processId());
        }
        const std::vector<Traced> traced = traceSystemCalls(pids, straceSeconds);
        pump([&] { return anchorProcess.state() == QProcess::NotRunning; }, (seconds + straceSeconds + 60) * 1000, 100);
        const QJsonObject anchor = QJsonDocument::fromJson(anchorProcess.readAllStandardOutput().trimmed()).object();
        for (Hidden &hidden : builds) {
            endHidden(hidden);
        }

        const double minutes = windowSeconds / 60.0;
        std::printf("\nhidden program at rest, %d project(s) on the fake peers, %.0f s of processor time and %d s of "
                    "system calls, side by side\n  load before: %s; after: %s\n",
                    projectCount, windowSeconds, straceSeconds, qPrintable(loadBefore), qPrintable(loadAfter));
        std::printf("  %-36s %12s %8s %14s %16s %14s %14s\n", "", "cpu ms/min", "% core", "commands ms/min",
                    "syscalls/min", "error files/min", "commands'/min");
        for (std::size_t i = 0; i < builds.size(); ++i) {
            const Traced &t = traced[i];
            const auto perMinute = [&](long n) {
                return t.ok ? QString::number(n / (t.seconds / 60.0), 'f', 0) : QStringLiteral("n/a");
            };
            std::printf("  %-36s %12.1f %8.3f %14.1f %16s %14s %14s\n",
                        qPrintable(builds[i].label),
                        used[i].ownMs / minutes, used[i].ownMs / (windowSeconds * 10.0), used[i].reapedMs / minutes,
                        qPrintable(perMinute(t.own)), qPrintable(perMinute(t.errorFiles)), qPrintable(perMinute(t.commands)));
        }
        const double anchorSeconds = std::max(1.0, anchor.value(QStringLiteral("seconds")).toDouble());
        const double anchorStrace = anchor.value(QStringLiteral("straceSeconds")).toDouble();
        std::printf("  %-36s %12.1f %8.3f %14s %16s %14s %14s\n", "anchor, one QNetworkAccessManager",
                    anchor.value(QStringLiteral("ownMs")).toDouble() / (anchorSeconds / 60.0),
                    anchor.value(QStringLiteral("ownMs")).toDouble() / (anchorSeconds * 10.0), "-",
                    anchor.contains(QStringLiteral("systemCalls")) && anchorStrace > 0
                        ? qPrintable(QString::number(anchor.value(QStringLiteral("systemCalls")).toDouble() / (anchorStrace / 60.0), 'f', 0))
                        : "n/a",
                    "-", "-");
        if (builds.size() > 1) {
            const bool met = used[0].ownMs <= used[1].ownMs;
            allMet = allMet && met;
            std::printf("  goal (this build's processor time at or under the other's): %s (%.2fx)\n",
                        met ? "met" : "NOT met", used[1].ownMs > 0 ? used[0].ownMs / used[1].ownMs : 0.0);
        }
    }
    if (trayHost.state() != QProcess::NotRunning) {
        if (const auto held = test::HeldProcess::child(trayHost.processId())) {
            held->signal(SIGTERM);
        }
        trayHost.waitForFinished(5000);
    }
    endDisplay(displayServer);
    return failed ? 1 : allMet ? 0 : 2;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc > 4 && QByteArray(argv[1]) == "--anchor") {
        return anchorMain(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]).toInt(),
                          QString::fromLocal8Bit(argv[4]).toInt());
    }
    if (argc > 1 && QByteArray(argv[1]) == "--tray-host") {
        return trayHostMain();
    }
    if (argc > 2 && QByteArray(argv[1]) == "--app") {
        return appMain(QCoreApplication::arguments().mid(2));
    }
    const int seconds = argc > 1 ? std::max(10, QString::fromLocal8Bit(argv[1]).toInt()) : 120;
    const int projectCount = argc > 2 ? std::max(1, QString::fromLocal8Bit(argv[2]).toInt()) : 5;
    const int straceSeconds = argc > 3 ? std::max(0, QString::fromLocal8Bit(argv[3]).toInt()) : 30;

    QTemporaryDir data;
    QTemporaryDir control;
    useFakePeers(data.path(), control.path());

    CredentialService credentials(std::make_shared<MemorySecureStore>(), AppPaths::current());
    const QList<ProjectProfile> projects =
        makeFakeProjects(projectCount, data.path(), control.path(), saveBenchKey(credentials), false);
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
    QProcess anchorProcess;
    if (!learnAndStartAnchor(anchorProcess, control.path(), learnSeconds, seconds, straceSeconds)) {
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
