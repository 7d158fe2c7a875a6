// Console engine costs that decide whether a live console keeps up:
// (a) the rolling delta over a 300,000-character window after a 2,000
//     character change, beside a word-for-word transcription of its rule
//     (goal: at least 100 times faster and under 1 ms);
// (b) one streaming tick that appends 200 words to a console view already
//     holding 400,000 characters, offscreen (goal: under 4 ms, so a page keeps
//     60 frames per second);
// (c) the real window's Activity console following a project's Serena log
//     through the live tail while 2,000 lines a second are appended to the
//     log file for 30 s, on the real clock: the program's processor share
//     beside the same window at rest and a bare QPlainTextEdit fed every
//     line at the console's frames (goal: at most about 2 % of a core above
//     rest), how late the newest line is on screen (goal: within 1 s), the
//     longest stall of the event loop beside the longest at rest (goal: at
//     most 16 ms), whether every line was shown or counted by a note, and
//     the resident memory before, at the peak, after and after Clear view
//     (goal: bounded, and Clear view gives it back);
// (d) 10 MiB appended to that log at once: the longest stall beside the
//     longest at rest (goal: at most 16 ms) and every line shown or counted.
//
// (c) and (d) run on an X display ($DISPLAY, else an Xvfb of their own;
// offscreen without one), over the fake tunnel-client and Serena.
//
//   console_bench [view | live [seconds] | append]

#include "core/clock.h"
#include "features/activity/activity_page.h"
#include "widgets/app_action_button.h"
#include "services/serena/serena_log_index.h"
#include "utils/console_log_formatter.h"
#include "utils/console_render_buffer.h"
#include "widgets/console_log_view.h"
#include "widgets/console_streamer.h"

#include "../tests/support/paint_count.h"
#include "../tests/support/rolling_delta_reference.h"
#include "bench_window.h"
#include "paint_census.h"

#include <QApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTimer>

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

using namespace vendrel;
using namespace vendrel::bench;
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

double residentMiB() { return double(residentKb()) / 1024.0; }

// For BENCH_TRACE: the heap's bytes in use and free (all arenas), in MiB.
void traceHeap(const char *when) {
    if (qEnvironmentVariableIsSet("BENCH_TRACE")) {
        const struct mallinfo2 info = mallinfo2();
        std::printf("  heap %s: in use %.1f MiB, free %.1f MiB, mmapped %.1f MiB, RSS %.1f MiB\n", when,
                    info.uordblks / 1048576.0, info.fordblks / 1048576.0, info.hblkhd / 1048576.0, residentMiB());
        QFile smaps(QStringLiteral("/proc/self/smaps"));
        smaps.open(QIODevice::ReadOnly);
        std::map<QByteArray, qint64> byName;
        QByteArray name;
        for (const QByteArray &line : smaps.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() >= 5 && fields.at(0).contains('-')) {
                name = fields.size() >= 6 ? fields.at(5) : QByteArray("[anon]");
            } else if (fields.size() >= 2 && fields.at(0) == "Rss:") {
                byName[name] += fields.at(1).toLongLong();
            }
        }
        std::vector<std::pair<qint64, QByteArray>> sorted;
        for (const auto &[mapping, kb] : byName) {
            sorted.emplace_back(kb, mapping);
        }
        std::sort(sorted.rbegin(), sorted.rend());
        for (size_t i = 0; i < std::min<size_t>(8, sorted.size()); ++i) {
            std::printf("    %8lld kB %s\n", static_cast<long long>(sorted[i].first), sorted[i].second.constData());
        }
    }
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


// One numbered line of the flood as Serena logs a tool's output.
QByteArray floodLine(qint64 n) {
    return QStringLiteral("INFO  2026-01-15 12:00:00,123 [SerenaAgentExecutor] serena.tools.tools_base:task:214 - "
                          "find_symbol #%1 done\n")
        .arg(n)
        .toUtf8();
}

