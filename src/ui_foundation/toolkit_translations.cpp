#include "ui_foundation/toolkit_translations.h"

#include "ui_foundation/app_localizations.h"

#include <QCoreApplication>
#include <QLibraryInfo>

namespace vendrel {

namespace {

QString &folderOverride() {
    static QString folder;
    return folder;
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
    QReadLocker locker(&_lock);
    return _current ? _current->translate(context, sourceText, disambiguation, n) : QString();
}

bool ToolkitTranslations::isEmpty() const {
    QReadLocker locker(&_lock);
    return !_current || _current->isEmpty();
}

} // namespace vendrel
