// A tunnel-client profile folder that holds what no profile is: a named pipe
// called *.yaml that nobody writes to, a link to /dev/zero and a sparse file
// of 2 GiB, beside 20 ordinary profiles, all listed by tunnel-client. Times
// profile discovery and the port repair's scan of the folder, the longest
// gap of the event loop meanwhile (a timer ticks every millisecond), and the
// peak of the process's memory. The good profiles must all be listed.

#include "bench_support.h"
#include "services/supervision/tunnel_admin_port_repair_service.h"
#include "services/tunnels/tunnel_observer_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

#include <sys/resource.h>
#include <sys/stat.h>

using namespace vendrel;
using vendrel::bench::run;

namespace {

QString fake(const QString &role) { return QStringLiteral(VENDREL_FAKES_DIR "/") + role; }

// Linux gives ru_maxrss in KiB, so dividing by 1024 yields MiB. It is a high-water mark that never
// falls while the process lives, so memory freed again still counts.
double peakMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

// Creates the file or empties an existing one; the destructor flushes and closes it on return, so
// the content is there for whatever reads it next.
void write(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("APPDATA", home.filePath(QStringLiteral("appdata")).toUtf8());
    qunsetenv("USERPROFILE");
    QTemporaryDir control;
    qputenv("VENDREL_FAKE_CONTROL", control.path().toUtf8());
    const QString profiles = control.filePath(QStringLiteral("profiles"));
    QDir().mkpath(profiles);
    QDir().mkpath(control.filePath(QStringLiteral("tunnel-client")));

    QString listing;
    for (int i = 0; i < 20; ++i) {
        const QString name = QStringLiteral("profile-%1").arg(i, 2, 10, QLatin1Char('0'));
        const QString path = profiles + u'/' + name + QStringLiteral(".yaml");
        write(path, QStringLiteral("tunnel_id: tun-%1\nhealth:\n  listen_addr: \"127.0.0.1:%2\"\n")
                        .arg(i)
                        .arg(18000 + i)
                        .toUtf8());
        listing += name + u'\t' + path + u'\n';
    }
    // Opening a pipe for plain blocking reading waits until a writer opens it, and none ever does
    // here.
    const QString pipe = profiles + QStringLiteral("/pipe.yaml");
    ::mkfifo(QFile::encodeName(pipe).constData(), 0600);
    const QString zero = profiles + QStringLiteral("/zero.yaml");
    // Reading /dev/zero never reaches an end, so a read without a size limit would grow without
    // bound.
    QFile::link(QStringLiteral("/dev/zero"), zero);
    const QString huge = profiles + QStringLiteral("/huge.yaml");
    {
        QFile file(huge);
        file.open(QIODevice::WriteOnly);
        // The qint64 is needed because 2 << 30 is 2147483648, one more than a 32-bit int holds.
        // Only the length is set, no data is written.
        file.resize(qint64(2) << 30);
    }
    // The three odd entries go into the listing too, so discovery is handed their paths just like
    // those of the ordinary profiles.
    listing += QStringLiteral("pipe\t") + pipe + QStringLiteral("\nzero\t") + zero + QStringLiteral("\nhuge\t") + huge +
               u'\n';
    QString escaped = listing;
    // Backslashes must be doubled first; done last, this would also double the ones just added for
    // tabs and newlines, and the JSON would decode to a literal \t instead of a tab.
    escaped.replace(u'\\', QStringLiteral("\\\\")).replace(u'\t', QStringLiteral("\\t")).replace(u'\n', QStringLiteral("\\n"));
    write(control.filePath(QStringLiteral("tunnel-client/profiles-list.json")),
          (QStringLiteral("{\"stdout\": \"") + escaped + QStringLiteral("\"}")).toUtf8());

    // Taken before either measured step, since the peak cannot be reset; the final figure minus
    // this one is what both steps together added.
    const double restingMiB = peakMiB();
    TunnelObserverOptions options;
    options.resolveTunnelClient = []() -> QCoro::Task<std::optional<QString>> { co_return fake(QStringLiteral("tunnel-client")); };
    TunnelObserverService observer(options);

    double discoverMs = 0;
    double discoverGapMs = 0;
    int listed = 0;
    QString error;
    {
        bench::LoopGapMeter gaps(1);
        QElapsedTimer timer;
        timer.start();
        const TunnelObserverResult result = run(observer.discover());
        discoverMs = timer.nsecsElapsed() / 1e6;
        discoverGapMs = gaps.longestMs();
        listed = static_cast<int>(result.profiles().size());
        error = result.error().value_or(QString());
    }

    double scanMs = 0;
    double scanGapMs = 0;
    std::size_t ports = 0;
    {
        // A fresh meter, so the longest gap of discovery does not carry over into the scan's
        // figure.
        bench::LoopGapMeter gaps(1);
        QElapsedTimer timer;
        timer.start();
        // The scan is synchronous: the gap it leaves is its own length.
        QTimer::singleShot(0, [&] { ports = TunnelAdminPortRepairService::portsNamedInFolder(profiles).size(); });
        // The wait ends once a port is found; a scan that finds none keeps it going to the 60,000
        // ms limit, and scanMs then shows that wait.
        bench::pump([&] { return ports > 0; }, 60000);
        scanMs = timer.nsecsElapsed() / 1e6;
        scanGapMs = gaps.longestMs();
    }

    std::printf("hostile profile folder (20 profiles, a pipe, /dev/zero, a 2 GiB sparse file)\n");
    std::printf("discovery: %.1f ms, %d of 20 profiles listed%s%s, longest event-loop gap %.1f ms\n", discoverMs, listed,
                error.isEmpty() ? "" : ", error: ", qPrintable(error), discoverGapMs);
    std::printf("port repair folder scan: %.1f ms, %zu ports found, longest event-loop gap %.1f ms\n", scanMs, ports,
                scanGapMs);
    std::printf("memory peak: %.1f MiB (%.1f MiB before discovery)\n", peakMiB(), restingMiB);
    // Only discovery decides the exit code: exactly 20 profiles and no error text. Times, gaps,
    // ports and memory are printed for the reader and fail nothing.
    return listed == 20 && error.isEmpty() ? 0 : 1;
}
