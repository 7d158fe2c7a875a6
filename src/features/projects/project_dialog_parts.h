#pragma once

#include <QCheckBox>
#include <QScrollArea>
#include <QString>

#include <functional>

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace vendrel {

class AppActionButton;
class OverlayDialog;
class ToggleSwitch;

// The pieces the project dialogs (New MCP project, the project editor and
// the language picker) are built of, so that they look and behave alike.

// A vertical scroll area that asks for the whole height of its content, so
// that a dialog grows with its fields up to the window's height and only
// then scrolls. It asks for at least its wanted height, but yields it in a
// window too low for it (a large scale factor): the fields scroll between
// the title and the actions rather than run under the actions.
class DialogScrollArea : public QScrollArea {
    Q_OBJECT
public:
    explicit DialogScrollArea(QWidget *parent = nullptr);
    QSize sizeHint() const override;
    void setWantedHeight(int height);

private:
    int _wantedHeight = 0;
};

// A check box drawn in the theme's colours (the platform's box is all but
// invisible on the dark theme): an outlined square, filled in the primary
// colour with a check mark when ticked, faded while disabled.
class DialogCheckBox : public QCheckBox {
    Q_OBJECT
public:
    explicit DialogCheckBox(const QString &text, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
    void paintEvent(QPaintEvent *event) override;
};

// The scrolling middle of a dialog: the body's column, under the dialog's
// title and above its actions.
struct DialogBody {
    DialogScrollArea *scroll;
    QWidget *body;
    QVBoxLayout *column;
};

// Adds the dialog's title (title style, one line).
QLabel *addDialogTitle(OverlayDialog *dialog, const QString &title);

// Adds the scrolling body to the dialog's content; the body's column has the
// given spacing and keeps a gutter at the right for the scroll bar; the body
// asks for at least the wanted height where the window has it.
DialogBody addDialogBody(OverlayDialog *dialog, int spacing, int wantedHeight);

// A text (and, when given, a second muted line) at the left, the switch at
// the right, centred on the text.
QHBoxLayout *switchRow(const QString &label, const QString &detail, ToggleSwitch *toggle, QWidget *parent);

// The dialog's actions at its end: Cancel (a text button that rejects the
// dialog) and the main button. Gives the Cancel button.
AppActionButton *addDialogActions(OverlayDialog *dialog, const QString &cancelLabel, AppActionButton *main);

} // namespace vendrel
