/*
 * Shows how far a provisioning run has come, as a summary line, a row per stage and an error text.
 * count() boils the reports down to passed, warnings and failed, and both provisionSummary() and
 * setState() decide from those counts. The constructor builds the rows from
 * provisionStagesShown(), and setState() then rewrites them in place from the map it is given.
 * setState() also keeps its arguments, so that setWaitingFor() can redraw the panel without new
 * reports.
 */
#include "features/projects/provision_progress_panel.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/localized_text.h"
#include "widgets/busy_spinner.h"
#include "widgets/icon_label.h"
#include "widgets/material_icons.h"
#include "widgets/safe_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace vendrel {

namespace {

constexpr char16_t kEmptyCircle = 0xe836; // radio_button_unchecked
constexpr char16_t kCancel = 0xe5c9;      // cancel

// The lambdas take the theme as an argument, so the colour follows the theme they are called with
// instead of being fixed here.
ThemeColor stateColor(ProvisionStageState state) {
    switch (state) {
    case ProvisionStageState::pending: return [](const AppTheme &t) { return t.outline; };
    case ProvisionStageState::running: return theme_color::primary();
    case ProvisionStageState::passed: return [](const AppTheme &t) { return t.isDark() ? QColor(0x6CD98A) : QColor(0x1E8E3E); };
    // A theme without a valid tertiary colour falls back to its secondary one, so a warning still
    // gets a colour from the theme.
    case ProvisionStageState::warning: return [](const AppTheme &t) { return t.tertiary.isValid() ? t.tertiary : t.secondary; };
    case ProvisionStageState::failed: return theme_color::error();
    }
    return theme_color::muted();
}

char16_t stateIcon(ProvisionStageState state) {
    switch (state) {
    case ProvisionStageState::pending: return kEmptyCircle;
    case ProvisionStageState::running: return icons::clock;
    case ProvisionStageState::passed: return icons::checkCircle;
    case ProvisionStageState::warning: return icons::warning;
    case ProvisionStageState::failed: return kCancel;
    }
    return kEmptyCircle;
}

// The tally behind the summary line and its icon. A failed stage only sets the flag and is not
// part of done(), so done() reaches the stage total only when each listed stage ended as passed or
// warning.
struct Counts {
    int passed = 0;
    int warnings = 0;
    bool failed = false;
    int done() const { return passed + warnings; }
};

// Goes through the listed stages rather than the map, so each stage counts at most once and done()
// cannot exceed the total. A stage with no report, or one that is pending or running, adds
// nothing.
Counts count(const QMap<ProvisionStage, ProvisionProgress> &progress) {
    Counts counts;
    for (const ProvisionStage stage : provisionStagesShown()) {
        const auto it = progress.constFind(stage);
        if (it == progress.constEnd()) {
            continue;
        }
        switch (it->state()) {
        case ProvisionStageState::passed: ++counts.passed; break;
        case ProvisionStageState::warning: ++counts.warnings; break;
        case ProvisionStageState::failed: counts.failed = true; break;
        default: break;
        }
    }
    return counts;
}

} // namespace

// The list sets the order of the rows and, through its size, the total that the counts are
// compared with. A stage left out here would get no row and would not be counted. The static list
// is built on the first call, so the returned reference stays valid afterwards.
const QList<ProvisionStage> &provisionStagesShown() {
    static const QList<ProvisionStage> stages = {
        ProvisionStage::prepareSerena, ProvisionStage::initializeProfile,  ProvisionStage::validateProfile,
        ProvisionStage::startTunnel,   ProvisionStage::verifyControlPlane, ProvisionStage::registerProject,
    };
    return stages;
}

QString provisionStageLabel(const QObject *context, ProvisionStage stage) {
    const auto t = [context](const char *key) { return localizedText(context, QString::fromLatin1(key)); };
    switch (stage) {
    case ProvisionStage::prepareSerena: return t("provisionPrepareSerena");
    case ProvisionStage::initializeProfile: return t("provisionInitializeProfile");
    case ProvisionStage::validateProfile: return t("provisionValidateProfile");
    case ProvisionStage::startTunnel: return t("provisionStartTunnel");
    case ProvisionStage::verifyControlPlane: return t("provisionVerifyControlPlane");
    case ProvisionStage::registerProject: return t("provisionRegisterProject");
    }
    // Reached only by a value that matches no enumerator; the label is then empty.
    return {};
}

