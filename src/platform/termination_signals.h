#pragma once

#include <QObject>

class QSocketNotifier;

namespace vendrel {

// Turns SIGTERM and SIGINT (a logout, `kill`, Ctrl+C in a terminal) into a
// signal on the event loop, so that the program can end in its orderly way.
// After the first one the earlier handling (normally the default) is back:
// a second request ends the process at once. One object at a time per process.
class TerminationSignals final : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

    // Whether the handlers are in place.
    bool installed() const { return _notifier != nullptr; }

Q_SIGNALS:
    // Emitted once, on the event loop, for the first request.
    void requested(int signalNumber);

private:
    void _readPending();
    void _restoreDefaults();

    QSocketNotifier *_notifier = nullptr;
    bool _restored = false;
};

} // namespace vendrel
