#include "support/keyring.h"

#include <QUuid>

namespace vendrel::test {

bool hasTestKeyring() { return !qEnvironmentVariableIsEmpty("VENDREL_TEST_SECRET_SERVICE"); }

QString uniqueKey(const QString &prefix) { return prefix + QUuid::createUuid().toString(QUuid::WithoutBraces); }

} // namespace vendrel::test