// The anchor: a bare QPlainTextEdit of the same size, font and scroll bar
// that takes every line at the given frame rate for the same time
// (appendPlainText, the block count bounded, a jump to the end). Its
// processor share, in per cent of a core.
double anchorShare(double seconds, double framesPerSecond, double linesPerSecond, const QFont &font) {
    QPlainTextEdit edit;
    edit.setReadOnly(true);
    edit.setMaximumBlockCount(int(ConsoleRenderBuffer::maxLines));
    edit.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    edit.setFrameShape(QFrame::NoFrame);
    edit.setFont(font);
    edit.resize(900, 600);
    edit.show();
    qint64 n = 0;
    QElapsedTimer wall;
    const auto frame = [&](qint64 due) {
        QString lines;
        while (n < due) {
            lines += QString::fromUtf8(floodLine(n++)).chopped(1);
            if (n < due) {
                lines += QLatin1Char('\n');
            }
        }
        if (!lines.isEmpty()) {
            edit.appendPlainText(lines);
            edit.verticalScrollBar()->setValue(edit.verticalScrollBar()->maximum());
        }
    };
    // Filled as the console is by then.
    frame(4500);
    QApplication::processEvents();
    const qint64 start = n;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout,
                     [&] { frame(start + qint64(double(wall.elapsed()) * linesPerSecond / 1000.0)); });
    wall.start();
    const double before = processorMs();
    timer.start(int(std::lround(1000.0 / std::max(1.0, framesPerSecond))));
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    return (processorMs() - before) / double(wall.elapsed()) * 100.0;
}

// The numbered lines a console has shown, read after every change from its
// newest lines, and the newest of them.
class ShownLedger : public QObject {
public:
    explicit ShownLedger(ConsoleStreamer *streamer) : _streamer(streamer) {
        QObject::connect(streamer, &ConsoleStreamer::contentChanged, this, [this] { read(); });
    }
    // From here on only lines numbered from `first` are counted.
    void startAt(qint64 first) {
        _first = first;
        _seen.clear();
        _shown = 0;
        _newest = -1;
        _skippedBefore = _streamer->skippedLines();
    }
    qint64 shown() const { return _shown; }
    qint64 newest() const { return _newest; }
    qint64 skipped() const { return _streamer->skippedLines() - _skippedBefore; }

private:
    void read() {
        const ConsoleRenderBuffer &buffer = _streamer->buffer();
        // A tick shows far fewer lines than this.
        for (qsizetype i = std::max<qsizetype>(0, buffer.lineCount() - 64); i < buffer.lineCount(); ++i) {
            QString text;
            for (const ConsoleLogSegment &segment : buffer.line(i).segments) {
                text += segment.text;
            }
            const qsizetype at = text.lastIndexOf(QLatin1String(" #"));
            if (at < 0 || !text.endsWith(QLatin1String(" done"))) {
                continue;  // not a numbered line, or not whole yet
            }
            const qint64 n = text.mid(at + 2).section(QLatin1Char(' '), 0, 0).toLongLong() - _first;
            if (n < 0) {
                continue;
            }
            if (size_t(n) >= _seen.size()) {
                _seen.resize(size_t(n) + 1, false);
            }
            if (!_seen[size_t(n)]) {
                _seen[size_t(n)] = true;
                ++_shown;
            }
            _newest = std::max(_newest, n + _first);
        }
    }

    ConsoleStreamer *_streamer;
    std::vector<bool> _seen;
    qint64 _first = 0;
    qint64 _shown = 0;
    qint64 _newest = -1;
    qint64 _skippedBefore = 0;
};

// The window on its Activity page, its console following the Serena log of
// the one fake project.
struct ConsoleWindow {
    BenchWindow app{1};
    ActivityPage *page = nullptr;
    QString log;
    QFile file;
    qint64 next = 0;

