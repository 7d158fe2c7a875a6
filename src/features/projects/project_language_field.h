#pragma once

#include "features/projects/project_languages.h"
#include "widgets/overlay_host.h"

#include <QFrame>
#include <QList>
#include <QMap>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;

namespace vendrel {

class IconLabel;

class AppActionButton;
class Chip;
class FlowLayout;
class ToggleSwitch;

// What the language picker gives back: the auto-detect flag and the ids
// chosen (kept beside the flag even while it is on).
struct ProjectLanguageSelection {
    bool autoDetect = true;
    QSet<QString> languages;
};

// The picker of a project's Serena languages: auto-detect, the known
// languages as check boxes, and ids typed by hand as chips.
class ProjectLanguagePicker : public OverlayDialog {
    Q_OBJECT
public:
    explicit ProjectLanguagePicker(const ProjectLanguages &current, QWidget *context);

    bool autoDetect() const { return _autoDetect; }
    const QSet<QString> &selection() const { return _selection; }
    ProjectLanguageSelection result() const { return {_autoDetect, _selection}; }

    ToggleSwitch *autoDetectSwitch() const { return _switch; }
    QCheckBox *checkBox(const QString &id) const { return _boxes.value(id); }
    QLineEdit *customField() const { return _custom; }
    AppActionButton *addButton() const { return _add; }
    AppActionButton *applyButton() const { return _apply; }
    AppActionButton *cancelButton() const { return _cancel; }
    // The custom ids shown as chips, in order.
    QStringList customChips() const;

    // The custom field's ids join the selection; the field is emptied.
    void addCustomLanguages();

private:
    void _sync();

    bool _autoDetect;
    QSet<QString> _selection;
    ToggleSwitch *_switch;
    QMap<QString, QCheckBox *> _boxes;
    QLineEdit *_custom;
    AppActionButton *_add;
    QWidget *_chipsHost;
    FlowLayout *_chips;
    QList<QWidget *> _chipViews;
    AppActionButton *_apply;
    AppActionButton *_cancel;
};

// Opens the picker over the context's window; none when it was cancelled
// or dismissed.
QCoro::Task<std::optional<ProjectLanguageSelection>> showProjectLanguagePicker(QWidget *context,
                                                                               ProjectLanguages current);

// The languages input of the project dialogs: chips of the selection (or
// "Auto detect") in a box that opens the picker. It keeps no state of its
// own: the dialog gives it the selection and receives the new one.
class ProjectLanguageField : public QFrame {
    Q_OBJECT
public:
    using OnChange = std::function<void(const ProjectLanguages &)>;

    ProjectLanguageField(ProjectLanguages selection, OnChange onChange, QWidget *parent = nullptr);

    void setSelection(const ProjectLanguages &selection);
    const ProjectLanguages &selection() const { return _selection; }
    // The chip labels, in order.
    QStringList chipLabels() const;
    // Opens the picker as a click does (nothing when disabled).
    void openPicker();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void _rebuild();

    ProjectLanguages _selection;
    OnChange _onChange;
    QLabel *_label;
    QLabel *_helper;
    QWidget *_chipsHost;
    FlowLayout *_chips;
    QList<Chip *> _chipViews;
    IconLabel *_arrow;
    bool _picking = false;
};

} // namespace vendrel
