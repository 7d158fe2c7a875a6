#include "features/setup/tool_card.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/localized_text.h"
#include "widgets/app_action_button.h"
#include "widgets/elided_label.h"
#include "widgets/flow_layout.h"
#include "widgets/icon_badge.h"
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

QString ToolCard::shownVersion(const QString &version) {
    const qsizetype marker = version.indexOf(QStringLiteral(" (git sha:"));
    return (marker >= 0 ? version.left(marker) : version).trimmed();
}

ToolCard::ToolCard(Content content, QWidget *parent) : SurfaceCard(nullptr, 18, parent), _content(std::move(content)) {
    const auto t = [this](const char *key) { return localizedText(this, QString::fromLatin1(key)); };
    const std::optional<ToolStatus> &status = _content.status;
    const bool installed = status && status->installed();
    QVBoxLayout *column = contentLayout();
    column->setSpacing(0);

    auto *top = new QHBoxLayout();
    top->setSpacing(12);
    top->addWidget(IconBadge::primary(_content.icon, IconBadge::Shape::circle, 40, 20, this), 0, Qt::AlignVCenter);
    auto *title = new ElidedLabel(_content.title, TextStyle::titleSmall, theme_color::text(), this);
    title->setWeight(QFont::Bold);
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    top->addWidget(title, 1, Qt::AlignVCenter);
    _badge = installed ? new StatusBadge(t("ready"), icons::checkCircle, true, std::nullopt, this)
                       : new StatusBadge(t("missing"), icons::errorOutline, false, std::nullopt, this);
    top->addWidget(_badge, 0, Qt::AlignVCenter);
    column->addLayout(top);
    column->addSpacing(12);

    _versionText = status ? toolScanText(this, shownVersion(status->version())) : t("notScanned");
    auto *version = new ElidedLabel(_versionText, TextStyle::body, theme_color::text(), this);
    version->setWeight(QFont::DemiBold);
    version->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setPlainToolTip(version, _versionText);
    column->addWidget(version);

    const QString latest = status ? status->latestVersion().trimmed() : QString();
    if (!latest.isEmpty()) {
        _latestText = localizedText(this,
                                    status->updateAvailable() ? QStringLiteral("updateAvailableVersion")
                                                              : QStringLiteral("latestStableVersion"),
                                    {{QStringLiteral("version"), latest}});
        column->addSpacing(5);
        auto *line = new ElidedLabel(_latestText, TextStyle::bodySmall,
                                     status->updateAvailable() ? theme_color::primary() : theme_color::muted(), this);
        line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        column->addWidget(line);
    }

    if (status && !status->path().isEmpty()) {
        _locationText = status->path();
    } else if (status && !status->message().isEmpty()) {
        _locationText = toolScanText(this, status->message());
    } else {
        _locationText = t("notScanned");
    }
    column->addSpacing(8);
    auto *location = new SelectableLabel(_locationText, this);
    location->setFont(AppTheme::font(TextStyle::bodySmall));
    location->setProperty("vendrelMuted", true);
    location->setWordWrap(true);
    // At most two lines.
    location->setMaximumHeight(QFontMetrics(location->font()).lineSpacing() * 2 + 2);
    location->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    column->addWidget(location);
    column->addStretch(1);
    column->addSpacing(14);

    auto *buttons = new QWidget(this);
    auto *flow = new FlowLayout(buttons, 8, 8);
    if (_content.installOrUpdate.label) {
        _install = new AppActionButton(*_content.installOrUpdate.label, installed ? icons::systemUpdate : icons::download,
                                       _content.installOrUpdate.action, true);
        flow->addWidget(_install);
    }
    if (_content.uninstall.label) {
        _uninstall = new AppActionButton(*_content.uninstall.label, icons::deleteIcon, _content.uninstall.action, false,
                                         false, true);
        flow->addWidget(_uninstall);
    }
    if (_content.guide.label) {
        _guide = new AppActionButton(*_content.guide.label, icons::build, _content.guide.action, false,
                                     _content.guide.external);
        flow->addWidget(_guide);
    }
    if (_content.site.label) {
        _site = new AppActionButton(*_content.site.label, icons::extension, _content.site.action, false,
                                    _content.site.external);
        flow->addWidget(_site);
    }
    QSizePolicy flowPolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    flowPolicy.setHeightForWidth(true);
    buttons->setSizePolicy(flowPolicy);
    column->addWidget(buttons);
}

} // namespace vendrel
