#include "widgets/console_streamer.h"

#include "core/background_task.h"
#include "platform/memory_release.h"
#include "ui_foundation/localized_text.h"
#include "widgets/console_log_view.h"

#include <QLocale>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace vendrel {

namespace {

constexpr qsizetype kMaxWordChars = 28;

// The stream words of a run of visible characters as tokenizeConsoleLog
// cuts it: a long one in pieces of 28. Styling may split a run once more
// where its tone changes.
constexpr qsizetype runWords(qsizetype run) { return (run + kMaxWordChars - 1) / kMaxWordChars; }

// The stream words of a text as tokenizeConsoleLog cuts them, without
// cutting.
qsizetype estimatedWords(QStringView text) {
    qsizetype words = 0;
    qsizetype run = 0;
    for (const QChar c : text) {
        if (isConsoleWhiteSpace(c)) {
            words += runWords(run);
            run = 0;
        } else {
            ++run;
        }
    }
    return words + runWords(run);
}

// Where the whole lines at the end of a text begin that hold at least
// `words` of its words; the start when the text holds fewer. A last line
// that alone holds far more is cut at a word: *midLine is then set.
qsizetype keptLinesStart(QStringView text, qsizetype words, bool *midLine) {
    *midLine = false;
    qsizetype counted = 0;
    qsizetype lineEnd = text.size();
    while (lineEnd > 0) {
        const qsizetype feed = text.lastIndexOf(QLatin1Char('\n'), lineEnd - 1);
        const qsizetype lineStart = feed + 1;
        const qsizetype lineWords = estimatedWords(text.mid(lineStart, lineEnd - lineStart));
        if (counted + lineWords >= words) {
            if (counted > 0 || lineWords <= 2 * words) {
                return lineStart;
            }
            // One line of far more words than are kept: its last `words`
            // words, from the start of a run of visible characters.
            qsizetype at = lineEnd;
            while (at > lineStart && counted < words) {
                qsizetype runEnd = at;
                while (runEnd > lineStart && isConsoleWhiteSpace(text[runEnd - 1])) {
                    --runEnd;
                }
                qsizetype runStart = runEnd;
                while (runStart > lineStart && !isConsoleWhiteSpace(text[runStart - 1])) {
                    --runStart;
                }
                at = runStart;
                counted += runWords(runEnd - runStart);
            }
            *midLine = at > lineStart;
            return at;
        }
        counted += lineWords;
        lineEnd = feed;
        if (feed < 0) {
            break;
        }
    }
    return 0;
}

} // namespace

ConsoleStreamer::ConsoleStreamer(std::shared_ptr<Clock> clock, QObject *parent)
    : QObject(parent), _clock(clock ? std::move(clock) : Clock::system()), _startMs(_clock->monotonicMs()) {}

ConsoleStreamer::~ConsoleStreamer() {
    *_alive = false;
    stop();
    if (_view) {
        _view->detachBuffer();
    }
}

qint64 ConsoleStreamer::elapsedMs() const { return _clock->monotonicMs() - _startMs; }

void ConsoleStreamer::setView(ConsoleLogView *view) {
    if (_view == view) {
        return;
    }
    if (_view) {
        disconnect(_scrollConnection);
        _view->detachBuffer();
    }
    _view = view;
    if (_view) {
        _scrollConnection = connect(_view, &ConsoleLogView::userScrolled, this, &ConsoleStreamer::handleUserScroll);
        _view->showBuffer(_buffer);
        scheduleScrollToTail();
    }
}

void ConsoleStreamer::setLiveGate(std::function<bool()> gate) { _liveGate = std::move(gate); }

void ConsoleStreamer::arm(quint64 &generation, int ms, void (ConsoleStreamer::*callback)()) {
    const quint64 armed = ++generation;
    quint64 *slot = &generation;
    if (ms <= 0) {
        QTimer::singleShot(0, this, [this, slot, armed, callback] {
            if (*slot == armed) {
                (this->*callback)();
            }
        });
        return;
    }
    std::weak_ptr<bool> alive = _alive;
    std::shared_ptr<Clock> clock = _clock;
    fireAndForgetCall(
        [this, alive, clock, slot, armed, callback, ms]() -> QCoro::Task<void> {
            co_await clock->sleep(std::chrono::milliseconds(ms));
            const std::shared_ptr<bool> living = alive.lock();
            if (!living || !*living || *slot != armed) {
                co_return;
            }
            (this->*callback)();
        },
        QStringLiteral("console streaming timer"));
}

