#pragma once

#include "models/environment_status.h"
#include "widgets/surface_card.h"

#include <functional>
#include <optional>

class QSpacerItem;

namespace vendrel {

class AppActionButton;
class ElidedLabel;
class SelectableLabel;
class StatusBadge;

// One card of a required tool: its state, version, latest version, location
// and its install-or-update, uninstall and link buttons. Its views are made
// once; setContent() brings them up to date in place, hiding the lines and
// buttons the new content does not offer.
class ToolCard : public SurfaceCard {
    Q_OBJECT
public:
    struct Link {
        std::optional<QString> label;
        std::function<void()> action;
        bool external = false;
    };
    struct Action {
        std::optional<QString> label; // no button when absent
        std::function<void()> action; // none disables the button
    };
    struct Content {
        QString title;
        char16_t icon = 0;
        std::optional<ToolStatus> status;
        Link guide;
        Link site;
        Action installOrUpdate;
        Action uninstall;
        // Why the last install or update of the tool failed; shown on the
        // card in the error colour until the tool is installed or updated
        // again.
        std::optional<QString> failure;
    };

    explicit ToolCard(Content content, QWidget *parent = nullptr);

    // Shows new content in the same views.
    void setContent(Content content);

    // The version as shown: cut before " (git sha:" and trimmed.
    static QString shownVersion(const QString &version);

    const Content &content() const { return _content; }
    StatusBadge *badge() const { return _badge; }
    QString versionText() const { return _versionText; }
    // "" when no latest-version line is shown.
    QString latestText() const { return _latestText; }
    QString locationText() const { return _locationText; }
    // The failure line; hidden while the content holds no failure.
    QWidget *failureView() const { return _failureRow; }
    QString failureText() const;
    // Null while the content offers no such button.
    AppActionButton *installButton() const { return _content.installOrUpdate.label ? _install : nullptr; }
    AppActionButton *uninstallButton() const { return _content.uninstall.label ? _uninstall : nullptr; }
    AppActionButton *guideButton() const { return _content.guide.label ? _guide : nullptr; }
    AppActionButton *siteButton() const { return _content.site.label ? _site : nullptr; }

private:
    Content _content;
    StatusBadge *_badge = nullptr;
    ElidedLabel *_title = nullptr;
    ElidedLabel *_version = nullptr;
    ElidedLabel *_latest = nullptr;
    QSpacerItem *_latestGap = nullptr;
    std::optional<bool> _latestHighlighted;
    SelectableLabel *_location = nullptr;
    QWidget *_failureRow = nullptr;
    SelectableLabel *_failure = nullptr;
    QString _versionText;
    QString _latestText;
    QString _locationText;
    AppActionButton *_install = nullptr;
    AppActionButton *_uninstall = nullptr;
    AppActionButton *_guide = nullptr;
    AppActionButton *_site = nullptr;
};

} // namespace vendrel
