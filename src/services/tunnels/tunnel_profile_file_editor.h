#pragma once

#include "models/tunnel_profile.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

namespace vendrel {

// A validated change of a profile's settings, ready to be written.
struct ProfileConfigurationEdit {
    QString name;        // the new profile name, trimmed
    QString text;        // the new file text
    QString sourcePath;  // the profile file now (F)
    QString targetPath;  // the file the text belongs in (N)
    // Whether the file moves to a new name; a change of letter case only
    // keeps the old file name.
    bool movesFile = false;
    // Where the file is once the edit is written.
    QString writtenPath() const { return movesFile ? targetPath : sourcePath; }
};

// The line edits of tunnel-client profile files. Settings are changed on the
// lines that regular expressions find, never through a parsed YAML tree, so
// comments, key order and line breaks elsewhere stay exactly as they were.
class TunnelProfileFileEditor {
public:
    TunnelProfileFileEditor() = delete;

    // Backslashes doubled, then double quotes escaped: safe inside a
    // double-quoted YAML string.
    static QString escapeYaml(const QString &text);

    // The names tunnel-client itself accepts: a letter or digit, then up to
    // 127 letters, digits, ".", "_" or "-" (ASCII). Cheap enough for every
    // line of a listing.
    static bool isAcceptedProfileName(QStringView name);
    // Line breaks, tabs and other control characters, Unicode line and
    // paragraph separators included.
    static bool hasControlCharacters(const QString &text);

    // Checks every setting and builds the new text; raises a StateError
    // with the first refusal. Reads the file system (the project folder,
    // the target file) but writes nothing.
    static ProfileConfigurationEdit planConfigurationUpdate(const QString &listenAddress, const QString &command,
                                                            const QString &mcpServerUrl, const QString &profileName,
                                                            const TunnelProfile &profile,
                                                            const QString &projectFolder);

    // Writes a planned edit: F + ".bak", then the text to N + ".tmp-" +
    // stamp, moved onto F, or onto N with F deleted afterwards.
    static void writeConfigurationEdit(const ProfileConfigurationEdit &edit, const QString &stamp);

    // Replaces a profile file's whole text: F + ".bak", then F + ".tmp-" +
    // stamp moved onto F. Gives the text written.
    static QString replaceProfileText(const QString &path, const QString &text, const QString &stamp);

    // The bytes of a profile file that is to be rewritten, decoded
    // strictly: raises a StateError naming the file when they are not
    // UTF-8, as a rewrite would lose them.
    static QString decodeRewritableText(const QByteArray &bytes, const QString &path);
    // The bytes that replace a profile file: the text in UTF-8, after a
    // byte-order mark when the old file began with one.
    static QByteArray encodeLikeFile(const QString &text, const QByteArray &oldBytes);

    // The text with its bare line feeds turned into CR LF when the old text
    // ended every line with CR LF and the new one uses bare line feeds only:
    // an editor that hands back "\n" does not change the file's style.
    static QString keepLineBreakStyle(const QString &oldText, const QString &newText);
};

} // namespace vendrel