void ConsoleStreamer::queueText(const QString &text, qint64 skippedBefore) {
    ++_smoothingGeneration;
    _smoothingPending = false;
    if (skippedBefore > 0) {
        // Held back is the start of the first line left out: it goes with
        // that line, which the producer counted.
        _smoothing.clear();
        skipAllQueued(skippedBefore);
    }
    // A huge text is never copied behind what is held back: when most of it
    // is skipped, the held-back start of its first line goes with the
    // skipped lines; else the two are joined as usual.
    const QString held = text.size() > maxQueuedChars ? _smoothing.flush() : QString();
    QString ready = _smoothing.add(text);
    if (held.isEmpty() || ready.size() > maxQueuedChars) {
        if (!ready.isEmpty()) {
            enqueueText(ready, countConsoleLineFeeds(held));
        }
    } else if (ready.isEmpty()) {
        _smoothing.clear();
        ready = _smoothing.add(held + text);
        if (!ready.isEmpty()) {
            enqueueText(ready);
        }
    } else {
        enqueueText(held + ready);
    }
    // Text that ends in white space holds nothing back: no pause to wait for.
    if (!_smoothing.pending().isEmpty()) {
        _smoothingPending = true;
        arm(_smoothingGeneration, smoothingMs, &ConsoleStreamer::smoothingFired);
    }
    ensureStreaming();
}

void ConsoleStreamer::smoothingFired() {
    _smoothingPending = false;
    const QString flushed = _smoothing.flush();
    if (!flushed.isEmpty()) {
        enqueueText(flushed);
    }
    ensureStreaming();
}

void ConsoleStreamer::enqueueWords(const QList<ConsoleLogSegment> &words) {
    if (words.isEmpty()) {
        return;
    }
    cutWords(std::numeric_limits<qsizetype>::max());
    const qint64 now = elapsedMs();
    for (const ConsoleLogSegment &word : words) {
        _queue.push_back(QueuedWord{word, now});
    }
    _burstPeak = std::max(_burstPeak, backlog());
    if (backlog() > maxQueuedWords) {
        skipAhead(keptWordsOnSkip);
    }
    notifyStreamingState();
}

void ConsoleStreamer::enqueueText(const QString &text, qint64 alsoSkippedLines) {
    if (text.size() <= maxQueuedChars) {
        // It waits as it came, cut into words only when a tick shows it.
        const qsizetype words = estimatedWords(text);
        _uncut.push_back(UncutText{text, 0, elapsedMs(), words});
        _uncutWords += words;
        _burstPeak = std::max(_burstPeak, backlog());
        if (backlog() > maxQueuedWords) {
            skipAhead(keptWordsOnSkip);
        }
        notifyStreamingState();
        return;
    }
    // Far more than can be shown: everything queued and all but the newest
    // lines of this text are skipped, without cutting them into words.
    qsizetype cut = text.lastIndexOf(QLatin1Char('\n'), text.size() - keptCharsOnSkip);
    if (cut <= 0) {
        cut = text.size() - keptCharsOnSkip;
    }
    skipAllQueued(alsoSkippedLines);
    // The skipped part is counted in slices, starting on the next turn; the
    // line that the cut ends (or cuts short) is skipped too.
    _counting.push_back(LineCount{text, 0, cut, 1});
    if (!_countSlicePending) {
        _countSlicePending = true;
        QTimer::singleShot(0, this, [this] {
            _countSlicePending = false;
            countSkippedLines();
        });
    }
    // Only the kept lines stay: the text itself goes once counted.
    QString kept = text.mid(cut);
    const qsizetype words = estimatedWords(kept);
    _uncut.push_back(UncutText{std::move(kept), 0, elapsedMs(), words});
    _uncutWords += words;
    notifyStreamingState();
}

void ConsoleStreamer::skipAllQueued(qint64 also) {
    qint64 lines = also;
    for (const QueuedWord &word : _queue) {
        lines += countConsoleLineFeeds(word.segment.text);
    }
    for (const UncutText &waiting : _uncut) {
        lines += countConsoleLineFeeds(QStringView(waiting.text).mid(waiting.at));
    }
    std::deque<QueuedWord>().swap(_queue);
    std::deque<UncutText>().swap(_uncut);
    _uncutWords = 0;
    _burstPeak = std::max(_burstPeak, maxQueuedWords + 1);
    if (lines > 0) {
        noteSkipped(lines);
    }
}

