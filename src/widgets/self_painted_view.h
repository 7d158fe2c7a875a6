#pragma once

class QEvent;
class QWidget;

namespace vendrel {

// For a view that paints itself whole, in the theme's own fonts and colours,
// and that no rule of the application's style sheet addresses (a line of
// text, an icon, a badge, a button of this interface). The style sheet's
// polish of such a view changes nothing it shows, yet keeps caches of its
// rules for the view for as long as it lives: some kilobytes a view, which
// a long list pays for every line, badge and button of every card. Such a
// view takes its first polish without them. A style sheet set later on the
// view or above it (or the application's, set again for another theme)
// polishes it as any other.
//
// Call from the view's event(); true when the event was its polish and has
// been taken.
bool takePolishWithoutStyleSheet(QWidget *view, QEvent *event);

} // namespace vendrel
