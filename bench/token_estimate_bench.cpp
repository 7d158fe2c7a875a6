// The token estimate over a 100 MB Serena log: the first estimate, then
// updates after 1 MB and 10 MB are appended. An update should cost in
// proportion to the bytes added, not to the file.

#include "bench_support.h"
#include "services/tunnels/tunnel_observer_service.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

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

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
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
    std::printf("log size: %.1f MB\n", QFileInfo(log).size() / 1048576.0);
    timed("first estimate (reads the last 512 KiB)");
    timed("update with nothing appended");
    append(log, logBytes(1024 * 1024, later));
    timed("update after 1 MB appended");
    append(log, logBytes(10 * 1024 * 1024, later));
    timed("update after 10 MB appended");
    return 0;
}
