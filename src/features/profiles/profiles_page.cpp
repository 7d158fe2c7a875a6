#include "features/profiles/profiles_page.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/localized_text.h"
#include "controllers/app_controller.h"
#include "controllers/profile_linking.h"
#include "core/background_task.h"
#include "features/profiles/compact_profile_card.h"
#include "features/profiles/profile_console_panel.h"
#include "features/profiles/profile_list_row.h"
#include "widgets/adaptive_row.h"
#include "widgets/app_action_button.h"
#include "widgets/elided_label.h"
#include "widgets/empty_panel.h"
#include "widgets/flow_layout.h"
#include "widgets/icon_label.h"
#include "widgets/material_icons.h"
#include "widgets/presence_presentation.h"
#include "widgets/profile_last_activity_chip.h"
#include "widgets/safe_text.h"
#include "widgets/section_header.h"
#include "widgets/selectable_label.h"
#include "widgets/status_badge.h"
#include "widgets/surface_card.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace vendrel {

namespace {

// A label upper-cased in a small style over a selectable value of at most two
// lines; a blank value shows "—".
QWidget *infoField(const QString &label, const QString &value, QWidget *parent, int width = ProfilesPage::kInfoWidth) {
    auto *box = new QWidget(parent);
    box->setFixedWidth(width);
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    QLabel *caption = plainLabel(label.toUpper(), box);
    QFont captionFont = AppTheme::font(TextStyle::caption);
    captionFont.setWeight(QFont::Bold);
    captionFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    caption->setFont(captionFont);
    caption->setProperty("vendrelMuted", true);
    column->addWidget(caption);
    auto *text = new SelectableLabel(value.trimmed().isEmpty() ? QStringLiteral("—") : value, box);
    text->setObjectName(QStringLiteral("infoValue"));
    text->setWordWrap(true);
    text->setFont(AppTheme::font(TextStyle::bodySmall));
    const int lineHeight = QFontMetrics(text->font()).lineSpacing();
    text->setMaximumHeight(lineHeight * 2 + 2);
    text->setToolTip(plainToolTip(value));
    column->addWidget(text);
    column->addStretch(1);
    // Every field as tall as a two-line one: a row of them lines up at the top.
    box->setFixedHeight(QFontMetrics(captionFont).height() + column->spacing() + text->maximumHeight());
    return box;
}

// Holds the detail inside its scroll area without a layout of its own: a
// scroll area takes a layout's preferred height for the width as the least
// height of its widget, and the console's preferred height would make the
// detail scroll when the card and a few console lines fit. The page sets the
// least height itself (_fitDetail).
class DetailHolder : public QWidget {
public:
    using QWidget::QWidget;
    void setContent(QWidget *content) {
        _content = content;
        _content->setGeometry(rect());
    }

protected:
    void resizeEvent(QResizeEvent *event) override {
        if (_content) {
            _content->setGeometry(rect());
        }
        QWidget::resizeEvent(event);
    }

private:
    QPointer<QWidget> _content;
};

} // namespace

ProfilesPage::ProfilesPage(AppController *controller, QWidget *parent, std::optional<DetailedTailSource> source)
    : QWidget(parent), _controller(controller), _source(std::move(source)) {
    _build();
    _signature = uiSignature(*controller);
    connect(controller, &AppController::changed, this, &ProfilesPage::_handleControllerChanged);
    _rebuild();
}

ProfilesPage::~ProfilesPage() = default;

ProfileConsolePanel *ProfilesPage::consolePanel() const { return _panel.data(); }

std::optional<qint64> ProfilesPage::shownTunnelPid(const AppController &controller, const TunnelProfile &profile) {
    const std::optional<ManagerSnapshot> &snapshot = controller.snapshot();
    if (snapshot) {
        const std::optional<ProjectProfile> project =
            linkedManagedProjectForTunnelProfile(profile, snapshot->projects());
        if (project) {
            const ProjectRuntime runtime = controller.runtimeFor(*project);
            const ManagedProcessState tunnel = runtime.tunnelState();
            const bool active = tunnel == ManagedProcessState::running || tunnel == ManagedProcessState::starting ||
                                tunnel == ManagedProcessState::restarting;
            if (active && runtime.tunnelPid()) {
                return runtime.tunnelPid();
            }
        }
    }
    return profile.pid();
}

size_t ProfilesPage::uiSignature(const AppController &controller) {
    const std::optional<ManagerSnapshot> &snapshot = controller.snapshot();
    size_t seed = qHashMulti(0, controller.busy(), snapshot && snapshot->discoveryMessage(),
                             snapshot && snapshot->discoveryMessage() ? *snapshot->discoveryMessage() : QString());
    if (snapshot) {
        for (const TunnelProfile &p : snapshot->profiles()) {
            seed = qHashMulti(seed, p.name(), int(p.state()), int(p.presenceState()),
                              shownTunnelPid(controller, p).value_or(-1),
                              p.isBusy(), p.lastMessage(),
                              p.lastAiActivityAt() ? p.lastAiActivityAt()->toMSecsSinceEpoch() : qint64(-1),
                              p.aiClientName(), qHash(p.rawYaml()));
        }
    }
    return seed;
}

