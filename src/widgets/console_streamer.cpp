#include "widgets/console_streamer.h"

#include "core/background_task.h"
#include "widgets/console_log_view.h"

#include <QTimer>

#include <algorithm>

namespace vendrel {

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

void ConsoleStreamer::queueText(const QString &text) {
    ++_smoothingGeneration;
    _smoothingPending = false;
    const QString ready = _smoothing.add(text);
    if (!ready.isEmpty()) {
        enqueueWords(tokenizeConsoleLog(ready));
    }
    _smoothingPending = true;
    arm(_smoothingGeneration, smoothingMs, &ConsoleStreamer::smoothingFired);
    ensureStreaming();
}

void ConsoleStreamer::smoothingFired() {
    _smoothingPending = false;
    const QString flushed = _smoothing.flush();
    if (!flushed.isEmpty()) {
        enqueueWords(tokenizeConsoleLog(flushed));
    }
    ensureStreaming();
}

void ConsoleStreamer::enqueueWords(const QList<ConsoleLogSegment> &words) {
    if (words.isEmpty()) {
        return;
    }
    _queue.insert(_queue.end(), words.begin(), words.end());
    notifyStreamingState();
}

void ConsoleStreamer::ensureStreaming() {
    if (_queue.empty() || _tickPending) {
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
    if (_queue.empty()) {
        _dueMs.reset();
        return;
    }
    const ConsoleStreamPacing pacing = pacingForBacklog(backlog());
    const qsizetype take = std::min<qsizetype>(pacing.segmentsPerTick, backlog());
    QList<ConsoleLogSegment> batch;
    batch.reserve(take);
    for (qsizetype i = 0; i < take; ++i) {
        batch.append(std::move(_queue.front()));
        _queue.pop_front();
    }
    applyToView(_buffer.appendSegments(batch));
    scheduleScrollToTail();
    // A fixed schedule: a late tick is followed by earlier ones.
    const qint64 previousDue = _dueMs ? *_dueMs : elapsedMs();
    _dueMs = previousDue + pacingForBacklog(backlog()).tickMs;
    notifyStreamingState();
    QTimer::singleShot(0, this, &ConsoleStreamer::afterTickFrame);
}

void ConsoleStreamer::afterTickFrame() {
    if (_queue.empty()) {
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

void ConsoleStreamer::dropQueue() { _queue.clear(); }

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
    applyToView(_buffer.clear());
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
        _view->applyChange(_buffer, change);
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
        Q_EMIT streamingStateChanged();
    }
}

} // namespace vendrel
