#pragma once

#include <QString>

namespace vendrel::test {

// Writes an executable /bin/sh script with the given body at path (creating
// its folders) and gives the path.
QString writeScript(const QString &path, const QString &body);

} // namespace vendrel::test