QList<TunnelProfile> ProfilesPage::_profiles() const {
    if (!_controller || !_controller->snapshot()) {
        return {};
    }
    return _controller->snapshot()->profiles();
}

std::optional<TunnelProfile> ProfilesPage::_selectedProfile(const QList<TunnelProfile> &profiles) {
    if (profiles.isEmpty()) {
        return std::nullopt;
    }
    if (_selected) {
        for (const TunnelProfile &profile : profiles) {
            if (profile.name() == *_selected) {
                return profile;
            }
        }
    }
    _selected = profiles.first().name();
    return profiles.first();
}

void ProfilesPage::selectProfile(const QString &name) {
    _selected = name;
    _rebuild();
}

void ProfilesPage::_handleControllerChanged() {
    if (!_controller) {
        return;
    }
    const size_t signature = uiSignature(*_controller);
    if (signature != _signature) {
        _signature = signature;
        _rebuild();
        return;
    }
    // Busy keys are not part of the signature, yet they disable buttons.
    _refreshHeaderButtons();
    _buttons.refresh();
}

void ProfilesPage::_fitDetail(int width) {
    if (!_detailScroll || !_detailCard || !_panel || !_detailScroll->widget()) {
        return;
    }
    const int needed = _detailCard->heightForWidth(width) + kDetailSpacing + _panel->minimumHeight();
    _detailScroll->widget()->setMinimumHeight(needed);
}