// The order of the checks matters: a failure outranks everything else, then completion, then a run
// in progress. With three stages passed and one warning of six, done() is 4, so a running panel
// names step 5 of 6 and an idle one reports 4 of 6.
QString provisionSummary(const QObject *context, const QMap<ProvisionStage, ProvisionProgress> &progress, bool running) {
    const Counts c = count(progress);
    const int total = static_cast<int>(provisionStagesShown().size());
    const auto t = [context](const char *key, const LocalizedValues &values = {}) {
        return localizedText(context, QString::fromLatin1(key), values);
    };
    if (c.failed) {
        return t("provisionStopped");
    }
    // Tested before the plain completion below, which would otherwise match too and hide the
    // warnings. Five passed and one warning make 6 of 6 and take the singular text; two warnings
    // take the one with a count.
    if (c.done() == total && c.warnings > 0) {
        return c.warnings == 1 ? t("provisionCompletedOneWarning")
                               : t("provisionCompletedWarnings", {{QStringLiteral("count"), c.warnings}});
    }
    if (c.done() == total) {
        return t("provisionAllPassed");
    }
    if (running) {
        // Completion has been ruled out above, so done() + 1 is at most the total.
        return t("provisionValidatingStep", {{QStringLiteral("count"), c.done() + 1}, {QStringLiteral("total"), total}});
    }
    return t("provisionReadyToValidate", {{QStringLiteral("count"), c.done()}, {QStringLiteral("total"), total}});
}

ProvisionProgressPanel::ProvisionProgressPanel(QWidget *parent) : QFrame(parent) {
    setObjectName(QStringLiteral("provisionProgressPanel"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 14, 16, 14);
    column->setSpacing(10);
    auto *head = new QHBoxLayout();
    head->setSpacing(10);
    _spinner = new BusySpinner(18, this);
    _icon = new IconLabel(icons::checklist, 20, theme_color::muted(), this);
    _summary = plainLabel(QString(), this);
    QFont bold = AppTheme::font(TextStyle::body);
    bold.setBold(true);
    _summary->setFont(bold);
    _summary->setWordWrap(true);
    head->addWidget(_spinner);
    head->addWidget(_icon);
    head->addWidget(_summary, 1);
    column->addLayout(head);
    // The rows are added in list order, which fixes their place on screen. Each one is stored
    // under its stage so that setState() and the shown...() getters can find it again.
    for (const ProvisionStage stage : provisionStagesShown()) {
        Row row;
        auto *line = new QHBoxLayout();
        line->setSpacing(10);
        row.mark = new IconLabel(kEmptyCircle, 18, stateColor(ProvisionStageState::pending), this);
        line->addWidget(row.mark, 0, Qt::AlignTop);
        auto *text = new QVBoxLayout();
        text->setSpacing(2);
        row.label = plainLabel(provisionStageLabel(this, stage), this);
        row.message = plainLabel(QString(), this);
        row.message->setWordWrap(true);
        row.message->setFont(AppTheme::font(TextStyle::bodySmall));
        row.message->setProperty("vendrelMuted", true);
        row.message->hide();
        text->addWidget(row.label);
        text->addWidget(row.message);
        line->addLayout(text, 1);
        column->addLayout(line);
        _rows.insert(stage, row);
    }
    _error = plainLabel(QString(), this);
    _error->setObjectName(QStringLiteral("provisionError"));
    _error->setWordWrap(true);
    _error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont semi = AppTheme::font(TextStyle::bodySmall);
    semi.setWeight(QFont::DemiBold);
    _error->setFont(semi);
    _error->hide();
    column->addWidget(_error);
    // Puts the panel into its idle state through the same path as later updates. It has to come
    // last, because setState() uses the spinner, the icon, the rows and the error label.
    setState({}, false, std::nullopt);
}

void ProvisionProgressPanel::setState(const QMap<ProvisionStage, ProvisionProgress> &progress, bool running,
                                      const std::optional<QString> &error) {
    _progress = progress;
    _running = running;
    _errorMessage = error;
    const Counts c = count(progress);
    const int total = static_cast<int>(provisionStagesShown().size());
    _failed = c.failed;
    // The waiting reason replaces the summary only while nothing runs, nothing has failed and some
    // stage is still open. In all other cases it stays stored but unseen, and it can show again on
    // a later call.
    const bool waiting = _waitingFor && !running && !c.failed && c.done() < total;
    _summary->setText(waiting ? *_waitingFor : provisionSummary(this, progress, running));
    // The spinner and the icon share one place in the head, so exactly one of them is made
    // visible. A failure stops the spinner even if the run is still reported as running.
    const bool spinning = running && !c.failed;
    _spinner->setVisible(spinning);
    _icon->setVisible(!spinning);
    if (c.failed) {
        _icon->setGlyph(icons::errorOutline);
        _icon->setColor(theme_color::error());
    } else if (waiting) {
        _icon->setGlyph(icons::info);
        _icon->setColor(theme_color::primary());
    } else if (c.done() < total) {
        _icon->setGlyph(icons::checklist);
        _icon->setColor(theme_color::muted());
    } else if (c.warnings == 0) {
        _icon->setGlyph(icons::checkCircleOutline);
        _icon->setColor(stateColor(ProvisionStageState::passed));
    } else {
        _icon->setGlyph(icons::warning);
        _icon->setColor(stateColor(ProvisionStageState::warning));
    }
    // The map iterates in key order, not in list order; that is harmless here because the layout
    // was fixed in the constructor. Every row is rewritten, so a stage missing from the new
    // reports goes back to pending with no message.
    for (auto it = _rows.begin(); it != _rows.end(); ++it) {
        Row &row = it.value();
        const auto report = progress.constFind(it.key());
        const ProvisionStageState state = report == progress.constEnd() ? ProvisionStageState::pending : report->state();
        const QString message =
            report == progress.constEnd() ? QString() : withDrawableSymbols(report->message());
        row.state = state;
        row.mark->setGlyph(stateIcon(state));
        row.mark->setColor(stateColor(state));
        QFont font = AppTheme::font(TextStyle::body);
        font.setWeight(state == ProvisionStageState::running ? QFont::ExtraBold : QFont::DemiBold);
        row.label->setFont(font);
        const QString trimmed = message.trimmed();
        // A long message is cut after a few lines: more for a problem.
        const int lines = state == ProvisionStageState::warning || state == ProvisionStageState::failed ? 4 : 2;
        // Only line breaks in the text count here, not the wrapping done by the label. A failed
        // stage with six lines shows four, the last ending in "…"; a passed one with three lines
        // shows two.
        QStringList kept = message.split(QLatin1Char('\n'));
        QString shown = message;
        if (kept.size() > lines) {
            kept = kept.mid(0, lines);
            shown = kept.join(QLatin1Char('\n')) + QStringLiteral("…");
        }
        row.message->setText(shown);
        // The uncut text is kept on the label for shownMessage(), since the label's own text may
        // have been shortened.
        row.message->setProperty("fullMessage", message);
        // A message of nothing but white space hides its label, so it leaves no blank line in the
        // row.
        row.message->setVisible(!trimmed.isEmpty());
        setPlainToolTip(row.message, message);
    }
    const bool showError = error && !error->trimmed().isEmpty();
    _error->setText(showError ? *error : QString());
    _error->setVisible(showError);
    // The colour is written into the style sheet as a fixed value, so it is set again on each call
    // to match the theme current at that time.
    _error->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(AppTheme::current().error)));
    // paintEvent() picks the frame and fill from _failed, so the panel itself needs a repaint and
    // not just its labels.
    update();
}

