#include "component_gallery.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/localized_text.h"
#include "core/clock.h"
#include "models/tunnel_profile.h"
#include "utils/token_usage_formatter.h"
#include "widgets/app_action_button.h"
#include "widgets/busy_spinner.h"
#include "widgets/chip.h"
#include "widgets/elided_label.h"
#include "widgets/empty_panel.h"
#include "widgets/flow_layout.h"
#include "widgets/form_field.h"
#include "widgets/icon_label.h"
#include "widgets/material_icons.h"
#include "widgets/metric_card.h"
#include "widgets/presence_presentation.h"
#include "widgets/profile_last_activity_chip.h"
#include "widgets/profile_last_activity_inline.h"
#include "widgets/safe_text.h"
#include "widgets/section_header.h"
#include "widgets/selectable_label.h"
#include "widgets/show_more_row.h"
#include "widgets/status_badge.h"
#include "widgets/surface_card.h"
#include "widgets/toggle_switch.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace vendrel {

namespace {

QWidget *flowOf(const QList<QWidget *> &items, QWidget *parent) {
    auto *box = new QWidget(parent);
    auto *flow = new FlowLayout(box, 8, 8);
    for (QWidget *item : items) {
        flow->addWidget(item);
    }
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    box->setSizePolicy(policy);
    return box;
}

QLabel *cardTitle(const QString &text, QWidget *parent) {
    QLabel *label = plainLabel(text, parent);
    label->setFont(AppTheme::font(TextStyle::title));
    return label;
}

TunnelProfile sampleProfile(TunnelProfileState state, bool connected, bool active, const QDateTime &at,
                            const QString &message) {
    TunnelProfileData d;
    d.name = QStringLiteral("sample");
    d.state = state;
    d.isAiConnected = connected;
    d.isAiActive = active;
    d.isAiClientSeen = connected;
    d.aiClientName = QStringLiteral("ChatGPT");
    d.lastAiActivityAt = at;
    d.lastMessage = message;
    return TunnelProfile(d);
}

} // namespace

