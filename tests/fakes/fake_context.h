#pragma once

// The scripting scheme every fake peer shares: the control folder, script
// lookup, the call log and the common script actions (output, delays, hangs,
// crashes, spawned children). See README.md beside this file.

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace fake {

// Open file descriptors and what the standard streams point at, read before
// anything else in the process could open a file.
struct StartupFacts {
    QList<int> openFds;
    QStringList standardStreams; // readlink of fd 0, 1, 2
};
StartupFacts readStartupFacts();

class FakeContext {
public:
    FakeContext(QString role, QStringList arguments, StartupFacts facts);

    const QString &role() const { return _role; }
    const QStringList &arguments() const { return _arguments; }
    // The control folder, or "" when the fake runs without one.
    const QString &controlDirectory() const { return _control; }

    // The script for a command: "<control>/<role>/<name>@<qualifier>.json"
    // first (when a qualifier is given), else "<control>/<role>/<name>.json".
    // A script holding "sequence" gives its n-th element on the n-th call
    // (the last one from then on). No script gives an empty object.
    QJsonObject loadScript(const QString &name, const QString &qualifier = {});
    // Reads the script chosen by loadScript again, from disk, with the same
    // sequence element: lets a test change a running fake's behaviour.
    QJsonObject reloadScript() const;
    // The script a command would get, without counting a call: for a
    // sequence, the element the latest call got.
    QJsonObject peekScript(const QString &name) const;

    // Appends one JSON object as a line to "<control>/<file>" under the
    // control folder's lock. Does nothing without a control folder.
    void appendRecord(const QString &file, QJsonObject record) const;
    void logCall();
    // One line of "requests.jsonl" for an HTTP request a fake served.
    void logRequest(int port, const QString &method, const QString &path, const QString &query) const;

    // The value of "--name <value>" or "--name=<value>" in the arguments.
    std::optional<QString> option(const QString &name) const;
    bool hasFlag(const QString &name) const;

    // {now}, {nowMs}, {pid}, {ppid} and the extra pairs given.
    QString expand(QString text, const QList<std::pair<QString, QString>> &extra = {}) const;

    // Common one-shot flow: waits "delayMs", starts "crashAfterMs" and
    // "spawnChild", hangs when "hang" is set, runs the action unless
    // "skipAction" is set, then writes stdout/stderr (the script's texts when
    // it has them, else the action's) and gives the exit code.
    struct Outcome {
        int exitCode = 0;
        QString standardOutput;
        QString standardError;
    };
    int runOneShot(const QJsonObject &script, const std::function<Outcome()> &action);

    // Pieces of the flow for long-running commands.
    void applyDelay(const QJsonObject &script) const;
    void startSideEffects(const QJsonObject &script); // crash timer, exit timer, children
    void writeOutput(const QJsonObject &script, const Outcome &fallback) const;
    // "repeatStdout" / "repeatStderr": texts written again and again after
    // the command's own output, "repeatIntervalMs" apart (none: at once),
    // until "repeatBytes" of each are out (none: for ever). A one-shot
    // command writes them before it exits; a long-running one from its
    // event loop (startRepeatedOutput).
    void writeRepeatedOutput(const QJsonObject &script) const;
    void startRepeatedOutput(const QJsonObject &script) const;
    [[noreturn]] void hangForever() const;

    // Where the fake's own helpers are: this executable's folder.
    QString executableDirectory() const;

private:
    QString lockPath() const;
    QString counterPath(const QString &scriptPath) const;
    int nextSequenceIndex(const QString &scriptPath) const;

    QString _role;
    QStringList _arguments;
    StartupFacts _facts;
    QString _control;
    QString _scriptPath;
    int _sequenceIndex = -1;
};

// A child (and grandchild) kept for process-tree tests: started from this
// executable with VENDREL_FAKE_CHILD_DEPTH set; logs itself and sleeps.
bool isChildMode();
[[noreturn]] void runChildMode(const QString &role);
void spawnChild(int depth, int maxDepth);

QString nowStamp();
QByteArray sha256Hex(const QByteArray &data);
void writeText(const QString &path, const QString &text);
QString readText(const QString &path);

} // namespace fake
