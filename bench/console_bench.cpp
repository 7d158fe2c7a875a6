// Console engine costs that decide whether a live console keeps up:
// (a) the rolling delta over a 300,000-character window after a 2,000
//     character change, beside a word-for-word transcription of its rule
//     (goal: at least 100 times faster and under 1 ms);
// (b) one streaming tick that appends 200 words to a console view already
//     holding 400,000 characters, offscreen (goal: under 4 ms, so a page keeps
//     60 frames per second);
// (c) a live console at 2,000 lines a second for 30 s on the real clock,
//     view shown: processor share (goal: at most about 2 % of a core), how
//     late the newest line is on screen (goal: within 1 s), the longest stall
//     of the event loop, the lines skipped, and the resident memory before,
//     at the peak and after the burst (goal: bounded, and it returns);
// (d) a 10 MiB append handed to the console at once, view shown: the
//     longest stall of the event loop (goal: at most 16 ms).
//
//   console_bench [view | live [seconds] | append]

#include "core/clock.h"
#include "utils/console_log_formatter.h"
#include "utils/console_render_buffer.h"
#include "widgets/console_log_view.h"
#include "widgets/console_streamer.h"

#include "../tests/support/rolling_delta_reference.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QScrollBar>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

using namespace vendrel;
using vendrel::test::referenceRollingDelta;

namespace {

struct Figures {
    double median;
    double worst;
};

Figures measure(int rounds, const std::function<void()> &work) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        times.push_back(timer.nsecsElapsed() / 1e6);
    }
    if (qEnvironmentVariableIsSet("BENCH_TRACE")) {
        for (size_t i = 0; i < times.size(); ++i) {
            if (times[i] > 4) {
                std::printf("  slow round %zu: %.2f ms\n", i, times[i]);
            }
        }
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.back()};
}

// Tunnel and Serena style console lines, numbered so that lines differ.
QString logLine(int n) {
    switch (n % 4) {
    case 0:
        return QStringLiteral("INFO  2026-01-15 12:00:%1,123 [MainThread] serena.tools.tools_base:_log_tool_application:226 - "
                              "find_symbol: name_path=Service/refresh #%2")
            .arg(n % 60, 2, 10, QLatin1Char('0'))
            .arg(n);
    case 1:
        return QStringLiteral("[12:00:%1] forwarded command to mcp server (request %2)").arg(n % 60).arg(n);
    case 2:
        return QStringLiteral(R"({"time":"2026-01-15T12:00:00Z","level":"info","msg":"tool call %1 completed"})").arg(n);
    default:
        return QStringLiteral("DEBUG 2026-01-15 12:00:00,001 [Thread-4] solidlsp.ls:request:301 - textDocument/documentSymbol %1")
            .arg(n);
    }
}

QString window(int firstLine, qsizetype chars, int *nextLine) {
    QString text;
    int n = firstLine;
    while (text.size() < chars) {
        text += logLine(n++) + QLatin1Char('\n');
    }
    *nextLine = n;
    return text;
}

void deltaCase(const char *label, const QString &previous, const QString &current, int referenceRounds) {
    if (rollingConsoleDelta(previous, current) != referenceRollingDelta(previous, current)) {
        std::printf("%s: RESULTS DIFFER\n", label);
        return;
    }
    volatile qsizetype sink = 0;
    const Figures fast = measure(200, [&] { sink = sink + rollingConsoleDelta(previous, current).size(); });
    const Figures slow = measure(referenceRounds, [&] { sink = sink + referenceRollingDelta(previous, current).size(); });
    std::printf("%-52s linear %7.3f ms   rule as written %9.3f ms   %7.0fx\n", label, fast.median, slow.median,
                slow.median / fast.median);
}

void benchRollingDelta() {
    std::printf("(a) rollingConsoleDelta, window %d characters, median\n", 300000);
    int next = 0;
    const QString previous = window(0, 300000, &next);

    // The producer's window moved on by 2,000 characters, cut at a character
    // count (so inside a line): no line overlap, every size is tried.
    int unused = 0;
    const QString appended = window(next, 2000, &unused);
    const QString midLine = previous.mid(2000) + appended;
    deltaCase("2,000 new chars, window cut inside a line", previous, midLine, 15);

    // The window moved on by whole lines (about 2,000 characters).
    qsizetype cut = previous.indexOf(QLatin1Char('\n'), 2000) + 1;
    const QString wholeLines = previous.mid(cut) + appended;
    deltaCase("2,000 new chars, window cut at a line start", previous, wholeLines, 15);

    // A console that repeats one line, then a new first line: no overlap,
    // and every line compared equal but the first.
    const QString repeated = QStringList(3000, QStringLiteral("waiting for the control plane ...")).join(QLatin1Char('\n'));
    deltaCase("3,000 equal lines, a new line in front", repeated, QStringLiteral("restarted\n") + repeated, 15);
}

