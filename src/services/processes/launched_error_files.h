#pragma once

#include <QSet>
#include <QString>

#include <map>
#include <memory>

namespace vendrel {

class ProcessHandle;

// The standard error files of the processes launched in this run, each
// bounded through a descriptor of ours, held from the launch for as long as
// its process runs: a file removed, renamed or replaced by a link while its
// process writes on is still bounded, and a look at it costs one system
// call. Past kLimit a file is cut back to its last whole lines within kKept,
// so a long-running process cannot fill the disk with it while its latest
// messages stay readable.
//
// The monitors tick it, each holding a share; of all the shares held, one
// makes the pass, so monitors ticking apart cost one pass per period, not
// one each.
class LaunchedErrorFiles {
public:
    static constexpr qint64 kLimit = 4 * 1024 * 1024;
    static constexpr qint64 kKept = 1024 * 1024;

    static LaunchedErrorFiles &instance();

    // Takes over our descriptor (read and write, not appending) of the
    // error file of the process just launched, and holds it until the
    // process is seen ended: told by LaunchedChildReaper when it watches
    // the process, otherwise found gone by a pass now and then.
    void keep(qint64 pid, int fd, bool endWatched);
    // Whether a descriptor of that process's error file is held.
    bool holds(qint64 pid) const;

    // A monitor's share in the passes, held for as long as it runs.
    using Share = std::shared_ptr<const char>;
    Share share();
    // A tick of the monitor that holds the share. One share makes the
    // passes; another one's tick makes none while it does, and takes over
    // at its next tick when that one made no pass meanwhile (its monitor
    // let go of, or stuck). A pass looks once at each file held and cuts
    // back one that has grown past kLimit.
    void tick(const Share &share);
    // The passes made so far.
    quint64 passes() const { return _passes; }

    // Bounds once, when first asked in this run, the files of the folder
    // whose names begin with the prefix and end with the suffix (those of
    // earlier runs, whose processes may still write them), and keeps the
    // descriptor of each one a live process still writes, as for a launch
    // whose end nobody tells. The folder is not followed when a link stands
    // in its place, nor is a file that is a link or a second name of
    // another file.
    void boundLeftovers(const QString &folder, const QString &prefix, const QString &suffix);

    // Cuts the file behind fd (read and write, not appending), now of size
    // bytes, back to its last whole lines within keptBytes when it holds
    // more than maxBytes; the writer appends meanwhile. False when it cannot
    // be read or written.
    static bool bound(int fd, qint64 size, qint64 maxBytes = kLimit, qint64 keptBytes = kKept);
    // The same for the file of that name in a folder opened with
    // FileAccess::openOwnFolder, when it is a regular file: not a link, nor
    // a second name of another file.
    static void boundFileIn(int folder, const QString &name, qint64 maxBytes = kLimit, qint64 keptBytes = kKept);

private:
    LaunchedErrorFiles();
    struct Held {
        int fd = -1;
        // A hold on the process whose end nobody tells, through which a pass
        // now and then finds it ended (not some later process given its id);
        // none when LaunchedChildReaper tells its end.
        std::shared_ptr<const ProcessHandle> process;
    };
    // Our descriptor (read and write) of the regular file of that name,
    // bounded as boundFileIn does; -1 when there is none such.
    static int openRegularIn(int folder, const QString &name, qint64 maxBytes = kLimit, qint64 keptBytes = kKept);
    void _drop(qint64 pid);
    void _pass();

    std::map<qint64, Held> _held;
    std::weak_ptr<const char> _passer;
    std::weak_ptr<const char> _waiting;
    quint64 _passes = 0;
    QSet<QString> _leftoverFoldersDone;
};

} // namespace vendrel
