#include "widgets/safe_text.h"

#include <QLabel>
#include <QTextDocument>
#include <QWidget>

namespace vendrel {

QString plainToolTip(const QString &text) {
    if (text.isEmpty()) {
        return QString();
    }
    // convertFromPlainText escapes the text and wraps it in a paragraph, so the
    // tooltip is rich text made only of the escaped characters.
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

void setPlainToolTip(QWidget *widget, const QString &text) {
    if (widget != nullptr) {
        widget->setToolTip(plainToolTip(text));
    }
}

QLabel *plainLabel(const QString &text, QWidget *parent) {
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

} // namespace vendrel
