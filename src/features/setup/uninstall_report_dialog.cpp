/*
 * Presents the result of a tool removal in an overlay: an outcome box, the numbered steps if there
 * are any, and buttons to copy the details or close. The constructor builds everything once from
 * the report, which the dialog keeps so that copy() can use it later. showUninstallReport() is the
 * entry point: it finds the overlay host for a widget, opens the dialog there and completes when
 * the dialog has closed.
 */
#include "features/setup/uninstall_report_dialog.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/localized_text.h"
#include "widgets/app_action_button.h"
#include "widgets/icon_label.h"
#include "widgets/material_icons.h"
#include "widgets/safe_text.h"
#include "widgets/selectable_label.h"
#include "widgets/toast.h"

#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace vendrel {

UninstallReportDialog::UninstallReportDialog(ToolUninstallReport report, QWidget *parent)
    : OverlayDialog(parent), _report(std::move(report)) {
    const auto t = [this](const char *key) { return localizedText(this, QString::fromLatin1(key)); };
    const AppTheme &theme = AppTheme::current();
    const bool ok = _report.succeeded();
    // The same tone is needed in two forms: a plain colour for the style sheet strings below and a
    // theme colour for the icon.
    const QColor tone = ok ? theme.primary : theme.error;
    const ThemeColor toneColor = ok ? theme_color::primary() : theme_color::error();
    // The 620 here is also the width at which the height of the steps is measured further down, so
    // the two have to change together.
    setPreferredWidth(620 + 48);
    setMaximumHeight(520 + 160);
    QVBoxLayout *column = contentLayout();
    column->setSpacing(12);

    auto *title = new QHBoxLayout();
    title->setSpacing(10);
    title->addWidget(new IconLabel(ok ? icons::checkCircleOutline : icons::errorOutline, 24, toneColor, this));
    QLabel *heading = plainLabel(
        localizedText(this, QStringLiteral("uninstallResultTitle"), {{QStringLiteral("tool"), _report.tool()}}), this);
    heading->setFont(AppTheme::font(TextStyle::title));
    heading->setWordWrap(true);
    title->addWidget(heading, 1);
    column->addLayout(title);

    auto *box = new QFrame(this);
    box->setObjectName(QStringLiteral("uninstallOutcome"));
    // The rule names the box by its object name. A bare QFrame selector would also match the
    // labels inside, since QLabel is a QFrame, and draw a border around each.
    box->setStyleSheet(QStringLiteral("QFrame#uninstallOutcome { background: %1; border: 1px solid %2; border-radius: 10px; }")
                           .arg(cssColor(withAlpha(tone, 0.08)), cssColor(withAlpha(tone, 0.28))));
    auto *boxColumn = new QVBoxLayout(box);
    boxColumn->setContentsMargins(14, 12, 14, 12);
    boxColumn->setSpacing(4);
    QLabel *outcome = plainLabel(ok ? t("uninstallResultCompleted") : t("uninstallResultFailed"), box);
    QFont bold = AppTheme::font(TextStyle::body);
    bold.setBold(true);
    outcome->setFont(bold);
    outcome->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;").arg(cssColor(tone)));
    auto *summary = new SelectableLabel(_report.summary(), box);
    summary->setObjectName(QStringLiteral("uninstallSummary"));
    summary->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    boxColumn->addWidget(outcome);
    boxColumn->addWidget(summary);
    column->addWidget(box);

    // A report without steps gets neither the heading nor the scroll area, and the list of shown
    // steps stays empty.
    if (!_report.steps().isEmpty()) {
        column->addSpacing(4);
        QLabel *stepsTitle = plainLabel(t("uninstallResultSteps"), this);
        stepsTitle->setObjectName(QStringLiteral("uninstallStepsTitle"));
        stepsTitle->setFont(bold);
        column->addWidget(stepsTitle);
        // Created without a parent because the scroll area takes ownership in setWidget().
        auto *list = new QWidget();
        auto *listColumn = new QVBoxLayout(list);
        listColumn->setContentsMargins(0, 0, 8, 0);
        listColumn->setSpacing(8);
        for (int i = 0; i < _report.steps().size(); ++i) {
            auto *row = new QHBoxLayout();
            row->setSpacing(0);
            QLabel *number = plainLabel(QStringLiteral("%1.").arg(i + 1), list);
            number->setFont(bold);
            // The fixed width makes all step texts start at the same column, whether the number
            // has one digit or two.
            number->setFixedWidth(28);
            number->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            row->addWidget(number, 0, Qt::AlignTop);
            row->addWidget(new SelectableLabel(_report.steps().at(i), list), 1);
            listColumn->addLayout(row);
            _steps.append(_report.steps().at(i));
        }
        listColumn->addStretch(1);
        auto *scroll = new QScrollArea(this);
        scroll->setFrameShape(QFrame::NoFrame);
        // The list follows the width of the viewport, so long steps wrap. That is why the
        // horizontal scroll bar can stay off.
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setWidget(list);
        scroll->viewport()->setAutoFillBackground(false);
        // This has to come after setWidget(), which turns the background fill on. In the other
        // order the list would paint its own background over the dialog's.
        list->setAutoFillBackground(false);
        // As tall as its steps at the content's width, up to the limit: a
        // short list leaves no gap above the actions.
        const int stepsHeight = listColumn->totalHeightForWidth(620);
        // Steps that need 180 pixels give a height of 180, while 420 is cut to 300 and scrolls.
        // The layout returns no positive height when none of its items depends on the width, and
        // then the size hint is used.
        scroll->setFixedHeight(std::min(300, stepsHeight > 0 ? stepsHeight : list->sizeHint().height()));
        column->addWidget(scroll);
    }

    auto *actions = new QHBoxLayout();
    actions->setSpacing(8);
    actions->addStretch(1);
    _copy = new AppActionButton(AppActionButton::Variant::text, t("copy"), icons::copy, [this] { copy(); }, this);
    _close = new AppActionButton(t("close"), 0, [this] { accept(); }, true);
    // The constructor used for this button is given no parent, so it is set here. The copy button
    // receives its parent directly.
    _close->setParent(this);
    actions->addWidget(_copy);
    actions->addWidget(_close);
    column->addLayout(actions);
}

// The text is put on the clipboard in any case. The toast needs a dialog that is still open, so it
// is left out once the dialog has finished or is hidden.
void UninstallReportDialog::copy() {
    QApplication::clipboard()->setText(_report.copyText());
    if (!isFinished() && isVisible()) {
        Toast::show(this, localizedText(this, QStringLiteral("uninstallDetailsCopied")));
    }
}

// The report is taken by value so that it lives in the coroutine until it is moved into the
// dialog. Without an overlay host for the context nothing is shown and the task completes at once.
QCoro::Task<void> showUninstallReport(QWidget *context, ToolUninstallReport report) {
    OverlayHost *host = OverlayHost::of(context);
    if (host == nullptr) {
        co_return;
    }
    co_await host->exec(new UninstallReportDialog(std::move(report), host));
}

} // namespace vendrel
