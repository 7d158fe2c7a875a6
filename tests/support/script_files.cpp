/*
 * Writes a shell script with its interpreter line first, creates missing folders, and throws if
 * the file cannot be given its owner-only read, write and execute permissions.
 */
#include "support/script_files.h"

#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace vendrel::test {

QString writeScript(const QString &path, const QString &body) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    writeAll(path, ("#!/bin/sh\n" + body + "\n").toUtf8());
    if (!QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        throw std::runtime_error(("Cannot make executable: " + path).toStdString());
    }
    return path;
}

} // namespace vendrel::test
