#pragma once

#include <QString>
#include <QStringList>

#include <vector>

// GLib after Qt (its headers clash with Qt's keywords).
#include <glib.h>

namespace vendrel::test {

// Every GLib warning and critical (libsecret's failed assertions among them)
// logged while it lives, by domain.
class GlibWarnings {
public:
    GlibWarnings() {
        for (const char *domain : kDomains) {
            _handlers.push_back(g_log_set_handler(
                domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL), &GlibWarnings::note,
                this));
        }
    }
    ~GlibWarnings() {
        for (std::size_t i = 0; i < _handlers.size(); ++i) {
            g_log_remove_handler(kDomains[i], _handlers[i]);
        }
    }
    GlibWarnings(const GlibWarnings &) = delete;
    GlibWarnings &operator=(const GlibWarnings &) = delete;

    const QStringList &seen() const { return _seen; }
    std::string text() const { return _seen.join(u'\n').toStdString(); }

private:
    static void note(const gchar *domain, GLogLevelFlags, const gchar *message, gpointer self) {
        static_cast<GlibWarnings *>(self)->_seen << QString::fromUtf8(domain) + QStringLiteral(": ") +
                                                       QString::fromUtf8(message);
    }
    static constexpr const char *kDomains[] = {"libsecret", "GLib", "GLib-GObject", "GLib-GIO"};
    std::vector<guint> _handlers;
    QStringList _seen;
};

} // namespace vendrel::test
