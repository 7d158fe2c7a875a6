/*
 * Collects identifiers by reading each configured file in turn and splitting it into trimmed,
 * non-blank lines. The order of files and lines is kept, and repeated values are not merged. A
 * file that fails is passed over, so the rest still count.
 */
#include "platform/machine_identifier_source.h"

#include <QFile>
#include <QRegularExpression>

namespace vendrel {

QStringList FileMachineIdentifierSource::defaultFiles() {
    return {QStringLiteral("/etc/machine-id"), QStringLiteral("/sys/class/dmi/id/product_uuid"),
            QStringLiteral("/sys/class/dmi/id/product_serial")};
}

FileMachineIdentifierSource::FileMachineIdentifierSource(QStringList files) : _files(std::move(files)) {}

QCoro::Task<QStringList> FileMachineIdentifierSource::identifiers() {
    // The pair comes first so that a CR LF counts as one break, not two.
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\n|\r"));
    QStringList found;
    for (const QString &path : _files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        // These files are a few bytes long; a bound keeps an odd one harmless.
        const QByteArray bytes = file.read(4096);
        // A failed read drops the whole file, including bytes already read.
        if (file.error() != QFileDevice::NoError) {
            continue;
        }
        for (const QString &line : QString::fromUtf8(bytes).split(lineBreak)) {
            const QString trimmed = line.trimmed();
            if (!trimmed.isEmpty()) {
                found.append(trimmed);
            }
        }
    }
    co_return found;
}

std::shared_ptr<MachineIdentifierSource> createSystemMachineIdentifierSource() {
    return std::make_shared<FileMachineIdentifierSource>();
}

} // namespace vendrel
