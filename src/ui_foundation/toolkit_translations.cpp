#include "ui_foundation/toolkit_translations.h"

#include "ui_foundation/app_localizations.h"

#include <QCoreApplication>
#include <QLibraryInfo>

#include <string_view>
#include <unordered_set>

namespace vendrel {

namespace {

QString &folderOverride() {
    static QString folder;
    return folder;
}

// The toolkit's texts that are not its controls' but reasons quoted inside
// error messages (a file that cannot be opened, a refused connection, a
// library that does not load). Error messages are English in every language
// of the window, so these stay the toolkit's own.
bool quotedInErrorMessages(const char *context) {
    static const std::unordered_set<std::string_view> contexts = {
        "QAbstractSocket",     "QDnsLookup",       "QDnsLookupRunnable",
        "QDtls",               "QDtlsClientVerifier", "QFile",
        "QFileDevice",         "QFtp",             "QHostInfo",
        "QHostInfoAgent",      "QHttp",            "QHttpSocketEngine",
        "QIODevice",           "QJsonParseError",  "QLibrary",
        "QLocalServer",        "QLocalSocket",     "QNativeSocketEngine",
        "QNetworkAccessCacheBackend", "QNetworkAccessDataBackend", "QNetworkAccessDebugPipeBackend",
        "QNetworkAccessFileBackend",  "QNetworkAccessFtpBackend",  "QNetworkReply",
        "QNetworkReplyHttpImpl", "QNetworkReplyImpl", "QNetworkSession",
        "QNetworkSessionPrivateImpl", "QPluginLoader", "QProcess",
        "QRegularExpression",  "QSaveFile",        "QSctpSocket",
        "QSharedMemory",       "QSocks5SocketEngine", "QSslDiffieHellmanParameter",
        "QSslSocket",          "QStandardPaths",   "QSystemSemaphore",
        "QTcpServer",          "QUdpSocket",       "QXml",
        "QXmlStream",          "QDomParser",       "QCommandLineParser"};
    return context != nullptr && contexts.count(std::string_view(context)) > 0;
}

} // namespace

ToolkitTranslations &ToolkitTranslations::instance() {
    static ToolkitTranslations *translations = [] {
        auto *created = new ToolkitTranslations();
        // Parented to the application: removed and freed with it. Empty
        // here, so installing it sends no language change of its own.
        created->setParent(QCoreApplication::instance());
        QCoreApplication::installTranslator(created);
        return created;
    }();
    return *translations;
}

void ToolkitTranslations::setFolder(const QString &folder) { folderOverride() = folder; }

QString ToolkitTranslations::folder() {
    return folderOverride().isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : folderOverride();
}

bool ToolkitTranslations::use(AppLanguage language) {
    _language = language;
    std::unique_ptr<QTranslator> translator;
    const auto swap = [this, &translator] {
        QWriteLocker locker(&_lock);
        _current.swap(translator);
    };
    if (language == AppLanguage::english) {
        swap();
        return false;
    }
    translator = std::make_unique<QTranslator>();
    // qtbase_zh_CN.qm for Chinese; the locale's other names (zh_Hans_CN, zh)
    // are tried too.
    if (!translator->load(AppLocalizations(language).locale(), QStringLiteral("qtbase"), QStringLiteral("_"), folder()) ||
        translator->isEmpty()) {
        translator.reset();
        swap();
        return false;
    }
    swap();
    return true;
}

QString ToolkitTranslations::translate(const char *context, const char *sourceText, const char *disambiguation,
                                       int n) const {
    if (quotedInErrorMessages(context)) {
        return QString();
    }
    QReadLocker locker(&_lock);
    return _current ? _current->translate(context, sourceText, disambiguation, n) : QString();
}

bool ToolkitTranslations::isEmpty() const {
    QReadLocker locker(&_lock);
    return !_current || _current->isEmpty();
}

} // namespace vendrel
