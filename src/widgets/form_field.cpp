/*
 * Stacks a label, an editor row and a line of supporting text, and keeps the editor's look and
 * accessible description in step with that text. Helper and error are stored separately; each
 * change to either goes through _showHelperOrError, which decides what is shown.
 */
#include "widgets/form_field.h"

#include "ui_foundation/app_theme.h"
#include "widgets/safe_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QVBoxLayout>

namespace vendrel {

FormField::FormField(const QString &label, const QString &helper, QWidget *editor, QWidget *parent)
    : QWidget(parent), _editor(editor != nullptr ? editor : new QLineEdit()), _helper(helper) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    _label = plainLabel(label, this);
    _label->setFont(AppTheme::font(TextStyle::label));
    _label->setProperty("vendrelMuted", true);
    _label->setBuddy(_editor);
    // The field takes ownership of the editor, whether passed in or made here.
    _editor->setParent(this);
    _helperLabel = plainLabel(QString(), this);
    _helperLabel->setFont(AppTheme::font(TextStyle::caption));
    _helperLabel->setWordWrap(true);
    layout->addWidget(_label);
    _editorRow = new QHBoxLayout();
    _editorRow->setContentsMargins(0, 0, 0, 0);
    _editorRow->setSpacing(8);
    _editorRow->addWidget(_editor, 1);
    layout->addLayout(_editorRow);
    layout->addWidget(_helperLabel);
    // Comes last because it uses both the editor and the helper label.
    _showHelperOrError();
}

QLineEdit *FormField::lineEdit() const {
    return qobject_cast<QLineEdit *>(_editor);
}

// Empty for an editor that is not a line edit; setText and setPlaceholder then do nothing.
QString FormField::text() const {
    return lineEdit() != nullptr ? lineEdit()->text() : QString();
}

void FormField::setText(const QString &text) {
    if (QLineEdit *edit = lineEdit()) {
        edit->setText(text);
    }
}

void FormField::setPlaceholder(const QString &text) {
    if (QLineEdit *edit = lineEdit()) {
        edit->setPlaceholderText(text);
    }
}

void FormField::addTrailing(QWidget *widget) {
    widget->setParent(this);
    _editorRow->addWidget(widget, 0, Qt::AlignVCenter);
}

void FormField::setHelper(const QString &helper) {
    _helper = helper;
    _showHelperOrError();
}

// The helper is kept while an error covers it, so an empty message brings it back.
void FormField::setError(const QString &message) {
    _error = message;
    _showHelperOrError();
}

void FormField::_showHelperOrError() {
    const bool invalid = !_error.isEmpty();
    _helperLabel->setText(invalid ? _error : _helper);
    // A hidden label takes no room in the layout, so a field without helper or error ends at its
    // editor.
    _helperLabel->setVisible(!_helperLabel->text().isEmpty());
    _helperLabel->setProperty("vendrelMuted", !invalid);
    _helperLabel->setProperty("vendrelError", invalid);
    _editor->setProperty("vendrelInvalid", invalid);
    // What stands under the field (a refusal above all) is read with it.
    if (_editor->accessibleDescription() != _helperLabel->text()) {
        _editor->setAccessibleDescription(_helperLabel->text());
    }
    // Style sheet rules that select on a property are not evaluated again when it changes;
    // unpolishing and polishing makes the new values take effect.
    for (QWidget *widget : {static_cast<QWidget *>(_helperLabel), _editor}) {
        widget->style()->unpolish(widget);
        widget->style()->polish(widget);
        widget->update();
    }
}

} // namespace vendrel
