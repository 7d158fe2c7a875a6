/*
 * Binds the secure store interface to its libsecret implementation and builds its base error.
 */
#include "platform/secure_store.h"

#include "platform/libsecret_secure_store.h"

namespace vendrel {

// toStdString() encodes as UTF-8, which text() relies on when it decodes what().
SecureStoreError::SecureStoreError(const QString &message) : std::runtime_error(message.toStdString()) {}

std::shared_ptr<SecureStore> createSystemSecureStore() { return std::make_shared<LibsecretSecureStore>(); }

} // namespace vendrel
