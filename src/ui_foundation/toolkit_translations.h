#pragma once

#include "models/app_preferences.h"

#include <QReadWriteLock>
#include <QString>
#include <QTranslator>

#include <memory>

namespace vendrel {

// The toolkit's own texts (the folder dialog, a text field's context menu,
// standard buttons) in the window's language, from the translations the
// system ships for the toolkit (qtbase_<locale>.qm; on Debian the package
// qt6-translations-l10n). One translator for the program, installed once
// while it is still empty so that installing it re-translates nothing; its
// content is then swapped with the language, and the root view's own
// language change pass re-translates the widgets.
class ToolkitTranslations : public QTranslator {
public:
    // The program's translator, installed on the application on first use.
    static ToolkitTranslations &instance();

    // Loads the toolkit's texts for the language; none for English (the
    // toolkit's own) or when the system ships none for it. True when texts
    // for the language are loaded.
    bool use(AppLanguage language);
    // The language last passed to use().
    AppLanguage language() const { return _language; }
    // Whether the system's texts for the current language are loaded.
    bool loaded() const { return !isEmpty(); }

    // Where the translations are read from: the toolkit's own folder unless
    // a test points elsewhere (an empty folder restores the toolkit's).
    static void setFolder(const QString &folder);
    static QString folder();

    QString translate(const char *context, const char *sourceText, const char *disambiguation = nullptr,
                      int n = -1) const override;
    bool isEmpty() const override;

private:
    ToolkitTranslations() = default;

    // The toolkit may translate on another thread while the language changes.
    mutable QReadWriteLock _lock;
    std::unique_ptr<QTranslator> _current;
    AppLanguage _language = AppLanguage::english;
};

} // namespace vendrel
