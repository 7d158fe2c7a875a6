/*
 * Shows tunnel profiles either as a list beside the selected profile's detail or, when narrow, as
 * a column of expandable cards, and keeps them current. A controller change is first reduced to a
 * hash of what the page displays; a different hash leads to _rebuild, an equal one just refreshes
 * the buttons. _rebuild settles the selection and the form, replaces the content when the form
 * changes, then pushes the new state into views matched to profiles by name. Long lists are filled
 * in slices through a zero-interval timer, up to a limit that the row at the list's foot raises.
 * The selection, expanded names and limit belong to the page, so they outlive the widgets.
 */
#include "features/profiles/profiles_page.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/localized_text.h"
#include "controllers/app_controller.h"
#include "controllers/profile_linking.h"
#include "core/background_task.h"
#include "features/profiles/compact_profile_card.h"
#include "features/profiles/profile_console_panel.h"
#include "features/profiles/profile_list_row.h"
#include "widgets/focus_ring.h"
#include "widgets/profile_shown_presence.h"
#include "widgets/adaptive_row.h"
#include "widgets/app_action_button.h"
#include "widgets/elided_label.h"
#include "widgets/empty_panel.h"
#include "widgets/flow_layout.h"
#include "widgets/icon_label.h"
#include "widgets/list_growth.h"
#include "widgets/material_icons.h"
#include "widgets/presence_presentation.h"
#include "widgets/profile_last_activity_chip.h"
#include "widgets/safe_text.h"
#include "widgets/section_header.h"
#include "widgets/selectable_label.h"
#include "widgets/show_more_row.h"
#include "widgets/status_badge.h"
#include "widgets/surface_card.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace vendrel {

