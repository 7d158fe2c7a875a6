// Outside answers of hostile shapes, as the services meet them: an answer
// sent chunked without a length and without end (a release document, a
// usage-sync fetch and a sync, which sends a body, a download), with the
// event loop free and with it busy for two seconds as the start-up scan
// can keep it; a gzip answer that would expand to 2 GiB (a release
// document, a sync, a download; with and without a length); and a
// usage-sync answer under its 1 MiB cap that names 45,000 profiles. For
// each: the time to the answer, the longest gap of the event loop, the peak
// of memory above its resting size and, for the endless ones, how much the
// server got to send. Goals: memory within 64 MiB of rest and no gap over
// 250 ms (the busy run's own two seconds aside; 100 ms for the compressed
// answers); the usage history written within the 1 MiB it is read back
// with.

#include "core/http_get.h"
#include "core/storage/app_paths.h"
#include "core/storage/atomic_file.h"
#include "services/tools/environment_setup_service.h"
#include "services/usage/token_usage_service.h"
#include "support/endless_http_server.h"
#include "support/gzip_bomb.h"
#include "support/http_fixture_server.h"

#include "bench_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <fstream>
#include <string>

using namespace vendrel;
using test::EndlessHttpServer;

namespace {

using bench::Figures;
using bench::measure;

QCoro::Task<QString> outcomeOf(QCoro::Task<void> task) {
    try {
        co_await std::move(task);
        co_return QStringLiteral("accepted");
    } catch (const std::exception &error) {
        co_return QString::fromUtf8(error.what());
    }
}

QCoro::Task<void> fetch(QUrl url, HttpGetOptions options) { co_await httpGet(std::move(url), std::move(options)); }

QCoro::Task<void> refresh(TokenUsageService &service) { co_await service.refreshFromServer(); }

// A recording starts a sync; its failure reaches the caller that joins it.
QCoro::Task<void> sync(TokenUsageService &service) {
    QMap<QString, qint64> usage;
    usage.insert(QStringLiteral("alpha"), 9);
    co_await service.recordSessionUsage(std::move(usage));
    co_await service.syncNow();
}

// Runs the task to its end with the event loop free.
QString runFree(QCoro::Task<void> task) {
    QString outcome;
    bool done = false;
    auto runner = [](QCoro::Task<void> inner, QString &text, bool &finished) -> QCoro::Task<void> {
        text = co_await outcomeOf(std::move(inner));
        finished = true;
    }(std::move(task), outcome, done);
    bench::pump([&] { return done; }, 240000);
    return outcome;
}

// Runs the task; with `busyMs`, the event loop is held that long once the
// answer has begun, as a busy loop would hold it.
QString runAgainst(QCoro::Task<void> task, EndlessHttpServer &server, int busyMs) {
    QString outcome;
    bool done = false;
    auto runner = [](QCoro::Task<void> inner, QString &text, bool &finished) -> QCoro::Task<void> {
        text = co_await outcomeOf(std::move(inner));
        finished = true;
    }(std::move(task), outcome, done);
    if (busyMs > 0) {
        bench::pump([&] { return done || server.bytesSent() > 0; }, 60000, 1);
        if (!done) {
            QThread::msleep(busyMs);
        }
    }
    bench::pump([&] { return done; }, 120000);
    return outcome;
}

bool print(const char *what, const Figures &figures, qint64 sentBytes, bool busy, qint64 allowedGap = 250) {
    if (busy) {
        allowedGap += 2000;
    }
    const bool met = figures.peakAboveRestMiB <= 64 && figures.longestGapMs <= allowedGap;
    std::printf("%-44s %8.0f ms  longest gap %5lld ms  memory peak +%4lld MiB  sent %6.1f MiB  %s\n    -> %s\n",
                what, figures.milliseconds, static_cast<long long>(figures.longestGapMs),
                static_cast<long long>(figures.peakAboveRestMiB), sentBytes / 1048576.0, met ? "met" : "MISSED",
                qPrintable(figures.outcome));
    return met;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    bool met = true;
    // A word given on the command line runs only the cases it names.
    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const auto runs = [&only](const char *what) { return only.isEmpty() || QString::fromLatin1(what).contains(only); };

    for (const int busyMs : {0, 2000}) {
        if (!runs("endless")) {
            break;
        }
        const bool busy = busyMs > 0;
        const char *suffix = busy ? " (loop busy 2 s)" : "";
        {
            EndlessHttpServer server({200, EndlessHttpServer::Framing::chunked});
            HttpGetOptions options;
            options.maximumBodyBytes = kMaximumReleaseDocumentBytes;
            options.timeouts = HttpTimeouts{std::chrono::seconds(3), std::chrono::seconds(4),
                                            std::chrono::seconds(5), std::chrono::seconds(5)};
            const Figures figures =
                measure([&] { return runAgainst(fetch(server.url("/releases/latest"), options), server, busyMs); });
            met = print((std::string("release document, endless chunked") + suffix).c_str(), figures,
                        server.bytesSent(), busy) && met;
        }
        {
            EndlessHttpServer server({200, EndlessHttpServer::Framing::chunked});
            TokenUsageService service(server.url(QString()).toString(), AppPaths(dir.filePath("usage")));
            service.bindCached(QStringLiteral("inst_bench"));
            const Figures figures = measure([&] { return runAgainst(refresh(service), server, busyMs); });
            met = print((std::string("usage-sync answer, endless chunked") + suffix).c_str(), figures,
                        server.bytesSent(), busy) && met;
        }
        {
            EndlessHttpServer server({200, EndlessHttpServer::Framing::chunked});
            TokenUsageService service(server.url(QString()).toString(), AppPaths(dir.filePath("sync")));
            service.bindCached(QStringLiteral("inst_bench"));
            const Figures figures = measure([&] { return runAgainst(sync(service), server, busyMs); });
            met = print((std::string("usage-sync POST answer, endless chunked") + suffix).c_str(), figures,
                        server.bytesSent(), busy) && met;
        }
    }
    if (runs("gzip")) {
        const QByteArray bomb = test::gzipOfZeros(2LL * 1024 * 1024 * 1024);
        for (const bool withoutLength : {false, true}) {
            const std::string suffix = withoutLength ? ", no length" : ", with length";
            test::HttpFixtureServer server;
            test::HttpFixtureServer::Response answer = test::HttpFixtureServer::json(bomb);
            answer.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
            answer.withoutLength = withoutLength;
            server.route(QStringLiteral("/releases/latest"), answer);
            server.route(QStringLiteral("/asset"), answer);
            server.route(QStringLiteral("/v1/apps/vendrel/installations/inst_bench/token-usage/sync"), answer);
            {
                HttpGetOptions options;
                options.maximumBodyBytes = kMaximumReleaseDocumentBytes;
                options.timeouts = HttpTimeouts{std::chrono::seconds(3), std::chrono::seconds(4),
                                                std::chrono::seconds(5), std::chrono::seconds(5)};
                const Figures figures =
                    measure([&] { return runFree(fetch(server.url("/releases/latest"), options)); });
                met = print(("release document, gzip of 2 GiB" + suffix).c_str(), figures, 0, false, 100) && met;
            }
            {
                TokenUsageService service(server.url(QString()).toString(),
                                          AppPaths(dir.filePath(withoutLength ? "gzip-sync-2" : "gzip-sync-1")));
                service.bindCached(QStringLiteral("inst_bench"));
                const Figures figures = measure([&] { return runFree(sync(service)); });
                met = print(("usage-sync POST answer, gzip of 2 GiB" + suffix).c_str(), figures, 0, false, 100) &&
                      met;
            }
            {
                HttpGetOptions options;
                options.maximumBodyBytes = kMaximumArchiveBytes;
                options.bodyFile = dir.filePath("gzip-download");
                options.timeouts = HttpTimeouts{std::chrono::seconds(5), std::chrono::seconds(6),
                                                std::chrono::seconds(10), std::chrono::seconds(180)};
                const Figures figures = measure([&] { return runFree(fetch(server.url("/asset"), options)); });
                met = print(("download, gzip of 2 GiB" + suffix).c_str(), figures, 0, false, 100) && met;
                QFile::remove(options.bodyFile);
            }
        }
    }
    if (runs("download")) {
        // A download bounded at the archive cap streams to its file: memory
        // stays flat.
        EndlessHttpServer server({200, EndlessHttpServer::Framing::chunked, kMaximumArchiveBytes + 1024 * 1024});
        HttpGetOptions options;
        options.maximumBodyBytes = kMaximumArchiveBytes;
        options.bodyFile = dir.filePath("download");
        const Figures figures = measure([&] { return runAgainst(fetch(server.url("/asset"), options), server, 0); });
        met = print(("download to a file, " + byteSizeText(kMaximumArchiveBytes).toStdString() + " cap, endless chunked")
                        .c_str(),
                    figures, server.bytesSent(), false) &&
              met;
        QFile::remove(options.bodyFile);
    }
    if (runs("profiles")) {
        // 45,000 profile rows under the 1 MiB cap.
        QByteArray answer = "{\"p\":[";
        for (int i = 0; i < 45000; ++i) {
            answer += (i == 0 ? "[\"p" : ",[\"p") + QByteArray::number(100000 + i) + "\",7]";
        }
        answer += "]}";
        test::HttpFixtureServer server;
        server.route(QStringLiteral("/v1/apps/vendrel/installations/inst_bench/token-usage"),
                     test::HttpFixtureServer::json(answer));
        const QString folder = dir.filePath("many");
        TokenUsageService service(server.url(QString()).toString(), AppPaths(folder));
        service.bindCached(QStringLiteral("inst_bench"));
        const Figures figures = measure([&] {
            QString outcome;
            bool done = false;
            auto runner = [](TokenUsageService &usage, QString &text, bool &finished) -> QCoro::Task<void> {
                text = co_await outcomeOf(refresh(usage));
                finished = true;
            }(service, outcome, done);
            bench::pump([&] { return done; }, 120000);
            return outcome;
        });
        const qint64 fileBytes = QFileInfo(service.cacheFile()).size();
        TokenUsageService next{QString(), AppPaths(folder)};
        QElapsedTimer read;
        read.start();
        const TokenUsageSnapshot back = next.bindCached(QStringLiteral("inst_bench"));
        const double readMs = read.nsecsElapsed() / 1e6;
        const bool fits = fileBytes <= kMaximumStateFileBytes &&
                          back.estimatedTokensByProfile() == service.snapshot().estimatedTokensByProfile();
        std::printf("%-44s %8.0f ms  longest gap %5lld ms  memory peak +%4lld MiB  %s\n"
                    "    -> %s; %lld profiles kept, token-usage.json %lld bytes (read bound %lld), read back in "
                    "%.1f ms with %lld profiles: %s\n",
                    "usage-sync answer of 45,000 profiles", figures.milliseconds,
                    static_cast<long long>(figures.longestGapMs), static_cast<long long>(figures.peakAboveRestMiB),
                    figures.longestGapMs <= 250 && fits ? "met" : "MISSED", qPrintable(figures.outcome),
                    static_cast<long long>(service.snapshot().estimatedTokensByProfile().size()),
                    static_cast<long long>(fileBytes), static_cast<long long>(kMaximumStateFileBytes), readMs,
                    static_cast<long long>(back.estimatedTokensByProfile().size()), fits ? "the same" : "DIFFERENT");
        met = met && fits && figures.longestGapMs <= 250;
    }
    std::printf("%s\n", met ? "All goals met." : "A goal was missed.");
    return met ? 0 : 1;
}