    ConsoleWindow() {
        app.show();
        page = qobject_cast<ActivityPage *>(app.select(ShellSection::activity));
        // The tail follows the log and its first read is on screen.
        pump([this] { return page != nullptr && page->tailPrimed() && page->consoleText().contains(QStringLiteral("Activating")); },
             60000);
        QDirIterator logs(SerenaLogIndex::defaultLogRoot().value_or(QString()), {QStringLiteral("mcp_*.txt")},
                          QDir::Files, QDirIterator::Subdirectories);
        while (logs.hasNext()) {
            log = logs.next();
        }
        file.setFileName(log);
        file.open(QIODevice::WriteOnly | QIODevice::Append);
        // Warmed up: the console has shown lines before (the glyphs of its
        // font are drawn once per process), then settles.
        append(200);
        pump([this] { return page->streamer()->buffer().plainText().contains(QStringLiteral(" #199 done")); }, 30000);
        pump([] { return false; }, 2000);
    }
    bool ready() const { return page != nullptr && file.isOpen(); }
    // Appends the next `count` numbered lines to the log at once.
    void append(qint64 count) {
        QByteArray bytes;
        for (qint64 i = 0; i < count; ++i) {
            bytes += floodLine(next++);
        }
        file.write(bytes);
        file.flush();
    }
};

// The program's processor share (per cent of a core) and the longest stall
// of its event loop while the window stays as it is for `seconds`.
std::pair<double, double> atRest(double seconds) {
    StallMeter stalls;
    const double before = processorMs();
    QElapsedTimer wall;
    wall.start();
    pump([] { return false; }, int(seconds * 1000));
    return {(processorMs() - before) / double(wall.elapsed()) * 100.0, stalls.worst()};
}