void benchStreamTick() {
    std::printf("\n(b) one streaming tick into a view holding 400,000 characters, offscreen\n");
    ConsoleLogView view;
    view.resize(900, 600);
    view.show();
    QApplication::processEvents();
    ConsoleRenderBuffer buffer;
    view.showBuffer(buffer);
    int next = 0;
    const QString filler = window(0, 400000, &next);
    for (qsizetype at = 0; at < filler.size(); at += 50000) {
        view.applyChange(buffer, buffer.appendSegments(formatConsoleLog(filler.mid(at, 50000))));
    }
    view.scrollToEnd();
    QApplication::processEvents();
    std::printf("view holds %lld characters in %lld lines\n", static_cast<long long>(buffer.totalChars()),
                static_cast<long long>(buffer.lineCount()));

    // The words of fresh log lines, 200 per tick, as the streamer hands them.
    QList<ConsoleLogSegment> words;
    int line = next;
    auto batch = [&] {
        while (words.size() < 200) {
            words += tokenizeConsoleLog(logLine(line++) + QLatin1Char('\n'));
        }
        QList<ConsoleLogSegment> taken = words.mid(0, 200);
        words.remove(0, 200);
        return taken;
    };
    const Figures tick = measure(300, [&] {
        view.applyChange(buffer, buffer.appendSegments(batch()));
        view.scrollToEnd();
    });
    std::printf("%-52s median %6.3f ms   worst %6.3f ms\n", "append + trim + mirror + jump to the end", tick.median,
                tick.worst);
    const Figures frame = measure(300, [&] {
        view.applyChange(buffer, buffer.appendSegments(batch()));
        view.scrollToEnd();
        view.viewport()->repaint();
    });
    std::printf("%-52s median %6.3f ms   worst %6.3f ms\n", "the same and the repaint of the frame", frame.median,
                frame.worst);
    std::printf("view still holds %lld characters in %lld lines\n", static_cast<long long>(buffer.totalChars()),
                static_cast<long long>(buffer.lineCount()));

    // The streamer itself: a backlog of 5,000 words moves 192 per tick.
    auto clock = std::make_shared<ManualClock>();
    ConsoleStreamer streamer(clock);
    ConsoleLogView streamed;
    streamed.resize(900, 600);
    streamed.show();
    streamer.setView(&streamed);
    QList<ConsoleLogSegment> all;
    for (qsizetype at = 0; at < filler.size(); at += 50000) {
        all += formatConsoleLog(filler.mid(at, 50000));
    }
    streamer.replaceContent(all);
    QApplication::processEvents();
    QList<ConsoleLogSegment> backlog;
    while (backlog.size() < 60000) {
        backlog += tokenizeConsoleLog(logLine(line++) + QLatin1Char('\n'));
    }
    streamer.enqueueWords(backlog.mid(0, 5000));
    const Figures ticks = measure(100, [&] {
        if (streamer.backlog() < 2500) {
            streamer.enqueueWords(backlog.mid(0, 2500));
        }
        clock->advance(std::chrono::milliseconds(54));
        QApplication::processEvents();
        streamed.viewport()->repaint();
    });
    std::printf("%-52s median %6.3f ms   worst %6.3f ms\n", "streamer tick of 192 words with its frame", ticks.median,
                ticks.worst);
}

double processorMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

double residentMiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
        }
    }
    return 0;
}

// The longest gap between turns of a 4 ms heartbeat, less its period.
class StallMeter {
public:
    StallMeter() {
        _timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            const double now = _clock.nsecsElapsed() / 1e6;
            if (_last >= 0) {
                _worst = std::max(_worst, now - _last - 4.0);
            }
            _last = now;
        });
        _clock.start();
        _timer.start(4);
    }
    double worst() const { return std::max(0.0, _worst); }
    // Starts the worst over; a stall already under way still counts.
    void reset() { _worst = 0; }

private:
    QTimer _timer;
    QElapsedTimer _clock;
    double _last = -1;
    double _worst = 0;
};

// The number of the newest "#<n>" line shown, -1 for none.
int newestShown(const ConsoleRenderBuffer &buffer) {
    for (qsizetype i = buffer.lineCount() - 1; i >= 0 && i >= buffer.lineCount() - 4; --i) {
        QString text;
        for (const ConsoleLogSegment &segment : buffer.line(i).segments) {
            text += segment.text;
        }
        const qsizetype at = text.lastIndexOf(QLatin1String(" #"));
        if (at >= 0) {
            return text.mid(at + 2).section(QLatin1Char(' '), 0, 0).toInt();
        }
    }
    return -1;
}

