#include "platform/libsecret_secure_store.h"

#include "core/async_event.h"

#include <QAbstractEventDispatcher>
#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <coroutine>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// GLib after Qt: its headers use names that Qt's keywords would clash with
// (we build without those keywords). The D-Bus path calls (searching by
// path, unlocking paths) are only declared under this acknowledgement; they
// have not changed since libsecret 0.18.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

namespace vendrel {

namespace {

const SecretSchema *credentialSchema() {
    static const SecretSchema schema = [] {
        SecretSchema value{};
        value.name = LibsecretSecureStore::schemaName;
        value.flags = SECRET_SCHEMA_NONE;
        value.attributes[0].name = LibsecretSecureStore::keyAttribute;
        value.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        value.attributes[1].name = LibsecretSecureStore::scopeAttribute;
        value.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return value;
    }();
    return &schema;
}

[[noreturn]] void raiseUnavailable(const QString &reason) {
    throw SecureStoreError(QStringLiteral("Secure store unavailable: ") + reason);
}

[[noreturn]] void raiseLocked() {
    throw SecureStoreLockedError(QStringLiteral("Secure store unavailable: the keyring is locked."));
}

struct ErrorHolder {
    GError *error = nullptr;
    ~ErrorHolder() {
        if (error) {
            g_error_free(error);
        }
    }
    void raiseIfSet() const {
        if (error) {
            raiseUnavailable(QString::fromUtf8(error->message));
        }
    }
};

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using AsyncResultPtr = std::unique_ptr<GAsyncResult, GObjectUnref>;

struct HashTableUnref {
    void operator()(GHashTable *table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

// The attributes every entry of a store carries: its scope, when it has one.
AttributesPtr scopeAttributes(const QString &scope) {
    GHashTable *attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    if (!scope.isEmpty()) {
        g_hash_table_insert(attributes, g_strdup(LibsecretSecureStore::scopeAttribute),
                            g_strdup(scope.toUtf8().constData()));
    }
    return AttributesPtr(attributes);
}

AttributesPtr attributesFor(const QString &scope, const QString &key) {
    AttributesPtr attributes = scopeAttributes(scope);
    g_hash_table_insert(attributes.get(), g_strdup(LibsecretSecureStore::keyAttribute),
                        g_strdup(key.toUtf8().constData()));
    return attributes;
}

struct StrvFree {
    void operator()(gchar **strings) const { g_strfreev(strings); }
};
using PathsPtr = std::unique_ptr<gchar *, StrvFree>;

std::size_t pathCount(const PathsPtr &paths) { return paths ? g_strv_length(paths.get()) : 0; }

// Our callbacks are dispatched by the GLib main context; that only happens
// when Qt's event loop is GLib's (the default on Linux). Refuse clearly
// rather than wait forever on any other loop.
void requireGlibEventLoop() {
    const QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher || !dispatcher->inherits("QEventDispatcherGlib")) {
        raiseUnavailable(QStringLiteral("the event loop does not dispatch GLib callbacks."));
    }
}

// One libsecret call in flight. The shared state outlives the awaiting
// coroutine, so a late callback finds it whatever happened meanwhile.
struct PendingCall {
    GCancellable *cancellable = g_cancellable_new();
    GAsyncResult *result = nullptr;
    std::coroutine_handle<> waiting;

    ~PendingCall() {
        if (result) {
            g_object_unref(result);
        }
        g_object_unref(cancellable);
    }
};

// co_await GAsyncCall(start) runs start(cancellable, callback, userData)
// and resumes with the GAsyncResult handed to the callback.
class GAsyncCall {
public:
    using Starter = std::function<void(GCancellable *, GAsyncReadyCallback, gpointer)>;