void ConsoleStreamer::noteSkipped(qint64 lines) {
    _unnotedSkippedLines += lines;
    _skippedTotal += lines;
}

void ConsoleStreamer::countSkippedLines(bool all) {
    qsizetype budget = countSliceChars;
    while (!_counting.empty() && (all || budget > 0)) {
        LineCount &count = _counting.front();
        const qsizetype slice = all ? count.end - count.at : std::min(budget, count.end - count.at);
        count.lines += countConsoleLineFeeds(QStringView(count.text).mid(count.at, slice));
        count.at += slice;
        budget -= slice;
        if (count.at < count.end) {
            break;
        }
        noteSkipped(count.lines);
        _counting.pop_front();
    }
    if (!_counting.empty() && !_countSlicePending) {
        _countSlicePending = true;
        QTimer::singleShot(0, this, [this] {
            _countSlicePending = false;
            countSkippedLines();
        });
    }
}

void ConsoleStreamer::cutWords(qsizetype wanted) {
    while (qsizetype(_queue.size()) < wanted && !_uncut.empty()) {
        UncutText &waiting = _uncut.front();
        const QStringView rest = QStringView(waiting.text).mid(waiting.at);
        // Whole lines that hold the words still wanted; all of the text when
        // it has no more, or only white space after them.
        const qsizetype need = wanted - qsizetype(_queue.size());
        qsizetype end = rest.size();
        qsizetype lastVisible = rest.size() - 1;
        while (lastVisible >= 0 && isConsoleWhiteSpace(rest[lastVisible])) {
            --lastVisible;
        }
        qsizetype words = 0;
        qsizetype run = 0;
        for (qsizetype i = 0; i < rest.size(); ++i) {
            const QChar c = rest[i];
            if (!isConsoleWhiteSpace(c)) {
                ++run;
                continue;
            }
            words += runWords(run);
            run = 0;
            if (c == QLatin1Char('\n') && words >= need && i < lastVisible) {
                end = i + 1;
                break;
            }
        }
        if (end == rest.size()) {
            words = waiting.words;
        }
        const qint64 queuedMs = waiting.queuedMs;
        for (ConsoleLogSegment &word : tokenizeConsoleLog(rest.first(end).toString())) {
            _queue.push_back(QueuedWord{std::move(word), queuedMs});
        }
        _uncutWords -= words;
        if (end == rest.size()) {
            _uncut.pop_front();
        } else {
            waiting.at += end;
            waiting.words -= words;
        }
    }
    if (_uncut.empty()) {
        _uncutWords = 0;
    }
}

void ConsoleStreamer::skipAhead(qsizetype keep) {
    if (backlog() <= keep) {
        return;
    }
    // Whole pieces go first, as long as the ones after them hold the words
    // to keep: the cut words, then whole texts that wait uncut (never cut
    // into words).
    qint64 lines = 0;
    if (!_queue.empty() && _uncutWords >= keep) {
        for (const QueuedWord &word : _queue) {
            lines += countConsoleLineFeeds(word.segment.text);
        }
        std::deque<QueuedWord>().swap(_queue);
    }
    while (_queue.empty() && _uncut.size() > 1 && _uncutWords - _uncut.front().words >= keep) {
        lines += countConsoleLineFeeds(QStringView(_uncut.front().text).mid(_uncut.front().at));
        _uncutWords -= _uncut.front().words;
        _uncut.pop_front();
    }
    if (backlog() > keep && _queue.empty()) {
        // The cut falls inside the first waiting text: its lines before the
        // newest ones that hold the words to keep go.
        UncutText &waiting = _uncut.front();
        const QStringView rest = QStringView(waiting.text).mid(waiting.at);
        bool midLine = false;
        const qsizetype start = keptLinesStart(rest, keep - (_uncutWords - waiting.words), &midLine);
        const qsizetype dropped = estimatedWords(rest.first(start));
        lines += countConsoleLineFeeds(rest.first(start)) + (midLine ? 1 : 0);
        waiting.at += start;
        waiting.words -= dropped;
        _uncutWords -= dropped;
    } else if (backlog() > keep) {
        // The cut falls among the cut words: keep whole lines, cutting at the
        // last line break before the kept words, or keep exactly `keep`
        // words when the text has none there.
        qsizetype cut = backlog() - keep;
        for (qsizetype i = cut; i > 0 && i > cut - keep; --i) {
            const QString &text = _queue[size_t(i)].segment.text;
            if (text.contains(QLatin1Char('\n'))) {
                // A word that ends its line goes with the skipped ones.
                cut = text.trimmed().isEmpty() || !text.endsWith(QLatin1Char('\n')) ? i : i + 1;
                break;
            }
        }
        for (qsizetype i = 0; i < cut; ++i) {
            lines += countConsoleLineFeeds(_queue.front().segment.text);
            _queue.pop_front();
        }
    }
    // The kept text starts a line; the line it cut short counts too.
    noteSkipped(std::max<qint64>(lines, 1));
}

