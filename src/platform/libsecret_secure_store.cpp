#include "platform/libsecret_secure_store.h"

#include "core/async_event.h"

#include <QAbstractEventDispatcher>
#include <QByteArray>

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

} // namespace

// The store's connection to the service: none until the first call has
// opened it; while one call opens it, the others wait for that call.
struct LibsecretSecureStore::Connection {
    QString scope;
    SecretService *service = nullptr;
    std::shared_ptr<AsyncEvent> opening;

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

} // namespace

LibsecretSecureStore::LibsecretSecureStore(QString scope) : _connection(std::make_shared<Connection>()) {
    _connection->scope = std::move(scope);
}

LibsecretSecureStore::~LibsecretSecureStore() = default;

QCoro::Task<std::optional<QString>> LibsecretSecureStore::read(QString key) {
    const std::shared_ptr<Connection> connection = _connection;
    const KeyedCall call = co_await callForKey(
        connection, key,
        [](SecretService *service, GHashTable *table, GCancellable *cancel, GAsyncReadyCallback done, gpointer data) {
            secret_service_lookup(service, credentialSchema(), table, cancel, done, data);
        });
    ErrorHolder error;
    SecretValue *value = secret_service_lookup_finish(call.service.get(), call.result.get(), &error.error);
    forgetAfterFailure(*connection, error);
    error.raiseIfSet();
    if (!value) {
        co_return std::nullopt;
    }
    QString text = valueText(value);
    secret_value_unref(value);
    co_return text;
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
    AsyncResultPtr searched =
        co_await GAsyncCall([table, service](GCancellable *cancel, GAsyncReadyCallback done, gpointer data) {
            secret_service_search_for_dbus_paths(service, credentialSchema(), table, cancel, done, data);
        });
    gchar **unlockedPaths = nullptr;
    gchar **lockedPaths = nullptr;
    ErrorHolder error;
    secret_service_search_for_dbus_paths_finish(service, searched.get(), &unlockedPaths, &lockedPaths, &error.error);
    PathsPtr unlocked(unlockedPaths);
    PathsPtr locked(lockedPaths);
    forgetAfterFailure(*connection, error);
    error.raiseIfSet();

    std::vector<std::string> paths;
    for (std::size_t i = 0; i < pathCount(unlocked); ++i) {
        paths.emplace_back(unlocked.get()[i]);
    }
    bool stillLocked = false;
    if (pathCount(locked) > 0) {
        const gchar **toUnlock = const_cast<const gchar **>(locked.get());
        AsyncResultPtr unlocking =
            co_await GAsyncCall([toUnlock, service](GCancellable *cancel, GAsyncReadyCallback done, gpointer data) {
                secret_service_unlock_dbus_paths(service, toUnlock, cancel, done, data);
            });
        gchar **nowUnlocked = nullptr;
        ErrorHolder unlockError;
        secret_service_unlock_dbus_paths_finish(service, unlocking.get(), &nowUnlocked, &unlockError.error);
        const PathsPtr opened(nowUnlocked);
        for (std::size_t i = 0; i < pathCount(opened); ++i) {
            paths.emplace_back(opened.get()[i]);
        }
        // Still locked after the unlock request (for instance a dismissed
        // prompt): the store cannot be read as a whole.
        stillLocked = unlockError.error || pathCount(opened) < pathCount(locked);
    }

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
        AttributesPtr itemAttributes(secret_item_get_attributes(item));
        const auto *key = static_cast<const gchar *>(g_hash_table_lookup(itemAttributes.get(), keyAttribute));
        if (key) {
            entries.emplace_back(QString::fromUtf8(key), valueText(value));
        }
        secret_value_unref(value);
    }
    if (stillLocked) {
        raiseUnavailable(QStringLiteral("the keyring is locked."));
    }
    co_return entries;
}

QCoro::Task<void> LibsecretSecureStore::write(QString key, QString value) {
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
