#pragma once

// The pure parts of the Windows launch through CreateProcessW: the command
// line, argument quoting, the UTF-16 environment block and the error text.
// The Windows build wires them to kernel32; here they are plain functions.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace vendrel {

class WindowsHiddenProcessLauncher {
public:
    using EnvironmentEntries = QList<std::pair<QString, QString>>;

    // CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, and nothing else.
    static constexpr unsigned long kCreationFlags = 0x08000400;

    // The inverse of the Microsoft C runtime's command-line parsing.
    static QString _quoteWindowsArgument(const QString &text);

    // The executable and the arguments, each quoted, joined with one blank.
    static QString _buildCommandLine(const QString &executable, const QStringList &arguments);

    // The block for CreateProcessW: none for no overlay (the child inherits
    // the environment); otherwise the current environment with the overlay
    // laid over it, keys compared and ordered ignoring case (an existing key
    // keeps its spelling), each "key=value" followed by NUL, plus one NUL.
    // Entries with an empty key, "=" or NUL in the key, or NUL in the value
    // are skipped.
    static std::optional<QString> _buildEnvironmentBlock(const EnvironmentEntries &environment,
                                                         const EnvironmentEntries &current);
    // The same over the application's own environment.
    static std::optional<QString> _buildEnvironmentBlock(const EnvironmentEntries &environment);

    // "CreateProcessW failed with Windows error <code>."
    static QString _createProcessFailure(unsigned long errorCode);
};

} // namespace vendrel
