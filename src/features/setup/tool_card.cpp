/*
 * Shows one tool as a card whose widgets are created once in the constructor and then only
 * refilled. The constructor lays out empty labels and all four buttons, then passes its content to
 * setContent(), the same path later updates take. setContent() stores the content, derives the
 * texts, badge and colours from it and hides what does not apply. The derived texts are also kept
 * in members, which the getters return.
 */
#include "features/setup/tool_card.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/localized_text.h"
#include "widgets/app_action_button.h"
#include "widgets/elided_label.h"
#include "widgets/flow_layout.h"
#include "widgets/icon_badge.h"
#include "widgets/icon_label.h"
#include "widgets/material_icons.h"
#include "widgets/safe_text.h"
#include "widgets/selectable_label.h"
#include "widgets/status_badge.h"
#include "widgets/tool_scan_text.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace vendrel {

// For example "1.4.0 (git sha: abc)" becomes "1.4.0". A version without the marker is only
// trimmed, and an empty one stays empty.
QString ToolCard::shownVersion(const QString &version) {
    const qsizetype marker = version.indexOf(QStringLiteral(" (git sha:"));
    return (marker >= 0 ? version.left(marker) : version).trimmed();
}

ToolCard::ToolCard(Content content, QWidget *parent) : SurfaceCard(nullptr, 18, parent) {
    QVBoxLayout *column = contentLayout();
    column->setSpacing(0);

    auto *top = new QHBoxLayout();
    top->setSpacing(12);
    top->addWidget(IconBadge::primary(content.icon, IconBadge::Shape::circle, 40, 20, this), 0, Qt::AlignVCenter);
    _title = new ElidedLabel(QString(), TextStyle::titleSmall, theme_color::text(), this);
    _title->setWeight(QFont::Bold);
    // With an ignored width hint a long title is elided instead of widening the card or pushing
    // the badge out. The version, latest and location lines use the same policy.
    _title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    top->addWidget(_title, 1, Qt::AlignVCenter);
    _badge = new StatusBadge(QString(), icons::errorOutline, false, std::nullopt, this);
    top->addWidget(_badge, 0, Qt::AlignVCenter);
    column->addLayout(top);
    column->addSpacing(12);

    _version = new ElidedLabel(QString(), TextStyle::body, theme_color::text(), this);
    _version->setWeight(QFont::DemiBold);
    _version->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    column->addWidget(_version);

    // The layout owns the spacer. The pointer is kept so that setContent() can open the gap only
    // when the latest-version line is shown.
    _latestGap = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    column->addItem(_latestGap);
    _latest = new ElidedLabel(QString(), TextStyle::bodySmall, theme_color::muted(), this);
    _latest->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    column->addWidget(_latest);

    column->addSpacing(8);
    _location = new SelectableLabel(QString(), this);
    _location->setFont(AppTheme::font(TextStyle::bodySmall));
    _location->setProperty("vendrelMuted", true);
    _location->setWordWrap(true);
    // At most two lines.
    _location->setMaximumHeight(QFontMetrics(_location->font()).lineSpacing() * 2 + 2);
    _location->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    column->addWidget(_location);

    _failureRow = new QWidget(this);
    _failureRow->setObjectName(QStringLiteral("toolInstallFailure"));
    auto *failureLine = new QHBoxLayout(_failureRow);
    failureLine->setContentsMargins(0, 10, 0, 0);
    failureLine->setSpacing(6);
    failureLine->addWidget(new IconLabel(icons::errorOutline, 18, theme_color::error(), _failureRow), 0, Qt::AlignTop);
    _failure = new SelectableLabel(QString(), _failureRow);
    _failure->setFont(AppTheme::font(TextStyle::bodySmall));
    _failure->setProperty("vendrelError", true);
    _failure->setWordWrap(true);
    _failure->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    failureLine->addWidget(_failure, 1);
    // Hidden from the start, and setContent() shows it only for a failure that is not blank. The
    // row holds its own top margin, so hiding it removes the gap as well.
    _failureRow->setVisible(false);
    column->addWidget(_failureRow);
    column->addStretch(1);
    column->addSpacing(14);

    auto *buttons = new QWidget(this);
    auto *flow = new FlowLayout(buttons, 8, 8);
    _install = new AppActionButton(QString(), icons::download, {}, true);
    _uninstall = new AppActionButton(QString(), icons::deleteIcon, {}, false, false, true);
    // The external flags are fixed here. Content set later with another flag does not change these
    // two buttons.
    _guide = new AppActionButton(QString(), icons::build, {}, false, content.guide.external);
    _site = new AppActionButton(QString(), icons::extension, {}, false, content.site.external);
    for (AppActionButton *button : {_install, _uninstall, _guide, _site}) {
        flow->addWidget(button);
    }
    // The buttons wrap, so their height depends on the width. Without this flag the column would
    // not ask for that height and wrapped rows could be cut off.
    QSizePolicy flowPolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    flowPolicy.setHeightForWidth(true);
    buttons->setSizePolicy(flowPolicy);
    column->addWidget(buttons);
    // The content is moved only now, after its icon and external flags have been read above.
    setContent(std::move(content));
}