ConsoleLogSegment ConsoleStreamer::skipNote(qint64 lines) const {
    const QObject *context = _view ? static_cast<const QObject *>(_view.data()) : this;
    // Grouped by thousands ("1,234"), as the three languages write them.
    const QString count = QLocale(QLocale::English, QLocale::UnitedStates).toString(lines);
    const QString text = localizedText(context, QStringLiteral("consoleLinesSkipped"), {{QStringLiteral("count"), count}});
    // On a line of its own.
    const bool atLineStart = _buffer.line(_buffer.lineCount() - 1).length == 0;
    const bool nextStartsLine = _queue.empty() || _queue.front().segment.text.startsWith(QLatin1Char('\n')) ||
                                _queue.front().segment.text.startsWith(QLatin1Char('\r'));
    return ConsoleLogSegment{(atLineStart ? QString() : QStringLiteral("\n")) + text +
                                 (nextStartsLine ? QString() : QStringLiteral("\n")),
                             ConsoleLogTone::muted, false};
}

void ConsoleStreamer::ensureStreaming() {
    if (!isStreaming() || _tickPending) {
        return;
    }
    const ConsoleStreamPacing pacing = pacingForBacklog(backlog());
    const qint64 now = elapsedMs();
    if (!_dueMs) {
        _dueMs = now + pacing.tickMs;
    }
    _tickPending = true;
    arm(_tickGeneration, int(std::max<qint64>(0, *_dueMs - now)), &ConsoleStreamer::streamTick);
}

void ConsoleStreamer::streamTick() {
    _tickPending = false;
    if (_liveGate && !_liveGate()) {
        // Words queued while the view is off screen are never shown.
        dropQueue();
        _dueMs.reset();
        notifyStreamingState();
        return;
    }
    cutWords(1);
    if (_queue.empty()) {
        _dueMs.reset();
        return;
    }
    // Enough words that the oldest one waiting is shown within showWithinMs
    // of its arrival, spread over the ticks left until then; when that is
    // more than a tick shows smoothly, skip ahead to the newest lines.
    const qint64 now = elapsedMs();
    const auto needed = [this, now] {
        const ConsoleStreamPacing step = pacingForBacklog(backlog());
        const qint64 left = std::max<qint64>(step.tickMs, showWithinMs - (now - _queue.front().queuedMs));
        return std::max<qsizetype>(std::min<qsizetype>(step.segmentsPerTick, maxWordsPerTick),
                                   qsizetype((qint64(backlog()) * step.tickMs + left - 1) / left));
    };
    qsizetype take = needed();
    if (take > maxWordsPerTick && (!_lastSkipMs || now - *_lastSkipMs >= skipAfterMs)) {
        _lastSkipMs = now;
        skipAhead(keptWordsOnSkip);
        cutWords(1);
        take = needed();
    }
    // Only what this tick shows is cut into words and styled.
    take = std::min(take, maxWordsPerTick);
    cutWords(take);
    take = std::min(take, qsizetype(_queue.size()));
    QList<ConsoleLogSegment> batch;
    batch.reserve(take + 1);
    countSkippedLines(true);
    if (_unnotedSkippedLines > 0) {
        batch.append(skipNote(_unnotedSkippedLines));
        _unnotedSkippedLines = 0;
    }
    for (qsizetype i = 0; i < take; ++i) {
        batch.append(std::move(_queue.front().segment));
        _queue.pop_front();
    }
    applyToView(_buffer.appendSegments(batch));
    batch.clear();
    if (!isStreaming()) {
        releaseAfterBurst();
    }
    scheduleScrollToTail();
    // A fixed schedule: a late tick is followed by earlier ones.
    const qint64 previousDue = _dueMs ? *_dueMs : elapsedMs();
    int interval = pacingForBacklog(backlog()).tickMs;
    if (_lastSkipMs && now - *_lastSkipMs < floodHoldMs) {
        interval = std::max(interval, floodTickMs);
    }
    _dueMs = previousDue + interval;
    refreshBacklogShown(false);
    notifyStreamingState();
    QTimer::singleShot(0, this, &ConsoleStreamer::afterTickFrame);
}

