/*
 * Shows a note on how many items are listed, beside a button that runs the caller's callback.
 * setCounts() stores the counts and _apply() turns them into texts and visibility, so a language
 * change can repeat that step from the stored values. The row does not change the counts itself:
 * the caller must pass new ones after showing more.
 */
#include "widgets/show_more_row.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/localized_text.h"
#include "widgets/app_action_button.h"
#include "widgets/elided_label.h"
#include "widgets/material_icons.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLocale>

#include <algorithm>

namespace vendrel {

ShowMoreRow::ShowMoreRow(QString noteKey, int noteLines, std::function<void()> onShowMore, QWidget *parent)
    : QWidget(parent), _noteKey(std::move(noteKey)) {
    auto *line = new QHBoxLayout(this);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    _note = new ElidedLabel(QString(), TextStyle::bodySmall, theme_color::muted(), this);
    _note->setMaximumLines(noteLines);
    line->addWidget(_note, 1, Qt::AlignVCenter);
    _button = new AppActionButton(QString(), icons::expandMore, std::move(onShowMore), false, false, false,
                                  std::nullopt, this);
    line->addWidget(_button);
    // Stays hidden until setCounts() reports that something is left to show.
    hide();
}

void ShowMoreRow::setCounts(int shown, int total, int perPage) {
    _shown = shown;
    _total = total;
    _perPage = perPage;
    _apply();
}

void ShowMoreRow::_apply() {
    const bool partial = _shown < _total;
    if (partial) {
        // A fixed locale groups digits the same way in every interface language, as in 1,234.
        const QLocale numbers(QLocale::English, QLocale::UnitedStates);
        _note->setText(localizedText(this, _noteKey,
                                     {{QStringLiteral("shown"), numbers.toString(_shown)},
                                      {QStringLiteral("total"), numbers.toString(_total)}}));
        // The button promises no more than remains: with 40 of 50 shown and 20 per page, it offers
        // 10.
        const QString label =
            localizedText(this, QStringLiteral("showMoreProjects"),
                          {{QStringLiteral("count"), numbers.toString(std::min(_perPage, _total - _shown))}});
        if (_button->text() != label) {
            _button->setText(label);
            _button->updateGeometry();
        }
    }
    // True exactly when the visibility is wrong, hidden with items left or not hidden with none,
    // so setVisible() runs only on a change.
    if (isHidden() == partial) {
        setVisible(partial);
    }
}

void ShowMoreRow::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) {
        _apply();
    }
    QWidget::changeEvent(event);
}

} // namespace vendrel
