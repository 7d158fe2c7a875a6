#pragma once

#include <QString>

namespace vendrel::test {

// Writes a small shell script at path (creating its folders) and marks it
// executable by its owner.
void writeExecutable(const QString &path);

} // namespace vendrel::test
