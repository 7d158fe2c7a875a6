#pragma once

#include "core/clock.h"
#include "utils/console_render_buffer.h"
#include "utils/console_stream_pacing.h"
#include "utils/smooth_console_buffer.h"

#include <QObject>
#include <QPointer>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace vendrel {

class ConsoleLogView;

// Streams new console text into a console view word by word at a pace that
// follows the backlog, keeps the view at its end while the reader follows
// it, and drops what queues up while the view is not on screen. Each console
// page owns one; the page decides where text comes from and hands it in.
//
// Words wait in a queue; a one-shot tick takes a batch (pacingForBacklog)
// into the render buffer on a fixed schedule of due times, restarting the
// schedule instead of bursting when ticks fall far behind. Text without
// trailing white space is held back for 40 ms so that a word is never shown
// in halves. All timing runs on the injected clock.
//
// The queue keeps up with any rate and stays bounded: a tick also takes
// every word that has waited showWithinMs, and when that is more than
// maxWordsPerTick, or the queue holds more than maxQueuedWords, the streamer
// skips ahead to the newest lines and shows how many it left out ("… 1,234
// lines skipped") where they would have been.
//
// Lines that the producer itself left out before a text (a growth too long
// to hand over whole) are said in the same notes, in their place.
//
// It costs little under a flood: text waits as it came and is cut into
// words and styled only when a tick shows it, whole lines at a time (text
// skipped before then never is), a huge text is handed over without a copy
// and its skipped lines are counted a slice at a turn of the event loop, a
// flood ticks at floodTickMs, and an idle streamer has no timer running
// (text that ends in white space starts no smoothing wait).
class ConsoleStreamer : public QObject {
    Q_OBJECT

public:
    static constexpr int smoothingMs = 40;
    static constexpr double followTailDistancePx = 56.0;
    // A tick takes enough words to show the oldest one waiting within this
    // long of its arrival.
    static constexpr int showWithinMs = 800;
    // The most words one tick shows; past it the streamer skips ahead, at
    // most once in skipAfterMs, so that a flood reads as runs of lines
    // between a few notes rather than a note every few lines.
    static constexpr qsizetype maxWordsPerTick = 128;
    static constexpr int skipAfterMs = 500;
    // While a flood is being skipped (a skip within the last floodHoldMs),
    // ticks come at least this far apart: nobody reads a flood line by
    // line, and each frame of a console costs the same however much it
    // shows.
    static constexpr int floodTickMs = 100;
    static constexpr int floodHoldMs = 1000;
    // The most words that wait; past it the oldest lines are skipped at once.
    static constexpr qsizetype maxQueuedWords = 16384;
    // About the newest words kept when skipping ahead (whole lines).
    static constexpr qsizetype keptWordsOnSkip = 256;
    // Text longer than this at once keeps only its last keptCharsOnSkip
    // characters (from a line break) before it is cut into words.
    static constexpr qsizetype maxQueuedChars = 131072;
    static constexpr qsizetype keptCharsOnSkip = 4096;
    static constexpr int backlogShownMs = 500;
    // What the view held goes back to the system this long after a clear
    // (it lets go of it as it is drawn empty).
    static constexpr int releaseAfterClearMs = 250;
    // The lines of a text skipped whole are counted this many characters at
    // a turn of the event loop, so that a huge append never stalls it.
    static constexpr qsizetype countSliceChars = 1 << 20;

    explicit ConsoleStreamer(std::shared_ptr<Clock> clock, QObject *parent = nullptr);
    ~ConsoleStreamer() override;

    // The view that mirrors the render buffer and whose scrolling decides
    // whether to follow the end; none detaches.
    void setView(ConsoleLogView *view);
    // Read at every tick: while it gives false (window hidden, page not
    // shown) the queued words are dropped. Open when not set.
    void setLiveGate(std::function<bool()> gate);

    // New console text: held back until white space, then queued (its words
    // estimated until a tick cuts them). skippedBefore: lines the producer
    // left out right before this text; they are noted with the streamer's
    // own skips, and what waits before them goes with them (far behind the
    // newest, it would be skipped anyway).
    void queueText(const QString &text, qint64 skippedBefore = 0);
    // Queues stream words as they are.
    void enqueueWords(const QList<ConsoleLogSegment> &words);
    // Shows the segments at once in place of everything (no streaming).
    void replaceContent(const QList<ConsoleLogSegment> &segments);
    // Stops streaming: timers cancelled, held-back text and queued words
    // dropped. What is shown stays.
    void stop();
    // Stops streaming, empties the view and follows the end again.
    void clear();

    // Follows the end again (a "follow live" button), jumping there now.
    void followEnd();

