#pragma once

#include "models/tunnel_profile.h"

#include <QByteArray>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringView>

#include <optional>

namespace vendrel {

// One line of `tunnel-client profiles list`: a profile name, a tab, the
// path of its profile file.
struct TunnelProfileListing {
    QString name;
    QString path;
    bool operator==(const TunnelProfileListing &) const = default;
};

// Reads tunnel-client's profile files as the rest of the system relies on
// them: four keys found with line patterns (at any indentation, first match
// wins), never a YAML parse of the whole file.
class TunnelProfileFileReader {
public:
    // The largest profile file (or batch file it calls) read. tunnel-client
    // writes well under a KiB; anything larger is no profile of its.
    static constexpr qint64 kMaximumFileBytes = 1024 * 1024;

    static const QRegularExpression &listenAddressPattern();
    static const QRegularExpression &tunnelIdPattern();
    static const QRegularExpression &commandPattern();
    static const QRegularExpression &urlPattern();

    // The longest listing line read: a name of at most 128 characters, a
    // tab and a path fit in far less.
    static constexpr qsizetype kMaximumListingLineLength = 8 * 1024;

    // The listed profiles in order: lines without a tab or with an empty
    // name or path are skipped; both sides are trimmed. A line longer than
    // kMaximumListingLineLength, or whose name is not one tunnel-client
    // gives a profile (1 to 128 letters, digits, '.', '_' or '-', a letter
    // or digit first), is skipped too and counted in refused. A name that
    // several lines give is one profile, listed once, by its first line; a
    // path that several names give is kept once, shared by them.
    static QList<TunnelProfileListing> parseProfileListing(const QString &output, qsizetype *refused = nullptr);

    // What one line of the listing (without its line break) gives, by the
    // rules above: nothing, a refused line, or a name and a path (views of
    // the line).
    struct ListingLine {
        enum Kind { skipped, refused, listed } kind = skipped;
        QStringView name;
        QStringView path;
    };
    static ListingLine readListingLine(QStringView raw);

    // Group 1 of the first match, trimmed; "" without a match.
    static QString _matchValue(const QString &text, const QRegularExpression &pattern);
    // Undoes the two escapes of a double-quoted YAML command: \" then \\.
    static QString _unescapeYaml(const QString &text);
    // The --project value of a command (a quoted value without its quotes,
    // else up to the next blank). A command without --project that calls a
    // batch file is searched through that file's text when it can be read.
    static QString projectPathOfCommand(const QString &command);
    // The batch file whose text projectPathOfCommand searches for the
    // command's project; none when the command itself is searched.
    static std::optional<QString> batchFileOfCommand(const QString &command);

    // A profile file's bytes as text: UTF-8, a leading byte-order mark
    // dropped, every malformed sequence a replacement character (as
    // tunnel-client itself passes over such bytes).
    static QString decodeProfileText(const QByteArray &bytes);
    // Whether the file's bytes read back whole as UTF-8 text; false also
    // when it cannot be read.
    static bool isUtf8ProfileFile(const QString &path);

    // A freshly read profile: the file's values, state unknown, "Not
    // checked". Never raises.
    static TunnelProfile parseProfileYaml(const QString &path, const QString &name, const QString &yaml);
};

} // namespace vendrel
