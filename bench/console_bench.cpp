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
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTimer>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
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
// Also the most processor time the event loop's thread used between two
// turns: the stall its own work makes, without the waits for a processor
// that a loaded machine adds.
class StallMeter {
public:
    StallMeter() {
        _timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            const double now = _clock.nsecsElapsed() / 1e6;
            const double busy = threadProcessorMs();
            if (_last >= 0) {
                _worst = std::max(_worst, now - _last - 4.0);
                _worstBusy = std::max(_worstBusy, busy - _lastBusy);
            }
            _last = now;
            _lastBusy = busy;
        });
        _clock.start();
        _timer.start(4);
    }
    double worst() const { return std::max(0.0, _worst); }
    double worstBusy() const { return _worstBusy; }
    // Starts the worst over; a stall already under way still counts.
    void reset() {
        _worst = 0;
        _worstBusy = 0;
    }

private:
    static double threadProcessorMs() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
    }

    QTimer _timer;
    QElapsedTimer _clock;
    double _last = -1;
    double _lastBusy = 0;
    double _worst = 0;
    double _worstBusy = 0;
};

const char *verdict(bool met) { return met ? "met" : "MISSED"; }

// A console view shown offscreen with its streamer, that has shown text
// before: the glyphs of its font are drawn once per process, at its first
// text, and are no cost of what comes later.
struct ShownConsole {
    ConsoleStreamer streamer{Clock::system()};
    ConsoleLogView view;

    ShownConsole() {
        view.resize(900, 600);
        view.show();
        streamer.setView(&view);
        QString lines;
        for (int i = 0; i < 200; ++i) {
            lines += logLine(i) + QLatin1Char('\n');
        }
        streamer.replaceContent(formatConsoleLog(lines));
        QApplication::processEvents();
        streamer.clear();
        QApplication::processEvents();
    }
};

// Counts the paint events of a widget: the frames a view draws.
class FrameCounter : public QObject {
public:
    explicit FrameCounter(QWidget *widget) { widget->installEventFilter(this); }
    int frames = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint) {
            ++frames;
        }
        return false;
    }
};

