/*
 * Writes a script that does nothing and exits with 0, then sets its owner permissions, throwing
 * when that fails.
 */
#include "support/executable_files.h"

#include "support/test_support.h"

#include <QFile>

#include <stdexcept>

namespace vendrel::test {

void writeExecutable(const QString &path) {
    writeAll(path, "#!/bin/sh\nexit 0\n");
    if (!QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        throw std::runtime_error(("Cannot make executable: " + path).toStdString());
    }
}

} // namespace vendrel::test
