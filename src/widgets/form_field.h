#pragma once

#include <QWidget>

class QHBoxLayout;
class QLabel;
class QLineEdit;

namespace vendrel {

// A labelled input: the label above the editor, and below it a helper text
// that an error message replaces (the editor's outline then turns red).
// The editor is a line edit unless another is given.
class FormField : public QWidget {
    Q_OBJECT
public:
    explicit FormField(const QString &label, const QString &helper = QString(), QWidget *editor = nullptr,
                       QWidget *parent = nullptr);

    QWidget *editor() const { return _editor; }
    // The editor when it is a line edit, else null.
    QLineEdit *lineEdit() const;
    QString text() const;
    void setText(const QString &text);
    void setPlaceholder(const QString &text);
    // Puts a widget (a folder button, say) at the editor's end, centred on
    // the editor rather than on the whole field.
    void addTrailing(QWidget *widget);
    void setHelper(const QString &helper);
    // An empty message clears the error.
    void setError(const QString &message);
    QString error() const { return _error; }

private:
    void _showHelperOrError();

    QLabel *_label;
    QWidget *_editor;
    QHBoxLayout *_editorRow;
    QLabel *_helperLabel;
    QString _helper;
    QString _error;
};

} // namespace vendrel