// The anchor: a bare QPlainTextEdit of the same size, font and scroll bar
// that takes the same lines per frame at the same frame rate for the same
// time (appendPlainText, the block count bounded, a jump to the end). Its
// processor share, in per cent of a core.
double anchorShare(double seconds, double framesPerSecond, int linesPerFrame, const QFont &font) {
    QPlainTextEdit edit;
    edit.setReadOnly(true);
    edit.setMaximumBlockCount(int(ConsoleRenderBuffer::maxLines));
    edit.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    edit.setFrameShape(QFrame::NoFrame);
    edit.setFont(font);
    edit.resize(900, 600);
    edit.show();
    int n = 0;
    const auto frame = [&] {
        QString lines;
        for (int i = 0; i < linesPerFrame; ++i) {
            lines += QStringLiteral("INFO  2026-01-15 12:00:00,123 [MainThread] serena.tools:_log:226 - find_symbol #%1 done")
                         .arg(n++);
            if (i + 1 < linesPerFrame) {
                lines += QLatin1Char('\n');
            }
        }
        edit.appendPlainText(lines);
        edit.verticalScrollBar()->setValue(edit.verticalScrollBar()->maximum());
    };
    // Filled as the console is by then.
    while (n < 4500) {
        frame();
    }
    QApplication::processEvents();
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, frame);
    QElapsedTimer wall;
    wall.start();
    const double before = processorMs();
    timer.start(int(std::lround(1000.0 / std::max(1.0, framesPerSecond))));
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    return (processorMs() - before) / double(wall.elapsed()) * 100.0;
}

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
    ShownConsole console;
    ConsoleStreamer &streamer = console.streamer;
    ConsoleLogView &view = console.view;
    FrameCounter frames(view.viewport());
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
    const int framesBefore = frames.frames;
    feed.start(50);
    sampler.start(100);
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    feed.stop();
    const double cpuMs = processorMs() - cpuBefore;
    const double feedMs = static_cast<double>(wall.elapsed());
    const double framesPerSecond = (frames.frames - framesBefore) * 1000.0 / feedMs;
    const qint64 skippedWhileFed = streamer.skippedLines();
    const double stallMs = stalls ? stalls->worst() : 0.0;
    const double busyMs = stalls ? stalls->worstBusy() : 0.0;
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
    const double rssAfter = residentMiB();
    // What the console holds is its bounded text; cleared, it gives that
    // back too.
    streamer.clear();
    QEventLoop cleared;
    QTimer::singleShot(500, &cleared, &QEventLoop::quit);
    cleared.exec();
    const double rssCleared = residentMiB();

    const double share = cpuMs / feedMs * 100.0;
    const double shownLinesPerFrame =
        framesPerSecond > 0 ? (sent - skippedWhileFed) / (feedMs / 1000.0) / framesPerSecond : 0.0;
    std::printf("%-52s %6.2f %% of a core (%.0f ms of processor time in %.0f ms)  goal <= 2 %%: %s\n",
                "processor share while fed", share, cpuMs, feedMs, verdict(share <= 2.0));
    std::printf("%-52s %6.1f a second, %.1f lines each\n", "frames drawn while fed", framesPerSecond,
                shownLinesPerFrame);
    if (!meterStalls) {
        const double anchor =
            anchorShare(std::min(10.0, feedMs / 1000.0), framesPerSecond, std::max(1, int(std::lround(shownLinesPerFrame))),
                        view.font());
        std::printf("%-52s %6.2f %% of a core (the console %.2f times that)\n",
                    "anchor: bare QPlainTextEdit, same lines and frames", anchor, anchor > 0 ? share / anchor : 0.0);
    }
    std::printf("%-52s %6.0f ms  goal <= 1000 ms: %s\n", "newest line late on screen, worst while fed", worstLagMs,
                verdict(worstLagMs <= 1000));
    std::printf("%-52s %6lld ms  goal <= 1000 ms: %s\n", "last line on screen after the feed stopped",
                static_cast<long long>(lastLineMs), verdict(lastLineMs <= 1000));
    if (meterStalls) {
        std::printf("%-52s %6.1f ms  goal <= 16 ms: %s\n", "longest event-loop stall", stallMs, verdict(stallMs <= 16));
        std::printf("%-52s %6.1f ms  goal <= 16 ms: %s\n", "  of it the loop's own work (thread processor time)", busyMs,
                    verdict(busyMs <= 16));
    }
    std::printf("%-52s %6lld of %d\n", "lines skipped", static_cast<long long>(skippedWhileFed), sent);
    std::printf("%-52s %6.1f / %.1f / %.1f / %.1f MiB  goal: bounded (peak <= before + 16 MiB): %s, returns "
                "(cleared <= before + 2 MiB): %s\n",
                "resident memory before / peak / 2 s after / cleared", rssBefore, rssPeak, rssAfter, rssCleared,
                verdict(rssPeak <= rssBefore + 16), verdict(rssCleared <= rssBefore + 2));
}

void benchHugeAppend() {
    std::printf("\n(d) a 10 MiB append handed to a shown console at once\n");
    ShownConsole console;
    ConsoleStreamer &streamer = console.streamer;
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
    std::printf("%-52s %6.1f ms (the hand-over itself %.1f ms)  goal <= 16 ms: %s\n", "longest event-loop stall",
                stalls.worst(), callMs, verdict(stalls.worst() <= 16));
    std::printf("%-52s %6.1f ms  goal <= 16 ms: %s\n", "  of it the loop's own work (thread processor time)",
                stalls.worstBusy(), verdict(stalls.worstBusy() <= 16));
    // Every line is either on screen or counted by the note.
    qint64 shown = 0;
    for (qsizetype i = 0; i < streamer.buffer().lineCount(); ++i) {
        QString text;
        for (const ConsoleLogSegment &segment : streamer.buffer().line(i).segments) {
            text += segment.text;
        }
        shown += text.contains(QLatin1Char('#')) || text.startsWith(QLatin1Char('{')) || text.startsWith(QLatin1String("DEBUG")) ||
                         text.startsWith(QLatin1Char('['))
                     ? 1
                     : 0;
    }
    std::printf("%-52s %6lld of %d, %lld shown: %s\n", "lines skipped", static_cast<long long>(streamer.skippedLines()), n,
                static_cast<long long>(shown),
                streamer.skippedLines() + shown == n ? "none lost" : "LINES LOST OR COUNTED TWICE");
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