bool ProfilesPage::eventFilter(QObject *watched, QEvent *event) {
    if (_detailScroll && watched == _detailScroll->viewport() && event->type() == QEvent::Resize) {
        _fitDetail(static_cast<QResizeEvent *>(event)->size().width());
    }
    if (watched == _body && event->type() == QEvent::Resize) {
        const bool wide = static_cast<QResizeEvent *>(event)->size().width() >= kWideBreakpoint;
        if (wide != _wide) {
            _wide = wide;
            QTimer::singleShot(0, this, &ProfilesPage::_rebuild);
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ProfilesPage::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange && _body) {
        _retranslate();
    }
    QWidget::changeEvent(event);
}

void ProfilesPage::_retranslate() {
    // Every text of the page is looked up as it is built: build it again in
    // the new language, keeping the selection and the expanded cards.
    delete _panel;
    _buttons.clear();
    _content = nullptr;
    const QList<QWidget *> children = findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    delete layout();
    qDeleteAll(children);
    _body = nullptr;
    _bodyLayout = nullptr;
    _build();
    _rebuild();
}

void ProfilesPage::_build() {
    const auto t = [this](const char *key) { return localizedText(this, QString::fromLatin1(key)); };
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(16);
    _newProject = new AppActionButton(t("newMcpProject"), icons::add, {}, true);
    _newProject->setObjectName(QStringLiteral("newMcpProject"));
    _refresh = new AppActionButton(t("refreshProfiles"), icons::refresh, {});
    _refresh->setObjectName(QStringLiteral("refreshProfiles"));
    page->addWidget(new SectionHeader(t("tunnelProfiles"), t("tunnelProfilesSubtitle"), {_newProject, _refresh}, this));

    // The control banner.
    auto *banner = new SurfaceCard(nullptr, 14, this);
    auto *bannerRow = new QHBoxLayout();
    bannerRow->setSpacing(12);
    bannerRow->addWidget(new IconLabel(icons::lockOpen, 20, theme_color::primary(), banner), 0, Qt::AlignVCenter);
    QLabel *bannerText = plainLabel(t("exclusiveOwnershipVerified"), banner);
    bannerText->setWordWrap(true);
    bannerRow->addWidget(bannerText, 1);
    bannerRow->addWidget(new StatusBadge(t("controlEnabled"), icons::lockOpen, true, std::nullopt, banner), 0,
                         Qt::AlignVCenter);
    banner->contentLayout()->addLayout(bannerRow);
    page->addWidget(banner);

    _body = new QWidget(this);
    _bodyLayout = new QVBoxLayout(_body);
    _bodyLayout->setContentsMargins(0, 0, 0, 0);
    _body->installEventFilter(this);
    page->addWidget(_body, 1);
}

void ProfilesPage::_refreshHeaderButtons() {
    const bool idle = _controller && !_controller->busy();
    QPointer<ProfilesPage> self(this);
    _newProject->setAction(idle ? std::function<void()>([self] {
        if (self) {
            Q_EMIT self->newProjectRequested();
        }
    })
                                : std::function<void()>());
    QPointer<AppController> c = _controller;
    _refresh->setAction(idle ? std::function<void()>([c] {
        if (c) {
            // A failed refresh is not shown by the page; it is only logged.
            fireAndForget(c->refreshRuntime(true), QStringLiteral("refresh profiles"));
        }
    })
                             : std::function<void()>());
}

void ProfilesPage::_rebuild() {
    if (!_controller) {
        return;
    }
    ++_rebuilds;
    _refreshHeaderButtons();
    _buttons.clear();
    _wide = _body->width() >= kWideBreakpoint;
    const QList<TunnelProfile> profiles = _profiles();
    const std::optional<TunnelProfile> selected = _selectedProfile(profiles);

    QWidget *content = nullptr;
    if (!selected) {
        const std::optional<ManagerSnapshot> &snapshot = _controller->snapshot();
        const QString detail = snapshot && snapshot->discoveryMessage()
                                   ? *snapshot->discoveryMessage()
                                   : localizedText(this, QStringLiteral("installTunnelRefreshProfiles"));
        content = new EmptyPanel(icons::hub, localizedText(this, QStringLiteral("noTunnelProfiles")), detail);
        content->setObjectName(QStringLiteral("noProfilesPanel"));
    } else if (_wide) {
        content = _buildWide(profiles, *selected);
    } else {
        content = _buildCompact(profiles);
    }
    if (!_wide || !selected) {
        // The console panel lives only beside the wide detail.
        delete _panel;
    }
    _bodyLayout->addWidget(content);
    if (_content) {
        _content->hide();
        _content->deleteLater();
    }
    _content = content;
}

QWidget *ProfilesPage::_buildWide(const QList<TunnelProfile> &profiles, const TunnelProfile &selected) {
    // Built inside the page from the start, so that every text below it is
    // looked up in the page's language.
    auto *wide = new QWidget(_body);
    wide->setObjectName(QStringLiteral("wideProfiles"));
    auto *row = new QHBoxLayout(wide);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);

    auto *listCard = new SurfaceCard(nullptr, 6, wide);
    listCard->setFixedWidth(kListWidth);
    auto *scroll = new QScrollArea(listCard);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *rows = new QWidget(scroll);
    auto *rowsLayout = new QVBoxLayout(rows);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(2);
    QPointer<ProfilesPage> self(this);
    for (qsizetype i = 0; i < profiles.size(); ++i) {
        if (i > 0) {
            rowsLayout->addWidget(makeDivider(rows));
        }
        rowsLayout->addWidget(new ProfileListRow(profiles[i], profiles[i].name() == selected.name(),
                                                 _controller->clock(), [self](const QString &name) {
                                                     if (self) {
                                                         self->selectProfile(name);
                                                     }
                                                 }, rows));
    }
    rowsLayout->addStretch(1);
    scroll->setWidget(rows);
    scroll->viewport()->setAutoFillBackground(false);
    rows->setAutoFillBackground(false);
    listCard->contentLayout()->addWidget(scroll);
    row->addWidget(listCard);
    // The detail scrolls only when the window is too short for its card and
    // a few console lines; the card itself is never squeezed.
    auto *detailScroll = new QScrollArea(wide);
    detailScroll->setObjectName(QStringLiteral("profileDetailScroll"));
    detailScroll->setFrameShape(QFrame::NoFrame);
    detailScroll->setWidgetResizable(true);
    detailScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *holder = new DetailHolder(detailScroll);
    holder->setContent(_buildDetail(selected, holder));
    detailScroll->setWidget(holder);
    detailScroll->viewport()->setAutoFillBackground(false);
    detailScroll->widget()->setAutoFillBackground(false);
    detailScroll->viewport()->installEventFilter(this);
    _detailScroll = detailScroll;
    row->addWidget(detailScroll, 1);
    return wide;
}