QString ToolCard::failureText() const {
    // isVisibleTo() asks whether the row would show if the card did, so the text is right even
    // before the card is on screen. isVisible() would be false then.
    return _failureRow->isVisibleTo(this) ? _failure->text() : QString();
}

// Can be called any number of times, and each call replaces the whole content. A field left empty
// hides its line or button and does not keep the earlier value.
void ToolCard::setContent(Content content) {
    _content = std::move(content);
    const auto t = [this](const char *key) { return localizedText(this, QString::fromLatin1(key)); };
    const std::optional<ToolStatus> &status = _content.status;
    const bool installed = status && status->installed();
    // Found, but not usable as it is (a Serena outside uv's tool
    // environment, a launcher that does not run): not missing, and the card
    // says why.
    const bool unusable = status && !installed && !status->path().trimmed().isEmpty() &&
                          !status->message().trimmed().isEmpty();
    _title->setText(_content.title);
    // Installed wins over unusable, and everything else is missing. That includes a tool with no
    // status yet, whose version line then says that it was not scanned.
    _badge->setStatus(t(installed ? "ready" : unusable ? "attention" : "missing"),
                      installed  ? icons::checkCircle
                      : unusable ? icons::warning
                                 : icons::errorOutline,
                      installed, std::nullopt);

    _versionText = status ? toolScanText(this, shownVersion(status->version())) : t("notScanned");
    // An unchanged text is left alone, so frequent updates do not touch the label or its tooltip.
    if (_version->text() != _versionText) {
        _version->setText(_versionText);
        setPlainToolTip(_version, _versionText);
    }

    const QString latest = status ? status->latestVersion().trimmed() : QString();
    // Cleared first so that latestText() is empty when no line is shown. The hidden label itself
    // may still hold its former text.
    _latestText.clear();
    if (!latest.isEmpty()) {
        const bool update = status->updateAvailable();
        _latestText = localizedText(this, update ? QStringLiteral("updateAvailableVersion")
                                                 : QStringLiteral("latestStableVersion"),
                                    {{QStringLiteral("version"), latest}});
        _latest->setText(_latestText);
        // The member starts without a value, which equals neither true nor false, so the first
        // latest version always sets the colour. After that it is set only when the update state
        // flips.
        if (_latestHighlighted != update) {
            _latestHighlighted = update;
            _latest->setColor(update ? theme_color::primary() : theme_color::muted());
        }
    }
    const int gap = latest.isEmpty() ? 0 : 5;
    if (_latestGap->sizeHint().height() != gap) {
        _latestGap->changeSize(0, gap, QSizePolicy::Minimum, QSizePolicy::Fixed);
        // Changing a spacer's size does not tell its layout. Without the invalidation the old gap
        // would remain until something else caused a new layout.
        contentLayout()->invalidate();
    }
    _latest->setVisible(!latest.isEmpty());

    // The cases go from most to least specific. An unusable tool shows its message and, on the
    // next line, its path. Otherwise a path wins over a message, and with neither the text is the
    // one for a tool not scanned.
    if (unusable) {
        _locationText = toolScanText(this, status->message()) + QLatin1Char('\n') + status->path();
    } else if (status && !status->path().isEmpty()) {
        _locationText = status->path();
    } else if (status && !status->message().isEmpty()) {
        _locationText = toolScanText(this, status->message());
    } else {
        _locationText = t("notScanned");
    }
    _location->setText(_locationText);
    // The reason and the path where it was found: room for both.
    _location->setMaximumHeight(QFontMetrics(_location->font()).lineSpacing() * (unusable ? 4 : 2) + 2);

    const QString failure = _content.failure.value_or(QString()).trimmed();
    if (_failure->text() != failure) {
        _failure->setText(failure);
    }
    _failureRow->setVisible(!failure.isEmpty());

    // The action type is generic because links and actions are separate structs that share the
    // label and action members. An absent label hides the button and leaves its old text and
    // action in place. The action is replaced every time, as functions cannot be compared and it
    // may have become empty.
    const auto offer = [](AppActionButton *button, const auto &action) {
        button->setVisible(action.label.has_value());
        if (action.label) {
            if (button->text() != *action.label) {
                button->setText(*action.label);
                button->setAccessibleName(*action.label);
                button->updateGeometry();
            }
            button->setAction(action.action);
        }
    };
    _install->setIcon(installed ? icons::systemUpdate : icons::download);
    offer(_install, _content.installOrUpdate);
    offer(_uninstall, _content.uninstall);
    offer(_guide, _content.guide);
    offer(_site, _content.site);
}

} // namespace vendrel