    explicit GAsyncCall(Starter start) : _start(std::move(start)), _call(std::make_shared<PendingCall>()) {}
    GAsyncCall(GAsyncCall &&) noexcept = default;
    GAsyncCall &operator=(GAsyncCall &&) = delete;
    ~GAsyncCall() {
        if (_call && _call->waiting) {
            // The awaiting coroutine went away: cancel and never resume it.
            _call->waiting = nullptr;
            g_cancellable_cancel(_call->cancellable);
        }
    }

    bool await_ready() const noexcept { return false; }

    bool await_suspend(std::coroutine_handle<> handle) {
        _start(_call->cancellable, &GAsyncCall::finished, new std::shared_ptr<PendingCall>(_call));
        if (_call->result) {
            return false; // finished at once
        }
        _call->waiting = handle;
        return true;
    }

    AsyncResultPtr await_resume() {
        GAsyncResult *result = _call->result;
        _call->result = nullptr;
        return AsyncResultPtr(result);
    }

private:
    static void finished(GObject *, GAsyncResult *result, gpointer userData) {
        std::unique_ptr<std::shared_ptr<PendingCall>> holder(static_cast<std::shared_ptr<PendingCall> *>(userData));
        const std::shared_ptr<PendingCall> call = *holder;
        call->result = G_ASYNC_RESULT(g_object_ref(result));
        if (const std::coroutine_handle<> waiting = call->waiting) {
            call->waiting = nullptr;
            waiting.resume();
        }
    }

    Starter _start;
    std::shared_ptr<PendingCall> _call;
};

using KeyedStarter =
    std::function<void(SecretService *, GHashTable *, GCancellable *, GAsyncReadyCallback, gpointer)>;

QString valueText(SecretValue *value) {
    gsize length = 0;
    const gchar *bytes = secret_value_get(value, &length);
    return QString::fromUtf8(bytes, static_cast<qsizetype>(length));
}

// An unlock prompt that is out. The calls that met the lock wait for its
// answer, each for a bounded time.
struct PendingUnlock {
    bool answered = false;
    bool unlocked = false;
    // A call stopped waiting before the answer came: later calls do not
    // wait for this prompt again (until the user asks to try again).
    bool waitedOut = false;
    std::vector<std::shared_ptr<AsyncEvent>> wakes;
};

} // namespace

// The store's connection to the service: none until the first call has
// opened it; while one call opens it, the others wait for that call.
struct LibsecretSecureStore::Connection {
    QString scope;
    std::chrono::milliseconds unlockWait{0};
    SecretService *service = nullptr;
    std::shared_ptr<AsyncEvent> opening;
    // The prompt that is out, if any, and whether the last one was
    // dismissed (no prompt again until the user acts).
    std::shared_ptr<PendingUnlock> unlocking;
    bool unlockDeclined = false;

