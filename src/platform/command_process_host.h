#pragma once

#include <QStringList>
#include <QtGlobal>

namespace vendrel {

// What the runner of outside commands needs of the operating system beyond
// starting a process: a watch over a command that only reads, so that
// nothing it started outlives it, and the hand-off of a command's output
// pipes when the application ends while the command goes on.
class CommandProcessHost {
public:
    // A command that only reads runs under a watcher: the watcher program
    // beside this program's executable, else this program run again, with
    // watchArguments. It starts the command in a process group of its own
    // and is the subreaper of all it starts, so that what
    // the command leaves, what left its group or session included, comes to
    // the watcher rather than to init. When the command ends, when it is
    // asked to end (endReadingCommand) or when this program ends, the
    // watcher kills what is left of the command's tree, reaps it all and
    // exits as the command did.
    //
    // Called first thing in main: when the arguments ask for a watcher, it
    // runs as one and never returns; otherwise it notes that this program
    // can be its own commands' watcher and returns at once.
    static void watchIfAsked(int argc, char *argv[]);
    // Whether watchIfAsked was called at start: a program that does not
    // call it runs its commands without a watch, each in its own group.
    static bool watchAvailable();
    // The program and arguments that run `executable` (an absolute path)
    // under a watcher, `name` its argument zero. The program is the watcher
    // program beside this program's executable when usableWatchProgram
    // holds for it; else this program itself (/proc/self/exe), which loads
    // all its libraries only to watch.
    static QString watchProgram();
    // Whether the file at `path` may be run as the watcher: a regular,
    // executable file owned by root or by this user that others cannot write.
    static bool usableWatchProgram(const QString &path);
    static QStringList watchArguments(const QString &executable, const QString &name, const QStringList &arguments);
    // In the fork that is to run the watcher, before it runs (only system
    // calls: it runs in the fork of a process with threads). Once the
    // program that started it, `parent`, is gone, the watcher is ended: also
    // while it is still starting, before it can watch for that itself; when
    // that program is gone already, the fork ends here at once.
    static void tieWatcherToParent(qint64 parent);

    // Asks the watcher of a command that only reads, our child and not yet
    // reaped (so its id is still its own), to end the command and all it
    // started at once.
    static void endReadingCommand(qint64 watcherPid);

    // Hands each of the child's output pipes to a reader of its own, no
    // child of ours, that reads until every writer is gone: once we are
    // gone too, the child still never blocks on a full pipe, nor meets one
    // that nobody reads. The readers hold no other descriptor of ours and
    // get the environment given ("NAME=value" entries).
    static void handOverOutput(qint64 pid, const QStringList &environment);
};

} // namespace vendrel
