#include "fake_context.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <unistd.h>

extern char **environ;

namespace fake {

namespace {

constexpr const char *kControlVariable = "VENDREL_FAKE_CONTROL";
constexpr const char *kChildDepthVariable = "VENDREL_FAKE_CHILD_DEPTH";
constexpr const char *kChildMaxVariable = "VENDREL_FAKE_CHILD_MAX";
constexpr const char *kChildRoleVariable = "VENDREL_FAKE_CHILD_ROLE";
// Set for a child that leaves its parent's process group and session.
constexpr const char *kChildSessionVariable = "VENDREL_FAKE_CHILD_SETSID";

// An exclusive flock(2) on the control folder's lock file for the life of
// the object. The kernel queues the waiters and wakes the next one at once
// (a sleep-and-retry lock starves some of fifty busy fakes for seconds), and
// a holder that dies releases it.
class ControlLock {
public:
    // Close-on-exec matters: an flock belongs to the open file description, so a spawned process
    // that inherited the descriptor could keep the lock held. Every object opens its own
    // description, so taking a second lock in the same process while the first is held would wait
    // for ever.
    explicit ControlLock(const QString &path)
        : _fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (_fd >= 0) {
            // A signal can interrupt the wait; then it is started again. Other errors end the
            // loop.
            while (::flock(_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    // Closing the only descriptor releases the lock.
    ~ControlLock() {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    // A copy would close the same descriptor a second time.
    ControlLock(const ControlLock &) = delete;
    ControlLock &operator=(const ControlLock &) = delete;

private:
    int _fd;
};

// Variables every call record shows; the key itself is never among them.
const QStringList kLoggedVariables = {
    QStringLiteral("HOME"),        QStringLiteral("USERPROFILE"),      QStringLiteral("UV_TOOL_DIR"),
    QStringLiteral("UV_TOOL_BIN_DIR"), QStringLiteral("PYTHONUTF8"),    QStringLiteral("PYTHONIOENCODING"),
    QStringLiteral("SERENA_HOME"), QStringLiteral("APPDATA")};

// readlink does not end its result with a zero byte, so the returned length sets the size. A link
// that cannot be read, such as that of a closed descriptor, gives an empty string.
QString readLink(const QString &path) {
    char buffer[4096];
    const QByteArray native = QFile::encodeName(path);
    const ssize_t length = ::readlink(native.constData(), buffer, sizeof buffer - 1);
    if (length < 0) {
        return {};
    }
    return QFile::decodeName(QByteArray(buffer, static_cast<int>(length)));
}

// Collects the fixed names, those listed under "logEnvironment" in the control folder's
// config.json, and variables starting with VENDREL_TEST_. A missing or broken config adds no
// names.
QJsonObject selectedEnvironment(const QString &control) {
    QStringList names = kLoggedVariables;
    if (!control.isEmpty()) {
        const QJsonObject config = QJsonDocument::fromJson(
                                       [&] {
                                           QFile file(control + "/config.json");
                                           return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
                                       }())
                                       .object();
        for (const auto &name : config.value("logEnvironment").toArray()) {
            names.append(name.toString());
        }
    }
    QJsonObject environment;
    for (char **entry = environ; entry && *entry; ++entry) {
        const QString text = QString::fromLocal8Bit(*entry);
        const int at = text.indexOf('=');
        // Skips entries without '=' or with nothing before it. Only the first '=' splits, so
        // "A=b=c" gives the value "b=c".
        if (at <= 0) {
            continue;
        }
        const QString name = text.left(at);
        if (names.contains(name) || name.startsWith(QStringLiteral("VENDREL_TEST_"))) {
            environment.insert(name, text.mid(at + 1));
        }
    }
    return environment;
}

// Records a digest, so tests can tell which key arrived without the key being written to disk.
// Null means that the variable was not set at all.
QJsonValue keyDigest() {
    if (!qEnvironmentVariableIsSet("CONTROL_PLANE_API_KEY")) {
        return QJsonValue::Null;
    }
    return QString::fromLatin1(sha256Hex(qgetenv("CONTROL_PLANE_API_KEY")));
}

// The clock ticks after boot at which this process started (the 22nd field
// of /proc/self/stat; the name before it may hold spaces): with the pid it
// names this process and no later one that reuses the pid.
qint64 startTicks() {
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (!stat.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QByteArray line = stat.readAll();
    // The cut starts after the last ')' and the space behind it, at field 3, which gets index 0.
    // Field 22 is therefore index 19.
    return line.mid(line.lastIndexOf(')') + 2).split(' ').value(19).toLongLong();
}

QJsonObject processFacts() {
    QJsonObject record;
    record.insert("pid", static_cast<qint64>(::getpid()));
    record.insert("startTicks", startTicks());
    record.insert("ppid", static_cast<qint64>(::getppid()));
    record.insert("time", nowStamp());
    record.insert("cwd", QDir::currentPath());
    record.insert("exe", readLink(QStringLiteral("/proc/self/exe")));
    return record;
}

} // namespace

// Lists the descriptors open at the moment of the call, so it has to run before the program opens
// files of its own if the list is to show what was inherited.
StartupFacts readStartupFacts() {
    StartupFacts facts;
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        // Reading the folder needs a descriptor itself, which would otherwise appear in the list.
        const int own = ::dirfd(dir);
        while (dirent *entry = ::readdir(dir)) {
            char *end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            // Takes names that are numbers to their last character; "." and ".." drop out here.
            if (end != entry->d_name && *end == '\0' && fd != own) {
                facts.openFds.append(static_cast<int>(fd));
            }
        }
        ::closedir(dir);
    }
    // readdir promises no order, so the numbers are sorted to make records comparable.
    std::sort(facts.openFds.begin(), facts.openFds.end());
    for (int fd = 0; fd < 3; ++fd) {
        facts.standardStreams.append(readLink(QStringLiteral("/proc/self/fd/%1").arg(fd)));
    }
    return facts;
}

// Without the control variable the context still works, but it finds no scripts and writes no
// records.
FakeContext::FakeContext(QString role, QStringList arguments, StartupFacts facts)
    : _role(std::move(role)), _arguments(std::move(arguments)), _facts(std::move(facts)),
      _control(qEnvironmentVariable(kControlVariable)) {
    if (!_control.isEmpty()) {
        QDir().mkpath(_control);
    }
}

QString FakeContext::lockPath() const { return _control + "/.lock"; }

// Reads and raises the counter under one lock, so two processes do not get the same step. With no
// counter file yet the text is empty and counts as 0: the first call returns 0 and stores 1.
int FakeContext::nextSequenceIndex(const QString &scriptPath) const {
    const ControlLock lock(lockPath());
    QDir().mkpath(_control + "/.counters");
    const QString counter = counterPath(scriptPath);
    const int used = readText(counter).trimmed().toInt();
    writeText(counter, QString::number(used + 1));
    return used;
}

QJsonObject FakeContext::loadScript(const QString &name, const QString &qualifier) {
    if (_control.isEmpty()) {
        return {};
    }
    QStringList candidates;
    if (!qualifier.isEmpty()) {
        candidates << _control + "/" + _role + "/" + name + "@" + qualifier + ".json";
    }
    candidates << _control + "/" + _role + "/" + name + ".json";
    for (const QString &path : candidates) {
        if (!QFileInfo::exists(path)) {
            continue;
        }
        _scriptPath = path;
        const QJsonObject script = QJsonDocument::fromJson(readText(path).toUtf8()).object();
        if (script.contains("sequence")) {
            _sequenceIndex = nextSequenceIndex(path);
        }
        return reloadScript();
    }
    // No script at all looks like an empty one, so callers fall back to their defaults.
    return {};
}

namespace {

// The script itself, or for a sequence its element at the index (the last
// one once the index passes the end).
QJsonObject sequenceStep(const QString &path, int index) {
    const QJsonObject script = QJsonDocument::fromJson(readText(path).toUtf8()).object();
    if (!script.contains("sequence")) {
        return script;
    }
    const QJsonArray steps = script.value("sequence").toArray();
    if (steps.isEmpty()) {
        return {};
    }
    // For three steps, index 5 gives the third, and the -1 that peekScript passes before any use
    // gives the first.
    return steps.at(std::clamp(index, 0, static_cast<int>(steps.size()) - 1)).toObject();
}

} // namespace

QString FakeContext::counterPath(const QString &scriptPath) const {
    return _control + "/.counters/" + _role + "." + QFileInfo(scriptPath).fileName();
}

// Reads the file afresh, so a test can change the script while the program runs; the step in a
// sequence stays the same.
QJsonObject FakeContext::reloadScript() const {
    return _scriptPath.isEmpty() ? QJsonObject() : sequenceStep(_scriptPath, _sequenceIndex);
}

// Shows the step that was handed out last, without using one up: the counter holds how many were
// used, so a count of 2 means index 1. Qualified files are not looked at.
QJsonObject FakeContext::peekScript(const QString &name) const {
    if (_control.isEmpty()) {
        return {};
    }
    const QString path = _control + "/" + _role + "/" + name + ".json";
    return sequenceStep(path, readText(counterPath(path)).trimmed().toInt() - 1);
}

void FakeContext::appendRecord(const QString &file, QJsonObject record) const {
    if (_control.isEmpty()) {
        return;
    }
    // The lock keeps lines from several processes from mixing. Compact JSON holds no line break,
    // so one line is one record.
    const ControlLock lock(lockPath());
    QFile out(_control + "/" + file);
    if (out.open(QIODevice::WriteOnly | QIODevice::Append)) {
        out.write(QJsonDocument(record).toJson(QJsonDocument::Compact) + "\n");
    }
}

void FakeContext::logRequest(int port, const QString &method, const QString &path, const QString &query) const {
    appendRecord("requests.jsonl", QJsonObject{{"role", _role},
                                               {"pid", static_cast<qint64>(::getpid())},
                                               {"port", port},
                                               {"method", method},
                                               {"path", path},
                                               {"query", query},
                                               {"time", nowStamp()}});
}

void FakeContext::logCall() {
    QJsonObject record = processFacts();
    record.insert("role", _role);
    record.insert("kind", "call");
    record.insert("argv", QJsonArray::fromStringList(_arguments));
    record.insert("controlPlaneKeySha256", keyDigest());
    record.insert("env", selectedEnvironment(_control));
    QJsonArray fds;
    for (int fd : _facts.openFds) {
        fds.append(fd);
    }
    record.insert("openFds", fds);
    record.insert("stdio", QJsonArray::fromStringList(_facts.standardStreams));
    appendRecord("calls.jsonl", record);
}

// Accepts both "--port 80" and "--port=80"; the first match wins. A name that stands last without
// a value gives nothing.
std::optional<QString> FakeContext::option(const QString &name) const {
    for (int i = 0; i < _arguments.size(); ++i) {
        const QString &argument = _arguments.at(i);
        if (argument == name && i + 1 < _arguments.size()) {
            return _arguments.at(i + 1);
        }
        if (argument.startsWith(name + "=")) {
            return argument.mid(name.size() + 1);
        }
    }
    return std::nullopt;
}

bool FakeContext::hasFlag(const QString &name) const { return _arguments.contains(name); }

// Both time values come from one reading of the clock, so they agree. The extra pairs are replaced
// last and in order, so a value that contains the placeholder of a later pair is expanded too.
QString FakeContext::expand(QString text, const QList<std::pair<QString, QString>> &extra) const {
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    text.replace("{nowMs}", QString::number(nowMs));
    text.replace("{now}", QString::number(nowMs / 1000));
    text.replace("{pid}", QString::number(::getpid()));
    text.replace("{ppid}", QString::number(::getppid()));
    for (const auto &[key, value] : extra) {
        text.replace("{" + key + "}", value);
    }
    return text;
}

// Sleeps in the calling thread, so no timers or sockets are served meanwhile. The wait for the
// file has no time limit.
void FakeContext::applyDelay(const QJsonObject &script) const {
    const int delay = script.value("delayMs").toInt(0);
    if (delay > 0) {
        QThread::msleep(static_cast<unsigned long>(delay));
    }
    // Held until the test lets it go on: the file it names exists.
    const QString gate = script.value("waitForFile").toString();
    while (!gate.isEmpty() && !QFileInfo::exists(gate)) {
        QThread::msleep(10);
    }
}

// Starts children at once but only arms the timers for a crash or an exit; these need a running
// event loop to fire.
void FakeContext::startSideEffects(const QJsonObject &script) {
    if (script.contains("spawnChild")) {
        const QJsonValue spawn = script.value("spawnChild");
        // true gives one level, false none, {"grandchild": true} two. A "depth" in the object
        // overrides this, so {"depth": 3} gives a chain of three.
        const int depth = spawn.isObject() ? (spawn.toObject().value("grandchild").toBool(false) ? 2 : 1)
                                           : (spawn.toBool(true) ? 1 : 0);
        const int wanted = spawn.isObject() ? spawn.toObject().value("depth").toInt(depth) : depth;
        if (wanted > 0) {
            qputenv(kChildRoleVariable, _role.toUtf8());
            const bool ownSession = spawn.isObject() && spawn.toObject().value("setsid").toBool(false);
            if (ownSession) {
                qputenv(kChildSessionVariable, "1");
            }
            spawnChild(1, wanted);
            // The child already has its copy of the environment; removing the variable keeps later
            // processes from leaving the session too.
            qunsetenv(kChildSessionVariable);
        }
    }
    if (script.contains("crashAfterMs")) {
        QTimer::singleShot(script.value("crashAfterMs").toInt(0), [] { std::abort(); });
    }
    if (script.contains("exitAfterMs")) {
        const int code = script.value("exitCode").toInt(0);
        QTimer::singleShot(script.value("exitAfterMs").toInt(0), [code] {
            // _Exit neither flushes the streams nor runs exit handlers, so buffered output would
            // be lost without these two calls.
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(code);
        });
    }
}

// A "stdout" or "stderr" in the script replaces the action's text even when it is empty. Only
// script texts are expanded; the fallback is written as it is.
void FakeContext::writeOutput(const QJsonObject &script, const Outcome &fallback) const {
    const QString out = script.contains("stdout") ? expand(script.value("stdout").toString()) : fallback.standardOutput;
    const QString err = script.contains("stderr") ? expand(script.value("stderr").toString()) : fallback.standardError;
    const QByteArray outBytes = out.toUtf8();
    const QByteArray errBytes = err.toUtf8();
    std::fwrite(outBytes.constData(), 1, static_cast<size_t>(outBytes.size()), stdout);
    std::fflush(stdout);
    std::fwrite(errBytes.constData(), 1, static_cast<size_t>(errBytes.size()), stderr);
    std::fflush(stderr);
}

namespace {

// The state of an output that is written again and again, shared by the blocking and the
// timer-driven way of sending it.
struct RepeatedOutput {
    QByteArray out;
    QByteArray err;
    qint64 limit = -1; // bytes of each; -1: for ever
    int intervalMs = 0;
    qint64 written = 0;
    qint64 count = 0;  // writes so far

    // The text with "{n}" standing for the number of this write (1, 2, ...).
    QByteArray numbered(const QByteArray &text) const {
        if (!text.contains("{n}")) {
            return text;
        }
        QByteArray copy = text;
        return copy.replace("{n}", QByteArray::number(count));
    }

    static RepeatedOutput of(const QJsonObject &script, const FakeContext &context) {
        RepeatedOutput repeated;
        // "repeatStdoutBase64": raw bytes, for output no JSON text holds.
        repeated.out = script.contains("repeatStdoutBase64")
                           ? QByteArray::fromBase64(script.value("repeatStdoutBase64").toString().toLatin1())
                           : context.expand(script.value("repeatStdout").toString()).toUtf8();
        repeated.err = context.expand(script.value("repeatStderr").toString()).toUtf8();
        // Read as a double because toInt would not hold amounts beyond the 32-bit range.
        repeated.limit = script.contains("repeatBytes") ? static_cast<qint64>(script.value("repeatBytes").toDouble())
                                                        : -1;
        repeated.intervalMs = script.value("repeatIntervalMs").toInt(0);
        return repeated;
    }
    bool any() const { return !out.isEmpty() || !err.isEmpty(); }
    bool done() const { return limit >= 0 && written >= limit; }
    // One more of each text; false once all is out.
    bool writeOnce() {
        if (done()) {
            return false;
        }
        ++count;
        // Each text in one write, as a logger puts out its lines.
        const QByteArray outText = numbered(out);
        const QByteArray errText = numbered(err);
        if (!outText.isEmpty()) {
            std::fwrite(outText.constData(), 1, static_cast<size_t>(outText.size()), stdout);
            std::fflush(stdout);
        }
        if (!errText.isEmpty()) {
            std::fwrite(errText.constData(), 1, static_cast<size_t>(errText.size()), stderr);
            std::fflush(stderr);
        }
        // Counts the longer of the two texts, and texts are not cut. With 10 and 4 bytes and a
        // limit of 25, the count goes 10, 20, 30 and stops after three writes.
        written += std::max(outText.size(), errText.size());
        return !done();
    }
};

} // namespace

void FakeContext::writeRepeatedOutput(const QJsonObject &script) const {
    RepeatedOutput repeated = RepeatedOutput::of(script, *this);
    // With both texts empty nothing would ever be counted, and the loop below would not end.
    if (!repeated.any()) {
        return;
    }
    while (repeated.writeOnce()) {
        if (repeated.intervalMs > 0) {
            QThread::msleep(static_cast<unsigned long>(repeated.intervalMs));
        }
    }
}

// Leaves the writing to the event loop, so the program can go on serving while output flows. The
// first write comes one interval after the start, and the lambda's shared pointer keeps the state
// alive after this method returns.
void FakeContext::startRepeatedOutput(const QJsonObject &script) const {
    auto repeated = std::make_shared<RepeatedOutput>(RepeatedOutput::of(script, *this));
    if (!repeated->any()) {
        return;
    }
    auto *timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(repeated->intervalMs);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, repeated] {
        if (!repeated->writeOnce()) {
            timer->stop();
        }
    });
    timer->start();
}

void FakeContext::hangForever() const {
    // pause returns once a signal has been handled, so it is called again.
    for (;;) {
        ::pause();
    }
}

// Runs a command that does its work and ends. The order counts: delay first, then children and
// timers, then the action, then output. The exit code of the script overrides that of the action,
// and repeated output without a limit keeps this method from returning.
int FakeContext::runOneShot(const QJsonObject &script, const std::function<Outcome()> &action) {
    applyDelay(script);
    startSideEffects(script);
    if (script.value("hang").toBool(false) || script.contains("crashAfterMs")) {
        // Never answers: runs until a crash or exit timer fires, or until killed.
        return QCoreApplication::exec();
    }
    Outcome outcome;
    // When the action is skipped, the default Outcome supplies whatever the script leaves out.
    if (!script.value("skipAction").toBool(false)) {
        outcome = action();
    }
    if (script.contains("exitCode")) {
        outcome.exitCode = script.value("exitCode").toInt();
    }
    writeOutput(script, outcome);
    writeRepeatedOutput(script);
    return outcome.exitCode;
}

QString FakeContext::executableDirectory() const { return QCoreApplication::applicationDirPath(); }

bool isChildMode() { return qEnvironmentVariableIsSet(kChildDepthVariable); }

// Starts this same program again through /proc/self/exe, without arguments, so the working folder
// and PATH do not matter. Depth and limit travel in the environment, and the child is not waited
// for.
void spawnChild(int depth, int maxDepth) {
    qputenv(kChildDepthVariable, QByteArray::number(depth));
    qputenv(kChildMaxVariable, QByteArray::number(maxDepth));
    const QByteArray self = readLink(QStringLiteral("/proc/self/exe")).toLocal8Bit();
    const QByteArray name = QFileInfo(QString::fromLocal8Bit(self)).fileName().toLocal8Bit();
    char *argv[] = {const_cast<char *>(name.constData()), nullptr};
    pid_t child = 0;
    ::posix_spawn(&child, self.constData(), nullptr, nullptr, argv, environ);
    // Removed again so that this process, and others it starts later, are not taken for children.
    qunsetenv(kChildDepthVariable);
    qunsetenv(kChildMaxVariable);
}

// The whole life of a child: record itself, start the next level if one is wanted, then wait to be
// killed. With a limit of 2, the child at depth 1 starts one at depth 2, which starts none. It
// does not return.
void runChildMode(const QString &role) {
    const int depth = qEnvironmentVariableIntValue(kChildDepthVariable);
    const int maxDepth = qEnvironmentVariableIntValue(kChildMaxVariable);
    const QString parentRole = qEnvironmentVariable(kChildRoleVariable, role);
    // As a wrapper's helper that runs on by itself does: out of the group
    // and session, so ending the wrapper's group does not reach it.
    if (qEnvironmentVariableIsSet(kChildSessionVariable)) {
        ::setsid();
        // The next level does not call setsid again and so stays in this child's new session.
        qunsetenv(kChildSessionVariable);
    }
    FakeContext context(parentRole, {}, {});
    QJsonObject record = processFacts();
    record.insert("role", parentRole);
    record.insert("kind", "child");
    record.insert("depth", depth);
    // Written before the next level starts, so a child's record stands ahead of its own child's.
    context.appendRecord("calls.jsonl", record);
    qunsetenv(kChildDepthVariable);
    if (depth < maxDepth) {
        spawnChild(depth + 1, maxDepth);
    }
    context.hangForever();
}

QString nowStamp() { return QDateTime::currentDateTime().toString(Qt::ISODateWithMs); }

QByteArray sha256Hex(const QByteArray &data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// Makes the parent folder first and replaces the old content. A file that cannot be opened is
// passed over without a word.
void writeText(const QString &path, const QString &text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(text.toUtf8());
    }
}

// A file that cannot be read gives the same empty text as an empty one, which the counters rely on
// to start at 0.
QString readText(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

} // namespace fake