ComponentGallery::ComponentGallery(std::shared_ptr<Clock> clock, QWidget *parent) : QWidget(parent) {
    const auto t = [this](const char *key, const LocalizedValues &values = {}) {
        return localizedText(this, QString::fromLatin1(key), values);
    };
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto *page = new QWidget(scroll);
    scroll->setWidget(page);
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);

    layout->addWidget(new SectionHeader(
        t("overview"), t("mcpRuntimeConsole"),
        {new AppActionButton(t("refreshProfiles"), icons::refresh, [] {}),
         new AppActionButton(t("newMcpProject"), icons::add, [] {}, true)},
        page));

    const QDateTime now = clock->now();
    auto *metrics = new QHBoxLayout();
    metrics->setSpacing(12);
    for (QWidget *card : std::initializer_list<QWidget *>{new MetricCard(icons::dataUsage, t("totalEstimatedTokens"),
                                           formatEstimatedTokens(12'345'678), t("estimatedTokensDetail")),
                            new MetricCard(icons::folder, t("projects"), QStringLiteral("12"), t("managedProjects")),
                            new MetricCard(icons::hub, t("profiles"), QStringLiteral("7"), t("tunnelProfiles")),
                            new MetricCard(icons::sparkles, t("aiActive"), formatEstimatedTokens(999'999'500),
                                           t("runtimeControlEnabledDetail"))}) {
        metrics->addWidget(card, 1);
    }
    metrics->addStretch(0);
    layout->addLayout(metrics);
    // A long list's note and Show more, for projects and for profiles.
    for (const char *note : {"projectsShownOfTotal", "profilesShownOfTotal"}) {
        auto *more = new ShowMoreRow(QString::fromLatin1(note), 1, [] {}, page);
        more->setCounts(50, 1000, 50);
        layout->addWidget(more);
    }

    auto *row = new QHBoxLayout();
    row->setSpacing(16);
    // Buttons and inputs.
    auto *buttons = new SurfaceCard(nullptr, 18, page);
    buttons->contentLayout()->addWidget(cardTitle(t("environment"), buttons));
    using V = AppActionButton::Variant;
    auto *disabled = new AppActionButton(t("startInstallation"), icons::play, {}, true, false, false,
                                         QStringLiteral("<b>not markup</b>"));
    buttons->contentLayout()->addWidget(flowOf(
        {new AppActionButton(t("startInstallation"), icons::play, [] {}, true),
         new AppActionButton(t("later"), 0, [] {}),
         new AppActionButton(V::tonal, t("copy"), icons::copy, [] {}),
         new AppActionButton(V::text, t("followLive"), icons::toBottom, [] {}),
         new AppActionButton(V::icon, t("clearConsoleView"), icons::sweep, [] {}),
         new AppActionButton(t("remove"), icons::deleteIcon, [] {}, true, false, true),
         new AppActionButton(t("cancel"), icons::close, [] {}, false, false, true),
         new AppActionButton(t("manageOpenAiTunnels"), icons::key, [] {}, false, true), disabled},
        buttons));
    auto *chips = flowOf({new Chip(QStringLiteral("Python")), new Chip(QStringLiteral("TypeScript")),
                          new Chip(t("ready"), icons::checkCircle)},
                         buttons);
    static_cast<Chip *>(chips->layout()->itemAt(0)->widget())->setChecked(true);
    buttons->contentLayout()->addWidget(chips);
    auto *switches = new QHBoxLayout();
    switches->addWidget(new ToggleSwitch(true, buttons));
    switches->addWidget(new ToggleSwitch(false, buttons));
    switches->addWidget(new BusySpinner(22, buttons));
    switches->addStretch(1);
    buttons->contentLayout()->addLayout(switches);
    auto *name = new FormField(t("projectName"), t("serenaProjectPath"), nullptr, buttons);
    name->setText(QStringLiteral("billing-service"));
    auto *folder = new FormField(t("projectFolder"), QString(), nullptr, buttons);
    folder->setError(t("projectFolderMissing"));
    buttons->contentLayout()->addWidget(name);
    buttons->contentLayout()->addWidget(folder);
    buttons->contentLayout()->addStretch(1);
    row->addWidget(buttons, 1);

    // Presence.
    auto *presence = new SurfaceCard(nullptr, 18, page);
    presence->contentLayout()->addWidget(cardTitle(t("profiles"), presence));
    QList<QWidget *> badges;
    for (int i = 0; i <= static_cast<int>(TunnelPresenceState::offline); ++i) {
        const auto state = static_cast<TunnelPresenceState>(i);
        badges.append(new StatusBadge(localizedPresenceStatus(this, state), presenceIcon(state),
                                      state == TunnelPresenceState::aiActive, presenceStatusColor(state)));
    }
    badges.append(new StatusBadge(t("ready"), icons::checkCircle, true));
    badges.append(new StatusBadge(t("missing"), icons::errorOutline, false));
    presence->contentLayout()->addWidget(flowOf(badges, presence));
    const QDateTime recent = now.addSecs(-95);
    const TunnelProfile samples[] = {
        sampleProfile(TunnelProfileState::ready, true, true, recent, QString()),
        sampleProfile(TunnelProfileState::ready, true, false, recent, QString()),
        // Left connected overnight: the day is said.
        sampleProfile(TunnelProfileState::ready, true, false, now.addDays(-1), QString()),
        sampleProfile(TunnelProfileState::ready, false, false, recent, QString()),
        sampleProfile(TunnelProfileState::attention, false, false, recent,
                      QStringLiteral("Control plane unreachable: <img src=file:///etc/hosts>")),
    };
    for (const TunnelProfile &sample : samples) {
        auto *line = new QHBoxLayout();
        line->setSpacing(8);
        const TunnelPresenceState state = sample.presenceState();
        const QColor color = presenceStatusColor(state);
        line->addWidget(new IconLabel(presenceIcon(state), 18, theme_color::fixed(color), presence));
        auto *detail = new ElidedLabel(localizedPresenceDetail(this, sample, now), TextStyle::bodySmall,
                                       theme_color::text(), presence);
        detail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        line->addWidget(detail, 1);
        presence->contentLayout()->addLayout(line);
    }
    presence->contentLayout()->addWidget(
        flowOf({new ProfileLastActivityChip(recent, false, clock, presence),
                new ProfileLastActivityChip(now.addDays(-3), true, clock, presence),
                new ProfileLastActivityChip(std::nullopt, false, clock, presence),
                new ProfileLastActivityInline(recent, clock, presence),
                // An earlier year: its date whole, without the time.
                new ProfileLastActivityInline(now.addYears(-1), clock, presence),
                new ProfileLastActivityInline(std::nullopt, clock, presence)},
               presence));
    presence->contentLayout()->addWidget(
        new SelectableLabel(QStringLiteral("/home/user/projects/billing-service/.serena/project.yml"), presence));
    presence->contentLayout()->addStretch(1);
    row->addWidget(presence, 1);
    layout->addLayout(row);

    auto *empty = new SurfaceCard(new EmptyPanel(icons::folderCopy, t("noManagedProjects"), t("createOrImportProject")),
                                  18, page);
    layout->addWidget(empty);
    layout->addStretch(1);
}

} // namespace vendrel
