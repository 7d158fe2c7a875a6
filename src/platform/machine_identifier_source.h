#pragma once

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>

namespace vendrel {

// The machine's hardware and system identifiers, from which the installation
// id is derived.
class MachineIdentifierSource {
public:
    virtual ~MachineIdentifierSource() = default;
    // One identifier per entry, trimmed, blank ones dropped; empty when none
    // can be read. Never raises.
    virtual QCoro::Task<QStringList> identifiers() = 0;
};

// Reads identifiers from files, one per non-blank line; a file that is
// missing or cannot be read is simply absent.
class FileMachineIdentifierSource final : public MachineIdentifierSource {
public:
    // /etc/machine-id, then the DMI product UUID and serial number (readable
    // by root only on most systems).
    static QStringList defaultFiles();

    explicit FileMachineIdentifierSource(QStringList files = defaultFiles());
    QCoro::Task<QStringList> identifiers() override;

private:
    QStringList _files;
};

std::shared_ptr<MachineIdentifierSource> createSystemMachineIdentifierSource();

} // namespace vendrel
