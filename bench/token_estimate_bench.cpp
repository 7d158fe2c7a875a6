// The token estimate over a 100 MB Serena log: the first estimate, then
// updates after 1 MiB and 10 MiB are appended. An update should cost in
// proportion to the bytes added, not to the file: each is printed beside a
// plain pread + memchr line scan of the same bytes (goal: within 10x of
// it), with the longest stall of the event loop while it ran (goal: under
// 16 ms). The live console tail reads the same growth and is timed the
// same way, and so are the console records of the log's last 220,000 bytes.

#include "bench_support.h"
#include "services/tunnels/tunnel_observer_service.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace vendrel;
using vendrel::bench::run;

namespace {


// Serena-like lines: tool applications, results and other records.
QByteArray logBytes(qint64 size, const QDateTime &time) {
    const QByteArray stamp = time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz")).toUtf8();
    const QByteArray tool = "INFO  " + stamp +
                            " [MainThread] serena.tools.tools_base:_log_tool_application:226 - find_symbol: "
                            "name_path=Service/refresh, relative_path=src/service.cpp, include_body=True\n";
    const QByteArray result = "INFO  " + stamp +
                              " [MainThread] serena.tools.tools_base:_log_tool_application:232 - Result: "
                              "[{\"name_path\": \"Service/refresh\", \"body\": \"void refresh() {\\n    run();\\n}\"}] "
                              "\xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1\xE0\xB8\xAA\n";
    const QByteArray other = "DEBUG " + stamp + " [Thread-4] solidlsp.ls:request:301 - textDocument/documentSymbol\n";
    QByteArray bytes;
    bytes.reserve(size + 512);
    while (bytes.size() < size) {
        bytes += tool;
        bytes += other;
        bytes += result;
    }
    return bytes;
}

void append(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    file.open(QIODevice::Append);
    file.write(bytes);
}

// The anchor's read buffer: made and written once, before anything is
// timed, so that no scan pays for memory touched for the first time.
std::vector<char> &scanBuffer() {
    static std::vector<char> buffer(1 << 20, 'x');
    return buffer;
}

// One scan: reads the bytes from offset to the end with pread and finds
// every line end with memchr. Gives the time in ms.
double scanOnceMs(const QString &path, qint64 offset, qint64 *lines) {
    QElapsedTimer timer;
    timer.start();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    std::vector<char> &buffer = scanBuffer();
    qint64 count = 0;
    while (true) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (got <= 0) {
            break;
        }
        offset += got;
        const char *at = buffer.data();
        const char *end = at + got;
        while ((at = static_cast<const char *>(std::memchr(at, '\n', static_cast<std::size_t>(end - at))))) {
            ++count;
            ++at;
        }
    }
    ::close(fd);
    *lines = count;
    return timer.nsecsElapsed() / 1e6;
}

// The anchor: the faster of two scans in a row, the scan at its best (the
// first may meet the machine's memory cold).
double scanMs(const QString &path, qint64 offset, qint64 *lines) {
    const double first = scanOnceMs(path, offset, lines);
    return std::min(first, scanOnceMs(path, offset, lines));
}

// Runs a task on the event loop while a 1 ms timer watches the loop; gives
// the task's result, its time and the longest time the loop was held.
// (The task is made inside: a coroutine runs up to its first wait as soon
// as it is called.)
// Processor time of the whole process (every thread) so far, in ms: on a
// loaded machine it tells the work apart from the waiting.
double processorMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

double lastProcessorMs = 0;