void ProvisionProgressPanel::setWaitingFor(const std::optional<QString> &reason) {
    // An unchanged reason returns early, so repeated calls cost no redraw.
    if (reason == _waitingFor) {
        return;
    }
    _waitingFor = reason;
    // setState() takes references and assigns to these same members, so it is handed copies rather
    // than the members themselves.
    setState(QMap<ProvisionStage, ProvisionProgress>(_progress), _running, std::optional<QString>(_errorMessage));
}

QString ProvisionProgressPanel::summary() const { return _summary->text(); }

// A stage without a row yields a default Row, which reads as pending.
ProvisionStageState ProvisionProgressPanel::shownState(ProvisionStage stage) const { return _rows.value(stage).state; }

QString ProvisionProgressPanel::shownMessage(ProvisionStage stage) const {
    const Row row = _rows.value(stage);
    // The null check covers the default Row of an unknown stage. isHidden() reports the label's
    // own hidden flag, so the answer is also right while the panel is not on screen.
    return row.message == nullptr || row.message->isHidden() ? QString() : row.message->property("fullMessage").toString();
}

char16_t ProvisionProgressPanel::summaryIcon() const { return _icon->glyph(); }

bool ProvisionProgressPanel::summarySpinning() const { return !_spinner->isHidden(); }

QString ProvisionProgressPanel::errorText() const { return _error->isHidden() ? QString() : _error->text(); }

void ProvisionProgressPanel::paintEvent(QPaintEvent *) {
    const AppTheme &theme = AppTheme::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(_failed ? theme.error : theme.outlineVariant, 1));
    painter.setBrush(_failed ? theme.errorContainer : theme.surfaceContainerLow);
    // The half-pixel inset centres the one-pixel pen on the pixels and keeps the whole border
    // inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

} // namespace vendrel
