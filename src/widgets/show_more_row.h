#pragma once

#include <QString>
#include <QWidget>

#include <functional>

namespace vendrel {

class AppActionButton;
class ElidedLabel;

// Under a long list shown a page at a time: a note that says how many
// entries are shown of how many there are, and "Show N more" for the next
// page. Hidden while every entry is shown. The page adds the entries itself
// when the button is pressed and gives the new counts.
class ShowMoreRow : public QWidget {
    Q_OBJECT
public:
    // noteKey: the note's localisation key, with {shown} and {total};
    // noteLines: how many lines the note may wrap to before it is cut.
    ShowMoreRow(QString noteKey, int noteLines, std::function<void()> onShowMore, QWidget *parent = nullptr);

    // Shows the note and the button while shown < total; perPage: how many
    // the button adds at most.
    void setCounts(int shown, int total, int perPage);

    ElidedLabel *note() const { return _note; }
    AppActionButton *button() const { return _button; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void _apply();

    QString _noteKey;
    ElidedLabel *_note;
    AppActionButton *_button;
    int _shown = 0;
    int _total = 0;
    int _perPage = 0;
};

} // namespace vendrel