template <typename Start>
auto watched(Start start, double *elapsedMs, double *longestStallMs) {
    QElapsedTimer clock;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    qint64 lastTick = 0;
    qint64 longest = 0;
    QObject::connect(&ticker, &QTimer::timeout, [&]() {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - lastTick);
        lastTick = now;
    });
    ticker.start();
    clock.start();
    const double processorBefore = processorMs();
    auto result = run(start());
    const qint64 end = clock.nsecsElapsed();
    lastProcessorMs = processorMs() - processorBefore;
    longest = std::max(longest, end - lastTick);
    *elapsedMs = end / 1e6;
    *longestStallMs = longest / 1e6;
    return result;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    scanBuffer();
    QTemporaryDir home;
    const QString root = home.filePath(QStringLiteral(".serena/logs"));
    const QString project = home.filePath(QStringLiteral("project"));
    QDir().mkpath(root + QStringLiteral("/2026-01-15"));
    QDir().mkpath(project);
    const QString log = root + QStringLiteral("/2026-01-15/mcp_20260115-120000_1.txt");

    TunnelObserverOptions options;
    options.serenaLogRoot = [root]() -> std::optional<QString> { return root; };
    options.pidAlive = [](qint64) -> QCoro::Task<bool> { co_return false; };
    TunnelObserverService observer(options);
    const QDateTime later = observer.createdAt().addSecs(5);

    {
        QFile file(log);
        file.open(QIODevice::WriteOnly);
        file.write("INFO  2026-01-15 12:00:00,000 [MainThread] serena.agent:_activate_project:436 - Activating project at " +
                   project.toUtf8() + "\n");
        const QByteArray block = logBytes(10 * 1024 * 1024, later);
        for (int i = 0; i < 10; ++i) {
            file.write(block);
        }
    }
    TunnelProfileData data;
    data.name = QStringLiteral("bench");
    data.projectPath = project;
    const QList<TunnelProfile> profiles = {TunnelProfile(data)};

    const auto timed = [&](const char *label) {
        QElapsedTimer timer;
        timer.start();
        const qint64 total = run(observer.estimateSessionTokensByProfile(profiles)).value(QStringLiteral("bench"));
        std::printf("%-44s %8.2f ms  (total %lld tokens)\n", label, timer.nsecsElapsed() / 1e6, static_cast<long long>(total));
    };
    // An update after an append, beside the anchor scan of the same bytes;
    // then the live tail's delta of the same growth.
    const auto appended = [&](const char *label, qint64 bytes) {
        const qint64 offset = QFileInfo(log).size();
        append(log, logBytes(bytes, later));
        double updateMs = 0;
        double updateStallMs = 0;
        const qint64 total = watched([&]() { return observer.estimateSessionTokensByProfile(profiles); }, &updateMs, &updateStallMs)
                                 .value(QStringLiteral("bench"));
        const double updateCpuMs = lastProcessorMs;
        qint64 lines = 0;
        const double anchorMs = scanMs(log, offset, &lines);
        double tailMs = 0;
        double tailStallMs = 0;
        const SerenaLiveDelta delta =
            watched([&]() { return observer.readSerenaLiveDelta(profiles.first()); }, &tailMs, &tailStallMs);
        const double tailCpuMs = lastProcessorMs;
        std::printf("token update after %s appended: %8.2f ms, processor %.2f ms (total %lld tokens)\n", label, updateMs,
                    updateCpuMs, static_cast<long long>(total));
        std::printf("  pread + memchr scan of the same bytes: %8.2f ms (%lld lines)\n", anchorMs,
                    static_cast<long long>(lines));
        std::printf("  ratio to the scan: %.1fx (goal: at most 10x)\n", updateMs / anchorMs);
        std::printf("  longest event-loop stall during the update: %.2f ms (goal: under 16 ms)\n", updateStallMs);
        std::printf("live tail delta of the same growth: %8.2f ms, processor %.2f ms (%.1fx the scan; %lld characters), "
                    "longest stall %.2f ms\n",
                    tailMs, tailCpuMs, tailMs / anchorMs, static_cast<long long>(delta.text().size()), tailStallMs);
        // The console records of the same log: its last 220,000 bytes.
        const qint64 length = QFileInfo(log).size();
        qint64 tailLines = 0;
        const double tailAnchorMs = scanMs(log, length - SerenaLogRecordReader::kTailBytes, &tailLines);
        double recordsMs = 0;
        double recordsStallMs = 0;
        const QList<ConsoleRecord> records = watched(
            [&]() { return observer.serenaRecords().readSerenaNativeRecords(project); }, &recordsMs, &recordsStallMs);
        std::printf("console records of the last 220,000 bytes: %8.2f ms (%.1fx the scan of %.2f ms; %lld records), "
                    "longest stall %.2f ms\n",
                    recordsMs, recordsMs / tailAnchorMs, tailAnchorMs, static_cast<long long>(records.size()),
                    recordsStallMs);
    };
    std::printf("log size: %.1f MB\n", QFileInfo(log).size() / 1048576.0);
    timed("first estimate (reads the last 512 KiB)");
    timed("update with nothing appended");
    run(observer.primeSerenaLiveTail(profiles.first()));
    run(observer.readSerenaLiveDelta(profiles.first()));
    appended("1 MiB", 1024 * 1024);
    appended("1 MiB", 1024 * 1024);
    appended("10 MiB", 10 * 1024 * 1024);
    return 0;
}