void benchLiveConsole(ConsoleWindow &console, int seconds) {
    std::printf("\n(c) the real window's Activity console following a Serena log through the live tail, 2,000 lines "
                "a second appended to the file (a chunk every 50 ms) for %d s, real clock, display %s\n",
                seconds, qgetenv("DISPLAY").isEmpty() ? "offscreen" : qgetenv("DISPLAY").constData());
    std::fflush(stdout);
    ConsoleStreamer &streamer = *console.page->streamer();
    ConsoleLogView &view = *console.page->consoleView();
    const auto [restShare, restStall] = atRest(std::min(10, seconds));
    // The paints of its text: the frames it draws.
    test::PaintCount frames(view.viewport());
    ShownLedger ledger(&streamer);
    const qint64 first = console.next;
    ledger.startAt(first);
    const double rssBefore = residentMiB();
    traceHeap("before");
    double rssPeak = rssBefore;
    StallMeter stalls;
    QElapsedTimer wall;
    wall.start();
    std::atomic<qint64> sent{0};
    double worstLagMs = 0;
    // The log's writer: a thread of its own (Serena writes from a process of
    // its own), a chunk every 50 ms with the lines due by then; the
    // processor time it takes is not the program's.
    std::atomic<bool> feeding{true};
    std::atomic<double> feederMs{0};
    std::thread feeder([&] {
        const auto threadMs = [] {
            timespec now{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
        };
        const double startMs = threadMs();
        while (feeding) {
            const qint64 due = wall.elapsed() * 2;  // lines due by now
            if (due > sent) {
                console.append(due - sent);
                sent = due;
            }
            feederMs = threadMs() - startMs;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        rssPeak = std::max(rssPeak, residentMiB());
        const qint64 shown = ledger.newest() - first;
        // The newest line shown was due at shown / 2 ms; anything sent after
        // it and due more than that long ago waits.
        if (shown >= 0 && sent > shown + 1) {
            worstLagMs = std::max(worstLagMs, wall.elapsed() - (shown + 1) / 2.0);
        }
    });
    std::optional<PaintCensus> census;
    if (qEnvironmentVariableIsSet("BENCH_TRACE")) {
        census.emplace();
    }
    const double cpuBefore = processorMs();
    const int framesBefore = frames.count;
    stalls.reset();
    sampler.start(100);
    pump([] { return false; }, seconds * 1000);
    feeding = false;
    feeder.join();
    if (census) {
        census->print(12);
        census.reset();
    }
    const double cpuMs = processorMs() - cpuBefore - feederMs;
    const double feedMs = static_cast<double>(wall.elapsed());
    const double framesPerSecond = (frames.count - framesBefore) * 1000.0 / feedMs;
    const double stallMs = stalls.worst();
    const double busyMs = stalls.worstBusy();
    // The newest line reaches the screen.
    QElapsedTimer tail;
    tail.start();
    pump([&] { return ledger.newest() == first + sent - 1; }, 10000, 5);
    const qint64 lastLineMs = tail.elapsed();
    sampler.stop();
    const qint64 shownLines = ledger.shown();
    const qint64 countedLines = ledger.skipped();
    pump([] { return false; }, 2000);
    const double rssAfter = residentMiB();
    traceHeap("after");
    // Clear view, as the user clicks it: what the console held goes back.
    const qsizetype heldChars = streamer.buffer().totalChars();
    console.page->clearViewButton()->click();
    if (qEnvironmentVariableIsSet("BENCH_TRACE")) {
        std::printf("  Clear view: %lld characters before, %lld after\n", static_cast<long long>(heldChars),
                    static_cast<long long>(streamer.buffer().totalChars()));
    }
    pump([] { return false; }, 1000);
    const double rssCleared = residentMiB();
    traceHeap("cleared");
    if (qEnvironmentVariableIsSet("BENCH_TRACE")) {
        malloc_trim(0);
        traceHeap("cleared and trimmed by the bench");
    }

    const double share = cpuMs / feedMs * 100.0;
    std::printf("%-58s %6.2f %% of a core (%.0f ms of processor time in %.0f ms)\n", "program's processor share while fed",
                share, cpuMs, feedMs);
    std::printf("%-58s %6.2f %% of a core\n", "anchor: the same window at rest, same run", restShare);
    std::printf("%-58s %6.2f %% of a core  goal <= 2 %%: %s\n", "  the console's share (fed less at rest)",
                share - restShare, verdict(share - restShare <= 2.0));
    std::printf("%-58s %6.1f a second\n", "frames drawn while fed", framesPerSecond);
    const double anchor = anchorShare(std::min(10.0, feedMs / 1000.0), framesPerSecond, 2000.0, view.font());
    std::printf("%-58s %6.2f %% of a core (the console's share %.2f times that)\n",
                "anchor: bare QPlainTextEdit fed every line, same frames", anchor,
                anchor > 0 ? (share - restShare) / anchor : 0.0);
    std::printf("%-58s %6.0f ms  goal <= 1000 ms: %s\n", "newest line late on screen, worst while fed", worstLagMs,
                verdict(worstLagMs <= 1000));
    std::printf("%-58s %6lld ms  goal <= 1000 ms: %s\n", "last line on screen after the feed stopped",
                static_cast<long long>(lastLineMs), verdict(lastLineMs <= 1000));
    std::printf("%-58s %6.1f ms (at rest %.1f ms)  goal <= 16 ms: %s\n", "longest event-loop stall while fed", stallMs,
                restStall, verdict(stallMs <= 16));
    std::printf("%-58s %6.1f ms  goal <= 16 ms: %s\n", "  of it the loop's own work (thread processor time)", busyMs,
                verdict(busyMs <= 16));
    const bool whole = shownLines + countedLines == sent.load();
    std::printf("%-58s %lld shown + %lld counted by notes of %lld: %s\n", "lines", static_cast<long long>(shownLines),
                static_cast<long long>(countedLines), static_cast<long long>(sent.load()),
                whole ? "none lost" : "LINES LOST OR COUNTED TWICE");
    std::printf("%-58s %6.1f / %.1f / %.1f / %.1f MiB  goal: bounded (peak <= before + 16 MiB): %s, Clear view gives "
                "it back (cleared <= before + 2 MiB): %s\n",
                "resident memory before / peak / 2 s after / cleared", rssBefore, rssPeak, rssAfter, rssCleared,
                verdict(rssPeak <= rssBefore + 16), verdict(rssCleared <= rssBefore + 2));
}

void benchHugeAppend(ConsoleWindow &console, int rounds) {
    std::printf("\n(d) 10 MiB appended at once to the Serena log that the real window's Activity console follows, "
                "%d rounds 3 s apart\n",
                rounds);
    std::fflush(stdout);
    ConsoleStreamer &streamer = *console.page->streamer();
    ShownLedger ledger(&streamer);
    for (int round = 0; round < rounds; ++round) {
        const auto [restShare, restStall] = atRest(3);
        (void)restShare;
        const qint64 first = console.next;
        ledger.startAt(first);
        qint64 lines = 0;
        QByteArray bytes;
        bytes.reserve(10 * 1024 * 1024 + 256);
        while (bytes.size() < 10 * 1024 * 1024) {
            bytes += floodLine(console.next++);
            ++lines;
        }
        StallMeter stalls;
        pump([] { return false; }, 50);
        stalls.reset();
        QElapsedTimer shown;
        shown.start();
        // Written by a thread of its own, as Serena writes from a process of
        // its own: the write is not the event loop's.
        std::atomic<bool> written{false};
        std::thread writer([&] {
            console.file.write(bytes);
            console.file.flush();
            written = true;
        });
        pump([&] { return written && ledger.newest() == first + lines - 1; }, 30000, 5);
        writer.join();
        const qint64 shownMs = shown.elapsed();
        // What follows the append (the next refreshes read the grown log).
        pump([] { return false; }, 4000);
        std::printf("round %d\n", round + 1);
        std::printf("%-58s %6.1f ms (at rest %.1f ms)  goal <= 16 ms: %s\n", "  longest event-loop stall", stalls.worst(),
                    restStall, verdict(stalls.worst() <= 16));
        std::printf("%-58s %6.1f ms  goal <= 16 ms: %s\n", "    of it the loop's own work (thread processor time)",
                    stalls.worstBusy(), verdict(stalls.worstBusy() <= 16));
        std::printf("%-58s %6lld ms (the tail polls every 250 ms)\n", "  newest line on screen after the append",
                    static_cast<long long>(shownMs));
        const bool whole = ledger.shown() + ledger.skipped() == lines;
        std::printf("%-58s %lld shown + %lld counted by notes of %lld: %s\n", "  lines",
                    static_cast<long long>(ledger.shown()), static_cast<long long>(ledger.skipped()),
                    static_cast<long long>(lines), whole ? "none lost" : "LINES LOST OR COUNTED TWICE");
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char **argv) {
    QProcess display;
    const bool onlyView = argc > 1 && QByteArray(argv[1]) == "view";
    const bool onlyLive = argc > 1 && QByteArray(argv[1]) == "live";
    const bool onlyAppend = argc > 1 && QByteArray(argv[1]) == "append";
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        // A display for the window, made before the application needs it.
        QCoreApplication starter(argc, argv);
        qputenv("QT_QPA_PLATFORM", ensureDisplay(display) ? "xcb" : "offscreen");
    }
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (!onlyLive && !onlyAppend) {
        if (!onlyView) {
            benchRollingDelta();
        }
        benchStreamTick();
    }
    if (!onlyView) {
        ConsoleWindow console;
        if (!console.ready()) {
            std::fprintf(stderr, "console_bench: the window's console did not follow a Serena log\n");
            endDisplay(display);
            return 1;
        }
        if (!onlyAppend) {
            benchLiveConsole(console, onlyLive && argc > 2 ? std::max(1, QByteArray(argv[2]).toInt()) : 30);
        }
        if (!onlyLive) {
            benchHugeAppend(console, 3);
        }
    }
    endDisplay(display);
    return 0;
}
