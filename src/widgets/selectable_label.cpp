/*
 * Sets the plain format before the text, so tags show literally, and lets mouse or keyboard select
 * the wrapped text.
 */
#include "widgets/selectable_label.h"

namespace vendrel {

SelectableLabel::SelectableLabel(const QString &text, QWidget *parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setText(text);
    setWordWrap(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setCursor(Qt::IBeamCursor);
    setContextMenuPolicy(Qt::DefaultContextMenu);
}

} // namespace vendrel