    bool isStreaming() const { return !_queue.empty() || !_uncut.empty(); }
    bool isCatchingUp() const { return isStreaming() && pacingForBacklog(backlog()).catchingUp; }
    // The words waiting (those of text not yet cut into words estimated).
    qsizetype backlog() const { return qsizetype(_queue.size()) + _uncutWords; }
    // The backlog as the views show it: while the stream goes on, its count
    // moves on at most every backlogShownMs (a number that changes at every
    // tick is not read, and each change is drawn again); at once when the
    // streaming state changes.
    qsizetype backlogShown() const { return _backlogShown; }
    // Lines skipped since the streamer was made or last cleared.
    qint64 skippedLines() const { return _skippedTotal; }
    bool followTail() const { return _followTail; }
    const ConsoleRenderBuffer &buffer() const { return _buffer; }
    // Milliseconds since the streamer was made, on its clock.
    qint64 elapsedMs() const;

Q_SIGNALS:
    // isStreaming() or isCatchingUp() changed.
    void streamingStateChanged();
    // followTail() changed.
    void followTailChanged(bool followTail);
    // The render buffer changed (words shown, cleared or replaced).
    void contentChanged();

private:
    void ensureStreaming();
    void streamTick();
    void afterTickFrame();
    void smoothingFired();
    void scheduleScrollToTail();
    void handleUserScroll(double distanceFromEndPx);
    void dropQueue();
    // After a burst, once the queue is empty: its memory goes back.
    void releaseAfterBurst();
    // Cuts ready text into words and queues them, skipping all but the
    // newest lines of a text too long to show (and with them the given
    // lines of text held back before it).
    void enqueueText(const QString &text, qint64 alsoSkippedLines = 0);
    // Drops the oldest queued words, up to the line break nearest before the
    // newest `keep` words, counting the lines for the next note.
    void skipAhead(qsizetype keep);
    // Drops everything that waits, counting its lines and `also` more for
    // the next note.
    void skipAllQueued(qint64 also);
    // Cuts waiting text into words, whole lines at a time, until `wanted`
    // words are cut (or no text waits).
    void cutWords(qsizetype wanted);
    // Counts lines skipped from the queue for the next note.
    void noteSkipped(qint64 lines);
    // Counts one slice of the skipped text (all of it for all); the count
    // goes to the note once a text is counted through.
    void countSkippedLines(bool all = false);
    ConsoleLogSegment skipNote(qint64 lines) const;
    void applyToView(const ConsoleRenderChange &change);
    void notifyStreamingState();
    void refreshBacklogShown(bool now);
    // Runs the callback after ms on the clock (on the next turn of the event
    // loop for zero), unless the generation moved on meanwhile.
    void arm(quint64 &generation, int ms, void (ConsoleStreamer::*callback)());

    std::shared_ptr<Clock> _clock;
    qint64 _startMs = 0;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    struct QueuedWord {
        ConsoleLogSegment segment;
        qint64 queuedMs = 0;
    };
    std::deque<QueuedWord> _queue;
    // Text behind the queued words, not yet cut into words from `at` on.
    struct UncutText {
        QString text;
        qsizetype at = 0;
        qint64 queuedMs = 0;
        qsizetype words = 0;  // estimated, from `at` on
    };
    std::deque<UncutText> _uncut;
    qsizetype _uncutWords = 0;
    // Skipped text whose lines are still being counted, a slice at a turn;
    // the note waits for the count.
    struct LineCount {
        QString text;
        qsizetype at = 0;
        qsizetype end = 0;
        qint64 lines = 0;
    };
    std::deque<LineCount> _counting;
    bool _countSlicePending = false;
    // Lines skipped from the front of the queue and not yet noted.
    qint64 _unnotedSkippedLines = 0;
    // The most words queued (or skipped at once) since the queue was last
    // empty: a burst hands its memory back when the queue empties.
    qsizetype _burstPeak = 0;
    std::optional<qint64> _lastSkipMs;
    qint64 _skippedTotal = 0;
    ConsoleRenderBuffer _buffer;
    SmoothConsoleBuffer _smoothing;
    std::function<bool()> _liveGate;
    QPointer<ConsoleLogView> _view;
    QMetaObject::Connection _scrollConnection;

    bool _smoothingPending = false;
    quint64 _smoothingGeneration = 0;
    bool _tickPending = false;
    quint64 _tickGeneration = 0;
    std::optional<qint64> _dueMs;
    bool _followTail = true;

    bool _reportedStreaming = false;
    bool _reportedCatchingUp = false;
    qsizetype _backlogShown = 0;
    std::optional<qint64> _backlogShownAt;
};

} // namespace vendrel