void ConsoleStreamer::afterTickFrame() {
    if (!isStreaming()) {
        _dueMs.reset();
        return;
    }
    const qint64 now = elapsedMs();
    const ConsoleStreamPacing pacing = pacingForBacklog(backlog());
    if (_dueMs && *_dueMs < now - 2 * qint64(pacing.tickMs)) {
        // Far behind (a busy event loop): restart the schedule rather than
        // fire a burst of overdue ticks.
        _dueMs = now;
    }
    ensureStreaming();
}

void ConsoleStreamer::dropQueue() {
    // Swapped out so that a burst's memory goes back at once.
    std::deque<QueuedWord>().swap(_queue);
    std::deque<UncutText>().swap(_uncut);
    _uncutWords = 0;
    _counting.clear();
    _unnotedSkippedLines = 0;
    releaseAfterBurst();
}

void ConsoleStreamer::releaseAfterBurst() {
    if (isStreaming() || _burstPeak <= 4 * maxWordsPerTick) {
        _burstPeak = isStreaming() ? _burstPeak : 0;
        return;
    }
    _burstPeak = 0;
    QTimer::singleShot(0, this, [] { releaseFreeMemory(); });
}

void ConsoleStreamer::stop() {
    ++_tickGeneration;
    _tickPending = false;
    _dueMs.reset();
    ++_smoothingGeneration;
    _smoothingPending = false;
    _smoothing.clear();
    dropQueue();
    if (*_alive) {
        notifyStreamingState();
    }
}

void ConsoleStreamer::clear() {
    stop();
    _skippedTotal = 0;
    applyToView(_buffer.clear());
    // The text, its layout and what the text streamed through on its way
    // (a flood's skipped text churns far more memory than the view keeps)
    // go back to the system, once the view has let go of them: after it has
    // been drawn empty.
    QTimer::singleShot(releaseAfterClearMs, this, [] { releaseFreeMemory(); });
    if (!_followTail) {
        _followTail = true;
        Q_EMIT followTailChanged(true);
    }
}

void ConsoleStreamer::replaceContent(const QList<ConsoleLogSegment> &segments) {
    applyToView(_buffer.replace(segments));
    scheduleScrollToTail();
}

void ConsoleStreamer::followEnd() {
    if (!_followTail) {
        _followTail = true;
        Q_EMIT followTailChanged(true);
    }
    if (_view) {
        _view->scrollToEnd();
    }
}

void ConsoleStreamer::applyToView(const ConsoleRenderChange &change) {
    if (change.isEmpty()) {
        return;
    }
    if (_view) {
        _view->applyChange(_buffer, change, _followTail);
    }
    Q_EMIT contentChanged();
}

void ConsoleStreamer::scheduleScrollToTail() {
    if (!_followTail || !_view) {
        return;
    }
    QTimer::singleShot(0, this, [this] {
        if (_followTail && _view) {
            _view->scrollToEnd();
        }
    });
}

void ConsoleStreamer::handleUserScroll(double distanceFromEndPx) {
    const bool follow = distanceFromEndPx <= followTailDistancePx;
    if (follow != _followTail) {
        _followTail = follow;
        Q_EMIT followTailChanged(follow);
    }
}

void ConsoleStreamer::notifyStreamingState() {
    const bool streaming = isStreaming();
    const bool catchingUp = isCatchingUp();
    if (streaming != _reportedStreaming || catchingUp != _reportedCatchingUp) {
        _reportedStreaming = streaming;
        _reportedCatchingUp = catchingUp;
        refreshBacklogShown(true);
        Q_EMIT streamingStateChanged();
    }
}

void ConsoleStreamer::refreshBacklogShown(bool now) {
    const qint64 at = elapsedMs();
    if (now || !_backlogShownAt || at - *_backlogShownAt >= backlogShownMs) {
        _backlogShown = backlog();
        _backlogShownAt = at;
    }
}

} // namespace vendrel