    ~Connection() { forget(); }
    void forget() {
        if (service) {
            g_object_unref(service);
            service = nullptr;
        }
    }
};

namespace {

using Connection = LibsecretSecureStore::Connection;

// The connection, opened (with its encryption session) by the first call
// that needs it. Holds a reference for the caller while it runs.
QCoro::Task<SecretService *> openedService(std::shared_ptr<Connection> connection) {
    requireGlibEventLoop();
    while (!connection->service) {
        if (const std::shared_ptr<AsyncEvent> opening = connection->opening) {
            co_await opening->wait();
            continue;
        }
        auto opening = std::make_shared<AsyncEvent>();
        connection->opening = opening;
        AsyncResultPtr result = co_await GAsyncCall([](GCancellable *cancel, GAsyncReadyCallback done, gpointer data) {
            secret_service_get(SECRET_SERVICE_OPEN_SESSION, cancel, done, data);
        });
        ErrorHolder error;
        SecretService *service = secret_service_get_finish(result.get(), &error.error);
        if (service && !error.error) {
            connection->service = service;
        } else if (service) {
            g_object_unref(service);
        }
        connection->opening.reset();
        // The waiting calls go on (or try again) once this step has ended.
        opening->set();
        error.raiseIfSet();
        if (!connection->service) {
            raiseUnavailable(QStringLiteral("the Secret Service could not be reached."));
        }
    }
    co_return SECRET_SERVICE(g_object_ref(connection->service));
}

using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;

// A call failed: a later one opens the connection again (the service may
// have been restarted).
void forgetAfterFailure(Connection &connection, const ErrorHolder &error) {
    if (error.error) {
        connection.forget();
    }
}

// One libsecret call over the attributes that select a key, through the
// store's connection, which it holds until its result has been read.
struct KeyedCall {
    ServicePtr service;
    AsyncResultPtr result;
};

QCoro::Task<KeyedCall> callForKey(std::shared_ptr<Connection> connection, QString key, KeyedStarter start) {
    KeyedCall call;
    SecretService *opened = co_await openedService(connection);
    call.service.reset(opened);
    AttributesPtr attributes = attributesFor(connection->scope, key);
    GHashTable *table = attributes.get();
    SecretService *service = opened;
    call.result = co_await GAsyncCall([service, table, &start](GCancellable *cancel, GAsyncReadyCallback done,
                                                               gpointer data) { start(service, table, cancel, done, data); });
    co_return call;
}

struct UnlockCall {
    std::shared_ptr<Connection> connection;
    std::shared_ptr<PendingUnlock> pending;
    ServicePtr service;
};

void unlockAnswered(GObject *, GAsyncResult *result, gpointer data) {
    const std::unique_ptr<UnlockCall> call(static_cast<UnlockCall *>(data));
    gchar **unlockedPaths = nullptr;
    ErrorHolder error;
    secret_service_unlock_dbus_paths_finish(call->service.get(), result, &unlockedPaths, &error.error);
    const PathsPtr unlocked(unlockedPaths);
    PendingUnlock &pending = *call->pending;
    pending.answered = true;
    pending.unlocked = !error.error && pathCount(unlocked) > 0;
    Connection &connection = *call->connection;
    if (connection.unlocking == call->pending) {
        connection.unlocking.reset();
        connection.unlockDeclined = !pending.unlocked;
    }
    for (const std::shared_ptr<AsyncEvent> &wake : pending.wakes) {
        wake->set();
    }
    pending.wakes.clear();
}

// Asks once to unlock the given locked entries, or joins the prompt that is
// already out; true when they were unlocked. Raises nothing: a dismissed
// prompt, a failed unlock and an answer that does not come within the
// connection's wait all give false.
QCoro::Task<bool> unlockOnce(std::shared_ptr<Connection> connection, SecretService *service, const gchar **paths) {
    if (connection->unlockDeclined) {
        co_return false;
    }
    std::shared_ptr<PendingUnlock> pending = connection->unlocking;
    if (!pending) {
        pending = std::make_shared<PendingUnlock>();
        connection->unlocking = pending;
        // Never cancelled: libsecret 0.20 does not answer a call whose
        // prompt was cancelled. A call that stops waiting leaves the prompt
        // to the user and its answer to this callback.
        secret_service_unlock_dbus_paths(service, paths, nullptr, &unlockAnswered,
                                         new UnlockCall{connection, pending, ServicePtr(SECRET_SERVICE(g_object_ref(service)))});
    } else if (pending->waitedOut) {
        co_return false;
    }
    if (!pending->answered) {
        auto wake = std::make_shared<AsyncEvent>();
        pending->wakes.push_back(wake);
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, [wake] { wake->set(); });
        limit.start(connection->unlockWait);
        co_await wake->wait();
        if (!pending->answered) {
            pending->waitedOut = true;
        }
    }
    co_return pending->answered && pending->unlocked;
}

// The paths of the unlocked entries that match the attributes, and whether
// any matching entry stays locked. A locked match is unlocked first, as
// unlockOnce allows.
struct FoundPaths {
    std::vector<std::string> unlocked;
    bool locked = false;
};

QCoro::Task<FoundPaths> searchPaths(std::shared_ptr<Connection> connection, SecretService *service,
                                    GHashTable *table) {
    FoundPaths found;
    for (int search = 1;; ++search) {
        AsyncResultPtr searched =
            co_await GAsyncCall([table, service](GCancellable *cancel, GAsyncReadyCallback done, gpointer data) {
                secret_service_search_for_dbus_paths(service, credentialSchema(), table, cancel, done, data);
            });
        gchar **unlockedPaths = nullptr;
        gchar **lockedPaths = nullptr;
        ErrorHolder error;
        secret_service_search_for_dbus_paths_finish(service, searched.get(), &unlockedPaths, &lockedPaths,
                                                    &error.error);
        const PathsPtr unlocked(unlockedPaths);
        const PathsPtr locked(lockedPaths);
        forgetAfterFailure(*connection, error);
        error.raiseIfSet();
        found.unlocked.clear();
        for (std::size_t i = 0; i < pathCount(unlocked); ++i) {
            found.unlocked.emplace_back(unlocked.get()[i]);
        }
        found.locked = pathCount(locked) > 0;
        // Searched again once after an unlock, for the entries it opened.
        if (!found.locked || search == 2) {
            co_return found;
        }
        const bool opened = co_await unlockOnce(connection, service, const_cast<const gchar **>(locked.get()));
        if (!opened) {
            co_return found;
        }
    }
}

} // namespace

LibsecretSecureStore::LibsecretSecureStore(QString scope, std::chrono::milliseconds unlockWait)
    : _connection(std::make_shared<Connection>()) {
    _connection->scope = std::move(scope);
    _connection->unlockWait = unlockWait;
}

void LibsecretSecureStore::allowUnlockPrompt() {
    _connection->unlockDeclined = false;
    if (_connection->unlocking) {
        _connection->unlocking->waitedOut = false; // wait for the open prompt again
    }
}

LibsecretSecureStore::~LibsecretSecureStore() = default;

QCoro::Task<std::optional<QString>> LibsecretSecureStore::read(QString key) {
    const std::shared_ptr<Connection> connection = _connection;
    SecretService *service = co_await openedService(connection);
    const ServicePtr held(service);
    AttributesPtr attributes = attributesFor(connection->scope, key);
    const FoundPaths found = co_await searchPaths(connection, service, attributes.get());
    for (const std::string &path : found.unlocked) {
        const char *itemPath = path.c_str();
        AsyncResultPtr loaded =
            co_await GAsyncCall([itemPath, service](GCancellable *cancel, GAsyncReadyCallback done, gpointer data) {
                secret_service_get_secret_for_dbus_path(service, itemPath, cancel, done, data);
            });
        ErrorHolder error;
        SecretValue *value = secret_service_get_secret_for_dbus_path_finish(service, loaded.get(), &error.error);
        if (!value) {
            continue; // gone since the search
        }
        QString text = valueText(value);
        secret_value_unref(value);
        co_return text;
    }
    if (found.locked) {
        raiseLocked();
    }
    co_return std::nullopt;
}

QCoro::Task<SecureStoreEntries> LibsecretSecureStore::readAll() {
    const std::shared_ptr<Connection> connection = _connection;
    SecretService *service = co_await openedService(connection);
    const ServicePtr held(service);
    AttributesPtr attributes = scopeAttributes(connection->scope);
    GHashTable *table = attributes.get();
    // The search gives the entries' paths only; each entry is then opened
    // and loaded by itself, so an entry removed meanwhile (by another
    // program, or another window of ours) is simply left out. A search that
    // opens every entry it found fails as a whole when one of them is gone
    // by then (and libsecret 0.20 then answers that search a second time).
    const FoundPaths found = co_await searchPaths(connection, service, table);
    if (found.locked) {
        // Still locked after the unlock request (for instance a dismissed
        // prompt): the store cannot be read as a whole.
        raiseLocked();
    }
    const std::vector<std::string> &paths = found.unlocked;

    SecureStoreEntries entries;
    for (const std::string &path : paths) {
        const char *itemPath = path.c_str();
        AsyncResultPtr made =
            co_await GAsyncCall([itemPath, service](GCancellable *cancel, GAsyncReadyCallback done, gpointer data) {
                secret_item_new_for_dbus_path(service, itemPath, SECRET_ITEM_NONE, cancel, done, data);
            });
        ErrorHolder makeError;
        const std::unique_ptr<SecretItem, GObjectUnref> ownedItem(
            secret_item_new_for_dbus_path_finish(made.get(), &makeError.error));
        SecretItem *item = ownedItem.get();
        if (!item) {
            continue; // gone since the search
        }
        AttributesPtr itemAttributes(secret_item_get_attributes(item));
        const auto *key = static_cast<const gchar *>(g_hash_table_lookup(itemAttributes.get(), keyAttribute));
        // The search matched the scope's attribute; a store without a scope
        // has nothing to match on, so an entry another scope marked as its
        // own is left out here, its secret unread.
        const auto *itemScope = static_cast<const gchar *>(g_hash_table_lookup(itemAttributes.get(), scopeAttribute));
        if (!key || (itemScope == nullptr) != connection->scope.isEmpty()) {
            continue;
        }
        AsyncResultPtr loaded = co_await GAsyncCall([item](GCancellable *cancel, GAsyncReadyCallback done, gpointer data) {
            secret_item_load_secret(item, cancel, done, data);
        });
        ErrorHolder loadError;
        if (!secret_item_load_secret_finish(item, loaded.get(), &loadError.error)) {
            continue; // gone since it was opened
        }
        SecretValue *value = secret_item_get_secret(item);
        if (!value) {
            continue;
        }
        entries.emplace_back(QString::fromUtf8(key), valueText(value));
        secret_value_unref(value);
    }
    co_return entries;
}

QCoro::Task<void> LibsecretSecureStore::write(QString key, QString value) {
    // The user acts: a locked keyring may ask again (the write itself asks
    // to unlock the collection it writes to).
    allowUnlockPrompt();
    const QByteArray label = QStringLiteral("Vendrel: %1").arg(key).toUtf8();
    QByteArray secret = value.toUtf8();
    SecretValue *secretValue = secret_value_new(secret.constData(), secret.size(), "text/plain");
    secret.fill('\0');
    std::unique_ptr<SecretValue, decltype(&secret_value_unref)> ownedValue(secretValue, &secret_value_unref);
    const std::shared_ptr<Connection> connection = _connection;
    const KeyedCall call = co_await callForKey(
        connection, key,
        [&label, secretValue](SecretService *service, GHashTable *table, GCancellable *cancel,
                              GAsyncReadyCallback done, gpointer data) {
            secret_service_store(service, credentialSchema(), table, SECRET_COLLECTION_DEFAULT, label.constData(),
                                 secretValue, cancel, done, data);
        });
    ErrorHolder error;
    secret_service_store_finish(call.service.get(), call.result.get(), &error.error);
    forgetAfterFailure(*connection, error);
    error.raiseIfSet();
}

QCoro::Task<void> LibsecretSecureStore::remove(QString key) {
    const std::shared_ptr<Connection> connection = _connection;
    const KeyedCall call = co_await callForKey(
        connection, key,
        [](SecretService *service, GHashTable *table, GCancellable *cancel, GAsyncReadyCallback done, gpointer data) {
            secret_service_clear(service, credentialSchema(), table, cancel, done, data);
        });
    ErrorHolder error;
    // False without an error: there was nothing to remove.
    secret_service_clear_finish(call.service.get(), call.result.get(), &error.error);
    forgetAfterFailure(*connection, error);
    error.raiseIfSet();
}

} // namespace vendrel
