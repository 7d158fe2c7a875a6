#pragma once

// What a benchmark of an idle program reads about itself and the fake peers
// it drives: processor time, threads created, wake-ups, system calls, and
// what the fakes logged (commands started, HTTP requests served).
//
// Include it in one source file of a benchmark program only: it counts the
// threads the program creates by standing in for pthread_create.

#include "bench_support.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <map>
#include <optional>

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace vendrel::bench {

inline std::atomic<long> &threadsCreated() {
    static std::atomic<long> count{0};
    return count;
}

} // namespace vendrel::bench

// Every thread that Qt or our code starts goes through here; the real
// function is looked up once.
extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*routine)(void *),
                              void *argument) {
    using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    vendrel::bench::threadsCreated().fetch_add(1);
    return real(thread, attributes, routine, argument);
}

namespace vendrel::bench {

inline double processorMs(const rusage &usage) {
    return usage.ru_utime.tv_sec * 1000.0 + usage.ru_utime.tv_usec / 1000.0 + usage.ru_stime.tv_sec * 1000.0 +
           usage.ru_stime.tv_usec / 1000.0;
}

// The program's own figures and those of its children that have been waited
// for (the commands it ran), as one sample.
struct OwnSample {
    double ownMs = 0;
    double reapedMs = 0;
    long threads = 0;
    long wakeUps = 0; // voluntary context switches of every thread

    static OwnSample take() {
        rusage self{};
        rusage children{};
        getrusage(RUSAGE_SELF, &self);
        getrusage(RUSAGE_CHILDREN, &children);
        return OwnSample{processorMs(self), processorMs(children), threadsCreated().load(), self.ru_nvcsw};
    }
    OwnSample operator-(const OwnSample &before) const {
        return OwnSample{ownMs - before.ownMs, reapedMs - before.reapedMs, threads - before.threads,
                         wakeUps - before.wakeUps};
    }
};

// Live fake processes of this control folder and their processor time so
// far (ms).
inline std::map<qint64, double> fakeProcessTimes(const QString &control) {
    const QByteArray marker = "VENDREL_FAKE_CONTROL=" + QFile::encodeName(control) + '\0';
    const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::map<qint64, double> times;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric || pid == ::getpid()) {
            continue;
        }
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!environ.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        if (!('\0' + environ.readAll() + '\0').contains('\0' + marker)) {
            continue;
        }
        const QByteArray text = stat.readAll();
        const int close = text.lastIndexOf(')');
        if (close < 0) {
            continue;
        }
        // Fields after the command: state is field 3; utime 14, stime 15.
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() < 13 || fields.at(0) == "Z") {
            continue;
        }
        times[pid] = (fields.at(11).toDouble() + fields.at(12).toDouble()) * tick;
    }
    return times;
}

// Processor time the fakes alive at both samples spent between them.
inline double fakeProcessMsBetween(const std::map<qint64, double> &before, const std::map<qint64, double> &after) {
    double total = 0;
    for (const auto &[pid, time] : after) {
        const auto earlier = before.find(pid);
        total += time - (earlier == before.end() ? 0.0 : earlier->second);
    }
    return total;
}

inline void killFakeProcesses(const QString &control) {
    for (const auto &[pid, time] : fakeProcessTimes(control)) {
        signalFake(control, pid, SIGKILL);
    }
}

inline qint64 residentKb() { return std::max<qint64>(statusKb("VmRSS:"), 0); }

// The JSON lines of one of the fakes' logs from line `from` on.
inline QList<QJsonObject> fakeLogRecords(const QString &control, const QString &file, int from = 0) {
    QFile log(control + QLatin1Char('/') + file);
    QList<QJsonObject> records;
    if (!log.open(QIODevice::ReadOnly)) {
        return records;
    }
    int index = 0;
    for (const QByteArray &line : log.readAll().split('\n')) {
        if (line.trimmed().isEmpty()) {
            continue;
        }
        if (index++ >= from) {
            records.append(QJsonDocument::fromJson(line).object());
        }
    }
    return records;
}

// The commands the fakes were started with ("tunnel-client health", ...),
// and the HTTP requests they served ("tunnel-client /readyz", ...), each
// with its count, from the given log positions on.
inline std::map<QString, int> fakeCommandCounts(const QString &control, int from) {
    std::map<QString, int> counts;
    for (const QJsonObject &record : fakeLogRecords(control, QStringLiteral("calls.jsonl"), from)) {
        if (record.value(QStringLiteral("kind")).toString() != QLatin1String("call")) {
            continue;
        }
        const QJsonArray argv = record.value(QStringLiteral("argv")).toArray();
        QString name = record.value(QStringLiteral("role")).toString();
        for (int i = 0; i < argv.size() && i < 2; ++i) {
            const QString word = argv.at(i).toString();
            if (word.startsWith(QLatin1Char('-'))) {
                break;
            }
            name += QLatin1Char(' ') + word;
        }
        ++counts[name];
    }
    return counts;
}

inline std::map<QString, int> fakeRequestCounts(const QString &control, int from) {
    std::map<QString, int> counts;
    for (const QJsonObject &record : fakeLogRecords(control, QStringLiteral("requests.jsonl"), from)) {
        ++counts[record.value(QStringLiteral("role")).toString() + QLatin1Char(' ') +
                 record.value(QStringLiteral("path")).toString()];
    }
    return counts;
}

inline int fakeLogSize(const QString &control, const QString &file) {
    return static_cast<int>(fakeLogRecords(control, file).size());
}

// System calls of this program and every thread and child it starts while
// `wait` runs, counted by strace attached to it; none without strace.
// Tracing slows every call down, so processor time is never measured in
// the same window.
inline std::optional<long> countSystemCalls(const std::function<void()> &wait) {
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty()) {
        return std::nullopt;
    }
    QTemporaryDir folder;
    const QString summary = folder.filePath(QStringLiteral("summary.txt"));
    QProcess tracer;
    tracer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tracer.start(strace, {QStringLiteral("-q"), QStringLiteral("-f"), QStringLiteral("-c"), QStringLiteral("-o"), summary,
                          QStringLiteral("-p"), QString::number(::getpid())});
    if (!tracer.waitForStarted(5000)) {
        return std::nullopt;
    }
    // Attaching takes a moment; the window starts once it has.
    pump([] { return false; }, 500);
    wait();
    if (const auto held = test::HeldProcess::child(tracer.processId())) {
        held->signal(SIGINT); // our child while its QProcess runs
    }
    pump([&] { return tracer.state() == QProcess::NotRunning; }, 10000, 20);
    // The whole table, by call, when asked for: VENDREL_BENCH_STRACE_SUMMARY=prefix
    // keeps each window's table as prefix.1, prefix.2, ...
    if (const QString keep = qEnvironmentVariable("VENDREL_BENCH_STRACE_SUMMARY"); !keep.isEmpty()) {
        static int window = 0;
        const QString target = keep + QLatin1Char('.') + QString::number(++window);
        QFile::remove(target);
        QFile::copy(summary, target);
    }
    QFile file(summary);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 5 && fields.last() == "total") {
            return fields.at(3).toLong();
        }
    }
    return std::nullopt;
}

} // namespace vendrel::bench
