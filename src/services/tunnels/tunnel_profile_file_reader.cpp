#include "services/tunnels/tunnel_profile_file_reader.h"

#include "utils/strict_utf8.h"

#include <QDir>
#include <QStringDecoder>

namespace vendrel {

namespace {

QRegularExpression lineKeyPattern(const char *pattern) {
    return QRegularExpression(QString::fromLatin1(pattern), QRegularExpression::MultilineOption);
}

} // namespace

const QRegularExpression &TunnelProfileFileReader::listenAddressPattern() {
    static const QRegularExpression pattern = lineKeyPattern(R"(^\s*listen_addr\s*:\s*["']?([^"'\r\n#]+))");
    return pattern;
}

const QRegularExpression &TunnelProfileFileReader::tunnelIdPattern() {
    static const QRegularExpression pattern =
        lineKeyPattern(R"(^\s*(?:tunnel_id|tunnel-id)\s*:\s*["']?([^"'\r\n#]+))");
    return pattern;
}

const QRegularExpression &TunnelProfileFileReader::commandPattern() {
    static const QRegularExpression pattern = lineKeyPattern(R"re(^\s*command\s*:\s*"((?:\\.|[^"])*)")re");
    return pattern;
}

const QRegularExpression &TunnelProfileFileReader::urlPattern() {
    static const QRegularExpression pattern = lineKeyPattern(R"(^\s*url\s*:\s*["']?([^"'\r\n#]+))");
    return pattern;
}

QList<TunnelProfileListing> TunnelProfileFileReader::parseProfileListing(const QString &output) {
    QString text = output;
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QList<TunnelProfileListing> listings;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &raw : lines) {
        const QString line = raw.trimmed();
        const qsizetype tab = line.indexOf(QLatin1Char('\t'));
        if (line.isEmpty() || tab < 0) {
            continue;
        }
        const QString name = line.left(tab).trimmed();
        const QString path = line.mid(tab + 1).trimmed();
        if (name.isEmpty() || path.isEmpty()) {
            continue;
        }
        listings.append(TunnelProfileListing{name, path});
    }
    return listings;
}

QString TunnelProfileFileReader::decodeProfileText(const QByteArray &bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    return decoder.decode(bytes);
}

bool TunnelProfileFileReader::isUtf8ProfileFile(const QString &path) {
    return readStrictUtf8File(path, kMaximumFileBytes).has_value();
}

QString TunnelProfileFileReader::_matchValue(const QString &text, const QRegularExpression &pattern) {
    const QRegularExpressionMatch match = pattern.match(text);
    return match.hasMatch() ? match.captured(1).trimmed() : QString();
}

QString TunnelProfileFileReader::_unescapeYaml(const QString &text) {
    QString unescaped = text;
    unescaped.replace(QLatin1String("\\\""), QLatin1String("\""));
    unescaped.replace(QLatin1String("\\\\"), QLatin1String("\\"));
    return unescaped;
}

QString TunnelProfileFileReader::projectPathOfCommand(const QString &command) {
    static const QRegularExpression batchCall(QStringLiteral(R"re(\bcall\s+"([^"]+\.cmd)")re"),
                                              QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression projectArgument(QStringLiteral(R"re(--project\s+(?:"([^"]+)"|(\S+)))re"),
                                                    QRegularExpression::CaseInsensitiveOption);
    QString searched = command;
    if (!command.toLower().contains(QLatin1String("--project"))) {
        const QRegularExpressionMatch call = batchCall.match(command);
        if (call.hasMatch() && !call.captured(1).isEmpty()) {
            // The batch file's path, with the platform's separators.
            const QString batchPath = QDir::toNativeSeparators(call.captured(1));
            if (const std::optional<QString> text = readStrictUtf8File(batchPath, kMaximumFileBytes)) {
                searched = *text;
            }
        }
    }
    const QRegularExpressionMatch match = projectArgument.match(searched);
    if (!match.hasMatch()) {
        return QString();
    }
    return match.hasCaptured(1) ? match.captured(1) : match.captured(2);
}

TunnelProfile TunnelProfileFileReader::parseProfileYaml(const QString &path, const QString &name, const QString &yaml) {
    TunnelProfileData data;
    data.name = name;
    data.path = path;
    data.rawYaml = yaml;
    data.healthAddress = _matchValue(yaml, listenAddressPattern());
    data.tunnelId = _matchValue(yaml, tunnelIdPattern());
    data.mcpServerUrl = _matchValue(yaml, urlPattern());
    const QRegularExpressionMatch command = commandPattern().match(yaml);
    data.command = command.hasMatch() ? _unescapeYaml(command.captured(1)) : QString();
    data.projectPath = projectPathOfCommand(data.command);
    return TunnelProfile(std::move(data));
}

} // namespace vendrel