void benchLiveConsole(int seconds, bool meterStalls) {
    std::printf("\n(c) a live console at 2,000 lines a second (a chunk every 50 ms) for %d s, real clock, view shown "
                "offscreen%s\n",
                seconds, meterStalls ? ", with a 4 ms heartbeat that meters stalls" : "");
    ConsoleStreamer streamer(Clock::system());
    ConsoleLogView view;
    view.resize(900, 600);
    view.show();
    streamer.setView(&view);
    QApplication::processEvents();
    const auto line = [](int n) {
        return QStringLiteral("INFO  2026-01-15 12:00:00,123 [MainThread] serena.tools:_log:226 - find_symbol #%1 done\n")
            .arg(n);
    };
    const double rssBefore = residentMiB();
    double rssPeak = rssBefore;
    std::optional<StallMeter> stalls;
    if (meterStalls) {
        stalls.emplace();
    }
    QElapsedTimer wall;
    wall.start();
    int sent = 0;
    double worstLagMs = 0;
    // Each line's due time on the wall clock, to tell how late it shows.
    QTimer feed;
    feed.setTimerType(Qt::PreciseTimer);
    QObject::connect(&feed, &QTimer::timeout, [&] {
        const qint64 due = wall.elapsed() * 2; // lines due by now
        QString chunk;
        while (sent < due) {
            chunk += line(sent++);
        }
        if (!chunk.isEmpty()) {
            streamer.queueText(chunk);
        }
    });
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        rssPeak = std::max(rssPeak, residentMiB());
        const int shown = newestShown(streamer.buffer());
        // The newest line shown was due at shown / 2 ms; anything sent after
        // it and due more than that long ago waits.
        if (shown >= 0 && sent > shown + 1) {
            worstLagMs = std::max(worstLagMs, wall.elapsed() - (shown + 1) / 2.0);
        }
    });
    const double cpuBefore = processorMs();
    feed.start(50);
    sampler.start(100);
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    feed.stop();
    const double cpuMs = processorMs() - cpuBefore;
    const double feedMs = static_cast<double>(wall.elapsed());
    const double stallMs = stalls ? stalls->worst() : 0.0;
    // The newest line reaches the screen.
    QElapsedTimer tail;
    tail.start();
    while (newestShown(streamer.buffer()) != sent - 1 && tail.elapsed() < 10000) {
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    const qint64 lastLineMs = tail.elapsed();
    sampler.stop();
    QEventLoop settle;
    QTimer::singleShot(2000, &settle, &QEventLoop::quit);
    settle.exec();
    std::printf("%-52s %6.2f %% of a core (%.0f ms of processor time in %.0f ms)\n", "processor share while fed",
                cpuMs / feedMs * 100.0, cpuMs, feedMs);
    std::printf("%-52s %6.0f ms\n", "newest line late on screen, worst while fed", worstLagMs);
    std::printf("%-52s %6lld ms\n", "last line on screen after the feed stopped", static_cast<long long>(lastLineMs));
    if (meterStalls) {
        std::printf("%-52s %6.1f ms\n", "longest event-loop stall", stallMs);
    }
    std::printf("%-52s %6lld of %d\n", "lines skipped", static_cast<long long>(streamer.skippedLines()), sent);
    std::printf("%-52s %6.1f / %.1f / %.1f MiB\n", "resident memory before / peak / 2 s after", rssBefore, rssPeak,
                residentMiB());
}

void benchHugeAppend() {
    std::printf("\n(d) a 10 MiB append handed to a shown console at once\n");
    ConsoleStreamer streamer(Clock::system());
    ConsoleLogView view;
    view.resize(900, 600);
    view.show();
    streamer.setView(&view);
    QApplication::processEvents();
    // Made in one allocation, as a log read from its file is: a string grown
    // piece by piece is moved by the allocator, and the first read of pages
    // so moved costs page faults that a read file does not.
    QString text;
    text.reserve(5 * 1024 * 1024 + 4096);
    int n = 0;
    while (text.size() * 2 < 10 * 1024 * 1024) {
        text += logLine(n++) + QLatin1Char('\n');
    }
    StallMeter stalls;
    QEventLoop before;
    QTimer::singleShot(50, &before, &QEventLoop::quit);
    before.exec();
    stalls.reset();
    QElapsedTimer call;
    call.start();
    streamer.queueText(text);
    const double callMs = call.nsecsElapsed() / 1e6;
    QEventLoop after;
    QTimer::singleShot(1500, &after, &QEventLoop::quit);
    after.exec();
    std::printf("%-52s %6.1f ms (the hand-over itself %.1f ms)\n", "longest event-loop stall", stalls.worst(), callMs);
    std::printf("%-52s %6lld of %d\n", "lines skipped", static_cast<long long>(streamer.skippedLines()), n);
}

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    const bool onlyView = argc > 1 && QByteArray(argv[1]) == "view";
    const bool onlyLive = argc > 1 && QByteArray(argv[1]) == "live";
    if (argc > 1 && QByteArray(argv[1]) == "append") {
        benchHugeAppend();
        return 0;
    }
    if (onlyLive) {
        benchLiveConsole(argc > 2 ? std::max(1, QByteArray(argv[2]).toInt()) : 30, false);
        benchLiveConsole(5, true);
        benchHugeAppend();
        return 0;
    }
    if (!onlyView) {
        benchRollingDelta();
    }
    benchStreamTick();
    benchLiveConsole(30, false);
    benchLiveConsole(5, true);
    benchHugeAppend();
    return 0;
}