namespace {

// Shows a field's value, "—" when blank, with the whole value in the tooltip.
template <typename Label>
void setInfoValue(Label *text, const QString &value) {
    // Whitespace alone counts as blank, but any other value is shown untrimmed. A text equal to
    // the one on show is not set again, so a refresh that changes nothing leaves the label alone.
    const QString shown = value.trimmed().isEmpty() ? QStringLiteral("—") : value;
    if (text->text() != shown) {
        text->setText(shown);
        text->setToolTip(plainToolTip(value));
    }
}

// A label upper-cased in a small style over a value. The value is selectable
// text of at most two lines, or, for an identifier with no place to break it
// (`identifierOut` given), one line cut in the middle with the whole value in
// the tooltip.
QWidget *infoField(const QString &label, SelectableLabel **valueOut, QWidget *parent,
                   int width = ProfilesPage::kInfoWidth, ElidedLabel **identifierOut = nullptr) {
    auto *box = new QWidget(parent);
    // The fields sit in a flow layout, so a fixed width keeps them in even columns however long
    // their values are.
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
    const int lineHeight = QFontMetrics(AppTheme::font(TextStyle::bodySmall)).lineSpacing();
    // With a line spacing of 16 this gives 34 pixels: two lines and 2 to spare. If the caption is
    // 14 tall, the whole field is then 14 + 4 + 34 = 52 pixels high.
    const int valueHeight = lineHeight * 2 + 2;
    QWidget *text = nullptr;
    // One of the two out pointers is written, never both. valueOut may therefore be null when
    // identifierOut is given, as for the tunnel id, but must be valid otherwise.
    if (identifierOut) {
        auto *line = new ElidedLabel(QString(), TextStyle::bodySmall, theme_color::text(), box);
        line->setElideMode(Qt::ElideMiddle);
        // The Ignored policy keeps the text's own width out of the layout's reckoning, so a long
        // identifier is elided to the field's width.
        line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        *identifierOut = line;
        text = line;
    } else {
        auto *lines = new SelectableLabel(QString(), box);
        lines->setWordWrap(true);
        lines->setFont(AppTheme::font(TextStyle::bodySmall));
        lines->setMaximumHeight(valueHeight);
        *valueOut = lines;
        text = lines;
    }
    text->setObjectName(QStringLiteral("infoValue"));
    column->addWidget(text);
    // Takes up the height left under a one-line value, so that the value stays close to its
    // caption.
    column->addStretch(1);
    // Every field as tall as a two-line one: a row of them lines up at the top.
    box->setFixedHeight(QFontMetrics(captionFont).height() + column->spacing() + valueHeight);
    return box;
}

// Holds the detail inside its scroll area without a layout of its own: a
// scroll area takes a layout's preferred height for the width as the least
// height of its widget, and the console's preferred height would make the
// detail scroll when the card and a few console lines fit. The page sets the
// least height itself (_fitDetail).
// Keeps the views of `old` whose profile is still listed, in the profiles'
// order, makes one for each new profile and deletes the rest.
template <typename View, typename Make>
QList<View *> keepByName(QList<View *> old, const QList<TunnelProfile> &profiles, Make make) {
    // With views A, B, C and profiles C, A, D the result is C, A and a new view for D, and B is
    // deleted. The pointers in the caller's list are stale for the deleted views, so the caller
    // must replace that list with the result.
    QList<View *> kept;
    kept.reserve(profiles.size());
    for (const TunnelProfile &profile : profiles) {
        const auto match = std::find_if(old.begin(), old.end(),
                                        [&](const View *view) { return view->profileName() == profile.name(); });
        if (match != old.end()) {
            kept.append(*match);
            // A view is struck from the old list as it is taken, so two profiles of the same name
            // cannot share one view. Whatever is left at the end belongs to no listed profile.
            old.erase(match);
        } else {
            kept.append(make(profile));
        }
    }
    // The views go at once, not at the next pass of the event loop. Qt takes a deleted widget out
    // of its parent's layout, so no layout item is left pointing at it.
    qDeleteAll(old);
    return kept;
}

// Compares position by position, so the same names in another order count as different and the
// caller lays its views out again.
bool sameNames(const QList<TunnelProfile> &profiles, const auto &views) {
    if (profiles.size() != views.size()) {
        return false;
    }
    for (qsizetype i = 0; i < profiles.size(); ++i) {
        if (profiles[i].name() != views[i]->profileName()) {
            return false;
        }
    }
    return true;
}

// Whether the views show the first of the profiles, and fewer of them: the
// list has grown at its end only.
bool startsTheList(const QList<TunnelProfile> &profiles, const auto &views) {
    // An empty set of views passes as long as there is a profile, so the first fill goes through
    // the callers' cheaper appending branch too.
    if (views.size() >= profiles.size()) {
        return false;
    }
    for (qsizetype i = 0; i < views.size(); ++i) {
        if (profiles[i].name() != views[i]->profileName()) {
            return false;
        }
    }
    return true;
}

// Takes every item out of a layout, keeping the widgets.
void emptyLayout(QVBoxLayout *layout) {
    // takeAt hands the item over to the caller, and deleting a widget's item leaves the widget
    // itself alive. Stretches are items as well and are lost here, so callers must add theirs
    // again.
    while (QLayoutItem *item = layout->takeAt(0)) {
        delete item;
    }
}

// The content gets the holder's full rectangle when it is set and again at each resize. The
// QPointer turns null should the content be deleted first, and a later resize then skips it.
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

// The order matters: _build creates the body and header buttons that _rebuild uses, and the growth
// timer must exist because the first _rebuild may already start it.
ProfilesPage::ProfilesPage(AppController *controller, QWidget *parent, std::optional<DetailedTailSource> source)
    : QWidget(parent), _controller(controller), _source(std::move(source)) {
    _build();
    _growth = new QTimer(this);
    _growth->setSingleShot(true);
    // A zero interval fires once the event loop has control again, so input and painting get their
    // turn between slices. It is single-shot: each _rebuild that leaves entries unmade starts it
    // anew.
    _growth->setInterval(0);
    connect(_growth, &QTimer::timeout, this, &ProfilesPage::_rebuild);
    // Nothing is selected yet at this point. The first _rebuild selects the first profile, which
    // the hash covers as a shown one anyway, so the signature stays valid afterwards.
    _signature = _uiSignature();
    connect(controller, &AppController::changed, this, &ProfilesPage::_handleControllerChanged);
    _rebuild();
}

ProfilesPage::~ProfilesPage() = default;

// Null while the page is empty or compact, because _rebuild deletes the panel on leaving the wide
// form. Callers must check the result and not hold on to it.
ProfileConsolePanel *ProfilesPage::consolePanel() const { return _panel.data(); }

// Prefers the pid from the linked project's runtime to the profile's own. If the runtime says
// running with pid 4100 and the profile says 3900, the result is 4100; once the tunnel is stopped
// it is 3900.
std::optional<qint64> ProfilesPage::shownTunnelPid(const AppController &controller, const TunnelProfile &profile) {
    const std::optional<ManagerSnapshot> &snapshot = controller.snapshot();
    if (snapshot) {
        if (const ProjectProfile *project = linkedManagedProject(profile, *snapshot)) {
            const ProjectRuntime runtime = controller.runtimeFor(*project);
            const ManagedProcessState tunnel = runtime.tunnelState();
            const bool active = tunnel == ManagedProcessState::running || tunnel == ManagedProcessState::starting ||
                                tunnel == ManagedProcessState::restarting;
            // Both conditions are needed: an active tunnel may have no pid yet, and a pid reported
            // in a state other than these three is not used.
            if (active && runtime.tunnelPid()) {
                return runtime.tunnelPid();
            }
        }
    }
    return profile.pid();
}

// Whatever the page displays from the controller has to go into this hash. A displayed value left
// out would not reach the screen until something else caused a rebuild.
size_t ProfilesPage::uiSignature(const AppController &controller, qsizetype shown,
                                 const std::optional<QString> &selected) {
    const std::optional<ManagerSnapshot> &snapshot = controller.snapshot();
    // The presence of a discovery message is hashed apart from its text, because the empty page
    // treats a missing message, which gets a default text, differently from a present but empty
    // one.
    size_t seed = qHashMulti(0, controller.busy(), snapshot && snapshot->discoveryMessage(),
                             snapshot && snapshot->discoveryMessage() ? *snapshot->discoveryMessage() : QString());
    if (!snapshot) {
        return seed;
    }
    const QList<TunnelProfile> &profiles = snapshot->profiles();
    const auto add = [&](const TunnelProfile &p) {
        // A managed profile reads as its project's card: the supervisor's
        // judgement and message (a back-off's countdown) count too.
        const ProfileShownPresence presence = profileShownPresence(nullptr, controller, p);
        // A missing pid and a missing activity time are both hashed as -1, which keeps them apart
        // from a real pid or a real time.
        seed = qHashMulti(seed, p.name(), int(p.state()), int(p.presenceState()), int(presence.state),
                          presence.label, presence.detail, shownTunnelPid(controller, p).value_or(-1), p.isBusy(),
                          p.lastMessage(),
                          p.lastAiActivityAt() ? p.lastAiActivityAt()->toMSecsSinceEpoch() : qint64(-1),
                          p.aiClientName(), p.isAiClientSeen(), qHash(p.rawYaml()));
    };
    // The profiles not shown count only by their number: a change of one of
    // them changes nothing on the page.
    seed = qHashMulti(seed, profiles.size());
    // With 50 profiles, 20 of them shown and the selected one at index 30, the first 20 are hashed
    // and then number 30 as well, since the wide detail displays it although the list has no row
    // for it.
    const qsizetype count = std::min(shown, profiles.size());
    // Having no selection counts as covered, so the search beyond the shown profiles is skipped
    // and *selected is never read while empty.
    bool selectedShown = !selected;
    for (qsizetype i = 0; i < count; ++i) {
        add(profiles[i]);
        selectedShown = selectedShown || profiles[i].name() == *selected;
    }
    if (!selectedShown) {
        for (qsizetype i = count; i < profiles.size(); ++i) {
            if (profiles[i].name() == *selected) {
                add(profiles[i]);
                break;
            }
        }
    }
    return seed;
}

size_t ProfilesPage::_uiSignature() const {
    return _controller ? uiSignature(*_controller, _limit, _selected) : 0;
}

// Having no snapshot yet gives the same result as a snapshot without profiles: an empty list,
// which puts the page in its empty form.
QList<TunnelProfile> ProfilesPage::_profiles() const {
    if (!_controller || !_controller->snapshot()) {
        return {};
    }
    return _controller->snapshot()->profiles();
}

// Besides finding the profile, this settles _selected. When the selected name is no longer listed,
// the first profile takes over for good: with B selected, a list of A alone selects A, and A stays
// selected when B returns.
std::optional<TunnelProfile> ProfilesPage::_selectedProfile(const QList<TunnelProfile> &profiles) {
    // An empty list leaves _selected as it was, so a selection survives a moment without profiles
    // and is found again when its profile comes back.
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

// The name is not checked here. If no profile bears it, _rebuild falls back to the first one
// through _selectedProfile.
void ProfilesPage::selectProfile(const QString &name) {
    _selected = name;
    _rebuild();
}

// Runs on each change signal, whether or not it concerns this page. The hash decides between a
// full update and merely refreshing the buttons.
void ProfilesPage::_handleControllerChanged() {
    if (!_controller) {
        return;
    }
    const size_t signature = _uiSignature();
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
    // The card's height depends on the width because its texts and flow layouts wrap. A card of
    // 300 and the panel's least height of 120 need 420 plus the spacing; a viewport shorter than
    // that scrolls, a taller one gives the console the rest.
    const int needed = _detailCard->heightForWidth(width) + kDetailSpacing + _panel->minimumHeight();
    _detailScroll->widget()->setMinimumHeight(needed);
}

bool ProfilesPage::eventFilter(QObject *watched, QEvent *event) {
    // The viewport is watched and not the scroll area, since the viewport narrows when a vertical
    // scroll bar appears and the card may then need more height.
    if (_detailScroll && watched == _detailScroll->viewport() && event->type() == QEvent::Resize) {
        _fitDetail(static_cast<QResizeEvent *>(event)->size().width());
    }
    if (watched == _body && event->type() == QEvent::Resize) {
        const bool wide = static_cast<QResizeEvent *>(event)->size().width() >= kWideBreakpoint;
        // Only crossing the breakpoint matters; resizing on one side of it queues nothing. _wide
        // is updated at once so that the following resize events do not queue the same rebuild
        // again.
        if (wide != _wide) {
            _wide = wide;
            // Put off until the event loop runs, so the body's content is not replaced in the
            // middle of its own resize. _rebuild measures the width afresh, so a quick change back
            // still ends in the right form. With the page as context, the call is dropped if the
            // page is destroyed first.
            QTimer::singleShot(0, this, &ProfilesPage::_rebuild);
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ProfilesPage::changeEvent(QEvent *event) {
    // Before _build has run there are no texts to make again, and _retranslate relies on the
    // widgets being there.
    if (event->type() == QEvent::LanguageChange && _body) {
        _retranslate();
    }
    QWidget::changeEvent(event);
}

void ProfilesPage::_retranslate() {
    // Every text of the page is looked up as it is made: make it again in
    // the new language, keeping the selection and the expanded cards.
    delete _panel;
    _dropContent();
    // Only widgets are collected, so the growth timer, also a child of the page, survives. The old
    // content, already marked for later deletion, goes with the body; deleting an object cancels
    // its pending deletion.
    const QList<QWidget *> children = findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    // A widget keeps the layout it has, and the one _build creates would be refused while the old
    // one is still installed.
    delete layout();
    qDeleteAll(children);
    _content = nullptr;
    _body = nullptr;
    _bodyLayout = nullptr;
    _build();
    _rebuild();
}

// Makes the lasting frame: header, banner and an empty body. The body's content and the header
// buttons' actions come from _rebuild, so _build must be followed by it.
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
    // Lets eventFilter see the body's width change, which decides between the wide and the compact
    // form.
    _body->installEventFilter(this);
    page->addWidget(_body, 1);
}

// The buttons get an empty function while the controller is busy or gone, and a working one
// otherwise. This has to run again whenever the busy state may have changed, as
// _handleControllerChanged and _rebuild see to.
void ProfilesPage::_refreshHeaderButtons() {
    const bool idle = _controller && !_controller->busy();
    QPointer<ProfilesPage> self(this);
    // The callback holds a QPointer and not a bare this, so it does nothing if it is called after
    // the page is gone.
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

void ProfilesPage::_dropContent() {
    if (_content) {
        // This can be reached from a click on a widget inside the content, so deletion waits for
        // the event loop instead of pulling the widget from under its own handler. Hiding it keeps
        // the old content from showing beside the new.
        _content->hide();
        _content->deleteLater();
    }
    _content = nullptr;
    // With no form recorded, the next _rebuild makes its content from scratch. The pointers reset
    // below all lead into the discarded widgets and must not be used until a new form has set
    // them.
    _form = BodyForm::none;
    _buttons.clear();
    _emptyPanel = nullptr;
    _listLayout = nullptr;
    _listRows.clear();
    _dividers.clear();
    _detail = DetailViews();
    _cardLayout = nullptr;
    _cards.clear();
    _detailScroll = nullptr;
    _detailCard = nullptr;
    _more = nullptr;
}

// Brings the page in line with the controller and may be called at any time after _build. Makers
// run when the form changes; the update functions run each time, so new and existing content get
// their state the same way.
void ProfilesPage::_rebuild() {
    if (!_controller) {
        return;
    }
    ++_rebuilds;
    _refreshHeaderButtons();
    _wide = _body->width() >= kWideBreakpoint;
    const QList<TunnelProfile> profiles = _profiles();
    // Must come before the views are updated, as it may change _selected, and the rows and the
    // detail both follow its result.
    const std::optional<TunnelProfile> selected = _selectedProfile(profiles);
    const BodyForm form = !selected ? BodyForm::empty : _wide ? BodyForm::wide : BodyForm::compact;
    // Only the first page or pages are made and kept up to date; entries
    // still to make come a slice at a time, the event loop served between.
    const qsizetype wanted = std::min<qsizetype>(_limit, profiles.size());
    // A change of form discards the existing views, so the count starts from zero again and the
    // new form is filled slice by slice.
    const qsizetype made = form != _form ? 0 : form == BodyForm::wide ? _listRows.size() : _cards.size();
    // If a slice were 5, with a limit of 20 and 50 profiles, successive calls would show 5, 10, 15
    // and 20. If the list shrinks from 20 to 12, wanted is 12 and caps the result, so surplus
    // views are removed in one step.
    const qsizetype upTo = std::min(wanted, std::max(made, std::min(wanted, made + kProfilesPerSlice)));
    const QList<TunnelProfile> shown = profiles.mid(0, upTo);
    // Each timeout calls _rebuild again, which adds a slice and restarts the timer until the
    // wanted number is reached.
    if (upTo < wanted && form != BodyForm::empty) {
        _growth->start();
    }

    if (form != _form) {
        // The panel is deleted directly, ahead of the content around it, which _dropContent leaves
        // to the event loop.
        if (form != BodyForm::wide) {
            // The console panel lives only beside the wide detail.
            delete _panel;
        }
        _dropContent();
        QWidget *content = nullptr;
        // The form computed above is never none, so one of the other cases sets the content. A
        // selected profile exists whenever the form is wide.
        switch (form) {
        case BodyForm::empty:
            _emptyPanel = new EmptyPanel(icons::hub, QString(), QString(), _body);
            _emptyPanel->setObjectName(QStringLiteral("noProfilesPanel"));
            content = _emptyPanel;
            break;
        case BodyForm::wide: content = _makeWide(*selected); break;
        case BodyForm::compact: content = _makeCompact(); break;
        case BodyForm::none: break;
        }
        _bodyLayout->addWidget(content);
        _content = content;
        _form = form;
    }
    switch (_form) {
    case BodyForm::empty: _updateEmpty(); break;
    case BodyForm::wide:
        _updateList(shown, *selected);
        _updateDetail(*selected);
        break;
    case BodyForm::compact: _updateCompact(shown); break;
    case BodyForm::none: break;
    }
    _updateMore(profiles.size());
    // Comes last so that it also reaches buttons made or pointed at another profile by the updates
    // above.
    _buttons.refresh();
}

void ProfilesPage::_updateMore(qsizetype total) {
    // The empty form has no such row. With a limit of 20 and 50 profiles the row reads 20 of 50
    // from the first slice on; with a limit of 40 and 33 profiles it reads 33 of 33.
    if (_more) {
        // The entries still to come in the next slices count as shown.
        _more->setCounts(int(std::min<qsizetype>(_limit, total)), int(total), kProfilesPerPage);
    }
}

void ProfilesPage::_showMore() {
    _limit += kProfilesPerPage;
    _rebuild();
    // The hash covers as many profiles as the limit allows, so raising the limit changes it.
    // Without taking it again here, the next change signal would cause a rebuild for nothing.
    _signature = _uiSignature();
}

void ProfilesPage::_updateEmpty() {
    const std::optional<ManagerSnapshot> &snapshot = _controller->snapshot();
    _emptyPanel->titleLabel()->setText(localizedText(this, QStringLiteral("noTunnelProfiles")));
    // A discovery message that is present takes precedence over the default hint, even when it is
    // empty.
    _emptyPanel->detailLabel()->setText(snapshot && snapshot->discoveryMessage()
                                            ? *snapshot->discoveryMessage()
                                            : localizedText(this, QStringLiteral("installTunnelRefreshProfiles")));
}

// Lays out the frame of the wide form. The list starts with just its foot row and a stretch, and
// the detail with blank fields; _updateList and _updateDetail fill them right afterwards in the
// same _rebuild.
QWidget *ProfilesPage::_makeWide(const TunnelProfile &selected) {
    // Made inside the page from the start, so that every text below it is
    // looked up in the page's language.
    auto *wide = new QWidget(_body);
    wide->setObjectName(QStringLiteral("wideProfiles"));
    auto *row = new QHBoxLayout(wide);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);

    auto *listCard = new SurfaceCard(nullptr, 6, wide);
    listCard->setFixedWidth(kListWidth);
    auto *scroll = new QScrollArea(listCard);
    scroll->setAccessibleName(localizedText(this, QStringLiteral("profileListName")));
    FocusRing::add(scroll);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *rows = new QWidget(scroll);
    // Grown at its foot as rows are added: what is shown above is not
    // drawn again.
    rows->setAttribute(Qt::WA_StaticContents);
    _listLayout = new QVBoxLayout(rows);
    _listLayout->setContentsMargins(0, 0, 0, 0);
    _listLayout->setSpacing(2);
    _more = _makeMoreRow(rows);
    // In from the card's edge as the rows' outlines are.
    _more->setContentsMargins(8, 4, 4, 2);
    // This row marks where the list ends: _updateList inserts new rows in front of it. The stretch
    // after it keeps a short list at the top.
    _listLayout->addWidget(_more);
    _listLayout->addStretch(1);
    scroll->setWidget(rows);
    scroll->viewport()->setAutoFillBackground(false);
    // Has to follow setWidget, because QScrollArea turns background filling on for the widget it
    // is given. The card behind would otherwise be painted over.
    rows->setAutoFillBackground(false);
    listCard->contentLayout()->addWidget(scroll);
    row->addWidget(listCard);
    // The detail scrolls only when the window is too short for its card and
    // a few console lines; the card itself is never squeezed.
    auto *detailScroll = new QScrollArea(wide);
    detailScroll->setObjectName(QStringLiteral("profileDetailScroll"));
    detailScroll->setAccessibleName(localizedText(this, QStringLiteral("profileDetailsName")));
    FocusRing::add(detailScroll);
    detailScroll->setFrameShape(QFrame::NoFrame);
    detailScroll->setWidgetResizable(true);
    detailScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *holder = new DetailHolder(detailScroll);
    holder->setContent(_makeDetail(selected, holder));
    detailScroll->setWidget(holder);
    detailScroll->viewport()->setAutoFillBackground(false);
    detailScroll->widget()->setAutoFillBackground(false);
    detailScroll->viewport()->installEventFilter(this);
    // Set once the holder and its content are in place. Until then _fitDetail returns early, so a
    // resize during construction does no harm; the first fit is made by _updateDetail.
    _detailScroll = detailScroll;
    row->addWidget(detailScroll, 1);
    return wide;
}

// Works in two steps: rows are created, removed or reordered if the names differ, then each row
// gets its current state. The list given is the slice to show, so the selected profile may have no
// row in it.
void ProfilesPage::_updateList(const QList<TunnelProfile> &profiles, const TunnelProfile &selected) {
    if (!sameNames(profiles, _listRows)) {
        QWidget *rows = _listLayout->parentWidget();
        QPointer<ProfilesPage> self(this);
        const auto makeRow = [&](const TunnelProfile &profile) {
            return new ProfileListRow(profile, profileShownPresence(this, *_controller, profile),
                                      profile.name() == selected.name(), _controller->clock(),
                                      [self](const QString &name) {
                                          if (self) {
                                              self->selectProfile(name);
                                          }
                                      },
                                      rows);
        };
        QList<QWidget *> added;
        if (startsTheList(profiles, _listRows)) {
            // Show more, or profiles added at the end: the rows shown stay
            // where they are and only the new ones are made.
            for (qsizetype i = _listRows.size(); i < profiles.size(); ++i) {
                // A divider stands above each row but the first, so there is one fewer than there
                // are rows, and divider i - 1 belongs to row i. The other branch relies on the
                // same numbering.
                if (i > 0) {
                    _dividers.append(makeDivider(rows));
                    // The foot row moves down with each insertion, so its index is looked up anew
                    // each time.
                    _listLayout->insertWidget(_listLayout->indexOf(_more), _dividers.last());
                    added.append(_dividers.last());
                }
                _listRows.append(makeRow(profiles[i]));
                _listLayout->insertWidget(_listLayout->indexOf(_more), _listRows.last());
                added.append(_listRows.last());
            }
        } else {
            // Some profile was removed, renamed, moved or inserted before the end. Rows are
            // matched by name, while dividers are interchangeable and are merely brought to the
            // right number: going from 5 rows to 3 leaves 2 of 4.
            _listRows = keepByName(_listRows, profiles, makeRow);
            while (_dividers.size() > std::max<qsizetype>(0, _listRows.size() - 1)) {
                delete _dividers.takeLast();
            }
            while (_dividers.size() < _listRows.size() - 1) {
                _dividers.append(makeDivider(rows));
            }
            // Laid out again in the profiles' order.
            emptyLayout(_listLayout);
            for (qsizetype i = 0; i < _listRows.size(); ++i) {
                if (i > 0) {
                    _listLayout->addWidget(_dividers[i - 1]);
                    added.append(_dividers[i - 1]);
                }
                _listLayout->addWidget(_listRows[i]);
                added.append(_listRows[i]);
            }
            _listLayout->addWidget(_more);
            _listLayout->addStretch(1);
        }
        // After a reordering the kept rows are passed along with the new ones, since all of them
        // were taken out of the layout and put back.
        showAddedViews(_listLayout, added);
    }
    // Indexing both lists alike is sound here because the step above left one row per profile, in
    // the same order.
    for (qsizetype i = 0; i < profiles.size(); ++i) {
        _listRows[i]->setProfile(profiles[i], profileShownPresence(this, *_controller, profiles[i]),
                                 profiles[i].name() == selected.name());
    }
}

// Creates the detail's widgets and records them in _detail, with texts left blank for
// _updateDetail. The profile is needed just for the action buttons and a newly made console panel;
// both are pointed at other profiles later.
QWidget *ProfilesPage::_makeDetail(const TunnelProfile &profile, QWidget *parent) {
    const auto t = [this](const char *key) { return localizedText(this, QString::fromLatin1(key)); };
    auto *detail = new QWidget(parent);
    detail->setObjectName(QStringLiteral("profileDetail"));
    auto *column = new QVBoxLayout(detail);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(kDetailSpacing);

    auto *card = new SurfaceCard(nullptr, 18, detail);
    auto *header = new QHBoxLayout();
    header->setSpacing(12);
    auto *titles = new QVBoxLayout();
    titles->setSpacing(4);
    _detail.name = new ElidedLabel(QString(), TextStyle::headline, theme_color::text(), card);
    _detail.name->setWeight(QFont::Black);
    titles->addWidget(_detail.name);
    // The presence detail and the last activity share a line: the console
    // below keeps the room.
    // A long reason (an attention's error) wraps to a few lines beside the
    // chip; the tooltip holds it whole.
    auto *chipRow = new QHBoxLayout();
    chipRow->setSpacing(10);
    _detail.presence = new ElidedLabel(QString(), TextStyle::bodySmall, theme_color::muted(), card);
    _detail.presence->setObjectName(QStringLiteral("presenceDetail"));
    _detail.presence->setMaximumLines(3);
    chipRow->addWidget(_detail.presence, 0, Qt::AlignVCenter);
    _detail.activity = new ProfileLastActivityChip(std::nullopt, false, _controller->clock(), card);
    chipRow->addWidget(_detail.activity, 0, Qt::AlignTop);
    chipRow->addStretch(1);
    titles->addLayout(chipRow);
    header->addLayout(titles, 1);
    _detail.status = new StatusBadge(QString(), presenceIcon(TunnelPresenceState::checking), false, std::nullopt, card);
    header->addWidget(_detail.status, 0, Qt::AlignTop);
    card->contentLayout()->addLayout(header);
    card->contentLayout()->addWidget(makeDivider(card));

    auto *actions = new QWidget(card);
    auto *actionFlow = new FlowLayout(actions, 8, 8);
    actionFlow->setContentsMargins(0, 0, 0, 0);
    for (ProfileAction action : {ProfileAction::doctor, ProfileAction::editConfig, ProfileAction::editYaml,
                                 ProfileAction::openFile, ProfileAction::openUi, ProfileAction::start,
                                 ProfileAction::stop, ProfileAction::restart}) {
        AppActionButton *button = _buttons.make(this, _controller, profile, action, false);
        actionFlow->addWidget(button);
        // Kept in a list so that a change of selection can point these same buttons at another
        // profile without making new ones.
        _detail.actions.append(button);
    }
    card->contentLayout()->addWidget(actions);

    auto *infos = new QWidget(card);
    auto *infoFlow = new FlowLayout(infos, 16, 12);
    infoFlow->setContentsMargins(0, 4, 0, 0);
    infoFlow->addWidget(infoField(t("project"), &_detail.project, infos));
    infoFlow->addWidget(infoField(t("health"), &_detail.health, infos, kShortInfoWidth));
    infoFlow->addWidget(infoField(t("tunnelId"), nullptr, infos, kShortInfoWidth, &_detail.tunnelId));
    infoFlow->addWidget(infoField(t("pid"), &_detail.pid, infos, kShortInfoWidth));
    card->contentLayout()->addWidget(infos);
    column->addWidget(card);
    _detailCard = card;

    // The same console panel follows the selection.
    if (!_panel) {
        // Made inside the page, so that its texts read the page's language.
        _panel = new ProfileConsolePanel(_controller, profile, this, _source);
    }
    // Room for a few console lines; the card above keeps its full height.
    _panel->setMinimumHeight(120);
    // The stretch gives the console all height the card leaves. Adding it here also moves the
    // panel from the page to the detail, and Qt hides a widget when its parent changes, hence the
    // explicit show.
    column->addWidget(_panel, 1);
    _panel->show();
    return detail;
}

// Runs on each wide _rebuild, whether the selection changed or just the profile's state, and
// writes the values into the existing widgets.
void ProfilesPage::_updateDetail(const TunnelProfile &profile) {
    const ProfileShownPresence shown = profileShownPresence(this, *_controller, profile);
    _detail.name->setText(profile.name());
    _detail.presence->setText(shown.detail);
    setPlainToolTip(_detail.presence, _detail.presence->text());
    _detail.activity->setLastActivityAt(profile.lastAiActivityAt());
    _detail.status->setStatus(shown.label, presenceIcon(shown.state), shown.positive,
                              presenceStatusColor(AppTheme::current(), shown.state));
    for (AppActionButton *button : _detail.actions) {
        _buttons.retarget(button, profile);
    }
    setInfoValue(_detail.project, _controller->profileProjectPath(profile));
    setInfoValue(_detail.health, profile.healthAddress());
    setInfoValue(_detail.tunnelId, profile.tunnelId());
    const std::optional<qint64> pid = shownTunnelPid(*_controller, profile);
    // Having no pid becomes an empty string, which setInfoValue displays as a dash.
    setInfoValue(_detail.pid, pid ? QString::number(*pid) : QString());
    if (_panel) {
        _panel->setArguments(_controller, profile);
    }
    if (_detailScroll) {
        // Needed although the viewport was not resized: a new presence text can wrap to up to
        // three lines and change the card's height. It must therefore follow the text updates
        // above.
        _fitDetail(_detailScroll->viewport()->width());
    }
}

// Same pattern as the list in _makeWide, but spacing takes the place of dividers and no pointer to
// the scroll area is kept, as nothing here has to be fitted to its height.
QWidget *ProfilesPage::_makeCompact() {
    auto *scroll = new QScrollArea(_body);
    scroll->setObjectName(QStringLiteral("compactProfiles"));
    scroll->setAccessibleName(localizedText(this, QStringLiteral("profileListName")));
    FocusRing::add(scroll);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *cards = new QWidget(scroll);
    cards->setAttribute(Qt::WA_StaticContents);
    _cardLayout = new QVBoxLayout(cards);
    _cardLayout->setContentsMargins(0, 0, 4, 0);
    _cardLayout->setSpacing(10);
    _more = _makeMoreRow(cards);
    _cardLayout->addWidget(_more);
    _cardLayout->addStretch(1);
    scroll->setWidget(cards);
    scroll->viewport()->setAutoFillBackground(false);
    cards->setAutoFillBackground(false);
    return scroll;
}

// Same two steps as _updateList, with cards matched by name. The selection plays no part in this
// form.
void ProfilesPage::_updateCompact(const QList<TunnelProfile> &profiles) {
    if (!sameNames(profiles, _cards)) {
        QWidget *cards = _cardLayout->parentWidget();
        QPointer<ProfilesPage> self(this);
        const auto makeCard = [&](const TunnelProfile &profile) {
            // The page remembers which names are expanded, so a card made again after a change of
            // form or language opens as it was left. A name is removed when its card is collapsed,
            // not when its profile disappears.
            auto *card = new CompactProfileCard(profile, profileShownPresence(this, *_controller, profile),
                                                _controller->clock(), _expanded.contains(profile.name()),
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
            // Unlike the detail's buttons these are never retargeted: a card is reused for a
            // profile of the same name only. The row offers the detail's actions except for
            // opening the file.
            flow->addWidget(_buttons.make(this, _controller, profile, ProfileAction::doctor, true));
            flow->addWidget(_buttons.make(this, _controller, profile, ProfileAction::editConfig, true));
            flow->addWidget(
                _buttons.make(this, _controller, profile, ProfileAction::editYaml, true, QStringLiteral("YAML")));
            flow->addWidget(_buttons.make(this, _controller, profile, ProfileAction::start, true));
            flow->addWidget(_buttons.make(this, _controller, profile, ProfileAction::stop, true));
            flow->addWidget(_buttons.make(this, _controller, profile, ProfileAction::restart, true));
            flow->addWidget(_buttons.make(this, _controller, profile, ProfileAction::openUi, true));
            card->setActions(actions);
            return card;
        };
        QList<QWidget *> added;
        if (startsTheList(profiles, _cards)) {
            // Only the cards added at the end are made and laid out.
            for (qsizetype i = _cards.size(); i < profiles.size(); ++i) {
                _cards.append(makeCard(profiles[i]));
                _cardLayout->insertWidget(_cardLayout->indexOf(_more), _cards.last());
                added.append(_cards.last());
            }
        } else {
            // The cards come back in the profiles' order, but the layout still has the old one, so
            // it is emptied and filled again, including the foot row and the stretch.
            _cards = keepByName(_cards, profiles, makeCard);
            emptyLayout(_cardLayout);
            for (CompactProfileCard *card : std::as_const(_cards)) {
                _cardLayout->addWidget(card);
            }
            _cardLayout->addWidget(_more);
            _cardLayout->addStretch(1);
            for (CompactProfileCard *card : std::as_const(_cards)) {
                added.append(card);
            }
        }
        showAddedViews(_cardLayout, added);
    }
    for (qsizetype i = 0; i < profiles.size(); ++i) {
        _cards[i]->setProfile(profiles[i], profileShownPresence(this, *_controller, profiles[i]));
    }
}

// Both forms make their own row through this function, inside the widget that holds their entries.
// Its counts are not set here but by _updateMore, at the end of the same _rebuild.
ShowMoreRow *ProfilesPage::_makeMoreRow(QWidget *parent) {
    QPointer<ProfilesPage> self(this);
    auto *more = new ShowMoreRow(QStringLiteral("profilesShownOfTotal"), 2,
                                 [self] {
                                     if (self) {
                                         self->_showMore();
                                     }
                                 },
                                 parent);
    more->setObjectName(QStringLiteral("profilesMore"));
    return more;
}

} // namespace vendrel