QWidget *ProfilesPage::_buildDetail(const TunnelProfile &profile, QWidget *parent) {
    const auto t = [this](const char *key) { return localizedText(this, QString::fromLatin1(key)); };
    auto *detail = new QWidget(parent);
    detail->setObjectName(QStringLiteral("profileDetail"));
    auto *column = new QVBoxLayout(detail);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(kDetailSpacing);

    auto *card = new SurfaceCard(nullptr, 18, detail);
    const TunnelPresenceState presence = profile.presenceState();
    auto *header = new QHBoxLayout();
    header->setSpacing(12);
    auto *titles = new QVBoxLayout();
    titles->setSpacing(4);
    auto *name = new ElidedLabel(profile.name(), TextStyle::headline, theme_color::text(), card);
    name->setWeight(QFont::Black);
    titles->addWidget(name);
    // The presence detail and the last activity share a line: the console
    // below keeps the room.
    auto *chipRow = new QHBoxLayout();
    chipRow->setSpacing(10);
    chipRow->addWidget(new ElidedLabel(localizedPresenceDetail(this, profile), TextStyle::bodySmall,
                                       theme_color::muted(), card));
    chipRow->addWidget(new ProfileLastActivityChip(profile.lastAiActivityAt(), false, _controller->clock(), card));
    chipRow->addStretch(1);
    titles->addLayout(chipRow);
    header->addLayout(titles, 1);
    header->addWidget(new StatusBadge(localizedPresenceStatus(this, presence), presenceIcon(presence),
                                      presence == TunnelPresenceState::aiActive,
                                      presenceStatusColor(AppTheme::current(), presence), card),
                      0, Qt::AlignTop);
    card->contentLayout()->addLayout(header);
    card->contentLayout()->addWidget(makeDivider(card));

    auto *actions = new QWidget(card);
    auto *actionFlow = new FlowLayout(actions, 8, 8);
    actionFlow->setContentsMargins(0, 0, 0, 0);
    for (ProfileAction action : {ProfileAction::doctor, ProfileAction::editConfig, ProfileAction::editYaml,
                                 ProfileAction::openFile, ProfileAction::openUi, ProfileAction::start,
                                 ProfileAction::stop, ProfileAction::restart}) {
        actionFlow->addWidget(_buttons.make(this, _controller, profile, action, false));
    }
    card->contentLayout()->addWidget(actions);

    auto *infos = new QWidget(card);
    auto *infoFlow = new FlowLayout(infos, 16, 12);
    infoFlow->setContentsMargins(0, 4, 0, 0);
    infoFlow->addWidget(infoField(t("project"), _controller->profileProjectPath(profile), infos));
    infoFlow->addWidget(infoField(t("health"), profile.healthAddress(), infos, kShortInfoWidth));
    infoFlow->addWidget(infoField(t("tunnelId"), profile.tunnelId(), infos, kShortInfoWidth));
    const std::optional<qint64> pid = shownTunnelPid(*_controller, profile);
    infoFlow->addWidget(infoField(t("pid"), pid ? QString::number(*pid) : QString(), infos, kShortInfoWidth));
    card->contentLayout()->addWidget(infos);
    column->addWidget(card);
    _detailCard = card;

    // The same console panel follows the selection.
    if (_panel) {
        _panel->setArguments(_controller, profile);
    } else {
        // Made inside the page, so that its texts read the page's language.
        _panel = new ProfileConsolePanel(_controller, profile, this, _source);
    }
    // Room for a few console lines; the card above keeps its full height.
    _panel->setMinimumHeight(120);
    column->addWidget(_panel, 1);
    _panel->show();
    return detail;
}

QWidget *ProfilesPage::_buildCompact(const QList<TunnelProfile> &profiles) {
    auto *scroll = new QScrollArea(_body);
    scroll->setObjectName(QStringLiteral("compactProfiles"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *cards = new QWidget(scroll);
    auto *column = new QVBoxLayout(cards);
    column->setContentsMargins(0, 0, 4, 0);
    column->setSpacing(10);
    QPointer<ProfilesPage> self(this);
    for (const TunnelProfile &profile : profiles) {
        auto *card = new CompactProfileCard(profile, _controller->clock(), _expanded.contains(profile.name()),
                                            [self](const QString &name, bool expanded) {
                                                if (!self) {
                                                    return;
                                                }
                                                if (expanded) {
                                                    self->_expanded.insert(name);
                                                } else {
                                                    self->_expanded.remove(name);
                                                }
                                            },
                                            cards);
        auto *actions = new QWidget(card);
        auto *flow = new FlowLayout(actions, 8, 8);
        flow->setContentsMargins(0, 0, 0, 0);
        flow->addWidget(_buttons.make(this, _controller, profile, ProfileAction::doctor, true));
        flow->addWidget(_buttons.make(this, _controller, profile, ProfileAction::editConfig, true));
        flow->addWidget(_buttons.make(this, _controller, profile, ProfileAction::editYaml, true, QStringLiteral("YAML")));
        flow->addWidget(_buttons.make(this, _controller, profile, ProfileAction::start, true));
        flow->addWidget(_buttons.make(this, _controller, profile, ProfileAction::stop, true));
        flow->addWidget(_buttons.make(this, _controller, profile, ProfileAction::restart, true));
        flow->addWidget(_buttons.make(this, _controller, profile, ProfileAction::openUi, true));
        card->setActions(actions);
        column->addWidget(card);
    }
    column->addStretch(1);
    scroll->setWidget(cards);
    scroll->viewport()->setAutoFillBackground(false);
    cards->setAutoFillBackground(false);
    return scroll;
}

} // namespace vendrel
