/*
 * Names processes by id and start time read from /proc, follows parent links to list descendants,
 * and signals listed ones that still match. Nothing is held between calls, so a caller lists the
 * descendants while their ancestors live: orphans are re-parented and drop out of the walk.
 */
#include "platform/process_tree.h"

#include <QDir>
#include <QFile>

#include <map>

#include <signal.h>
#include <sys/types.h>

namespace vendrel {

namespace {

struct StatLine {
    qint64 pid = 0;
    qint64 parent = 0;
    char state = '?';
    quint64 startTime = 0;
};

// /proc/<pid>/stat: "pid (comm) state ppid ... starttime(22nd field) ...";
// comm may hold blanks and parentheses, so fields are counted after the
// last ')'.
bool readStat(qint64 pid, StatLine &out) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray text = file.readAll();
    const int close = text.lastIndexOf(')');
    if (close < 0) {
        return false;
    }
    // Field n of the file lands at index n - 3, so the 22nd is fields[19]. For "12 (a) b) S 1 ..."
    // the cut gives "S" and "1".
    const QList<QByteArray> fields = text.mid(close + 1).simplified().split(' ');
    // fields[0] is the state (3rd field), fields[1] the parent, fields[19] the start time.
    if (fields.size() < 20 || fields[0].isEmpty()) {
        return false;
    }
    out.pid = pid;
    out.state = fields[0].at(0);
    out.parent = fields[1].toLongLong();
    out.startTime = fields[19].toULongLong();
    return true;
}

// A zombie keeps its /proc entry until reaped, so the entry alone does not prove life.
bool alive(const StatLine &line) { return line.state != 'Z' && line.state != 'X'; }

} // namespace

ProcessIdentity processIdentity(qint64 pid) {
    StatLine line;
    if (pid <= 0 || !readStat(pid, line) || !alive(line)) {
        return {};
    }
    return {pid, line.startTime};
}

std::vector<ProcessIdentity> processDescendants(qint64 pid) {
    std::multimap<qint64, StatLine> byParent;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 id = entry.toLongLong(&numeric);
        StatLine line;
        if (numeric && readStat(id, line) && alive(line)) {
            byParent.emplace(line.parent, line);
        }
    }
    std::vector<ProcessIdentity> result;
    std::vector<qint64> frontier{pid};
    // Breadth first, by index because the vector grows during the walk: if 10 started 11 and 12,
    // and 11 started 13, the result is 11, 12, 13.
    for (std::size_t i = 0; i < frontier.size(); ++i) {
        const auto range = byParent.equal_range(frontier[i]);
        for (auto it = range.first; it != range.second; ++it) {
            // Entries are read one after another, so a reused id could link back to the root.
            if (it->second.pid == pid) {
                continue;
            }
            result.push_back({it->second.pid, it->second.startTime});
            frontier.push_back(it->second.pid);
        }
    }
    return result;
}

void killIfStillSame(const std::vector<ProcessIdentity> &processes) {
    for (const ProcessIdentity &process : processes) {
        // Read again just before the signal: a listed start time of 500 against 900 now means a
        // later process, which is spared.
        const ProcessIdentity now = processIdentity(process.pid);
        if (now.pid == process.pid && now.startTime == process.startTime) {
            ::kill(static_cast<pid_t>(process.pid), SIGKILL);
        }
    }
}

} // namespace vendrel
