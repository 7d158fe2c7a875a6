/*
 * Lets a user choose the languages of a project, either by automatic detection or as a set of ids.
 * The field shows the current choice as chips and, on a click or key press, awaits a picker that
 * edits its own copy of that choice. An accepted result goes to the field's callback, not into the
 * field: the chips change when the owner answers with setSelection. Inside the picker, the flag
 * and the id set are the single source of truth; each handler changes them first and then calls
 * _sync, which redraws the controls from them.
 */
#include "features/projects/project_language_field.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/localized_text.h"
#include "features/projects/project_dialog_parts.h"
#include "widgets/adaptive_row.h"
#include "widgets/app_action_button.h"
#include "widgets/chip.h"
#include "widgets/flow_layout.h"
#include "widgets/focus_ring.h"
#include "widgets/icon_label.h"
#include "widgets/material_icons.h"
#include "widgets/safe_text.h"
#include "widgets/toggle_switch.h"

#include <QCheckBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>

namespace vendrel {

// An absent value starts the picker in auto-detect with nothing ticked. A present but empty set
// starts it with auto-detect off, and then Apply stays without an action until an id is chosen.
ProjectLanguagePicker::ProjectLanguagePicker(const ProjectLanguages &current, QWidget *context)
    : _autoDetect(!current.has_value()), _selection(current.value_or(QSet<QString>())) {
    setObjectName(QStringLiteral("projectLanguagePicker"));
    setPreferredWidth(560);
    const auto t = [context](const char *key) { return localizedText(context, QString::fromLatin1(key)); };
    addDialogTitle(this, t("projectLanguages"));
    const auto [scroll, body, column] = addDialogBody(this, 8, 320);

    _switch = new ToggleSwitch(_autoDetect, body);
    _switch->setObjectName(QStringLiteral("autoDetectSwitch"));
    column->addLayout(switchRow(t("autoDetectProjectFiles"), t("autoDetectProjectFilesDetail"), _switch, body));
    // The selection is left alone here, so turning auto-detect on and off again brings back the
    // same ticks and chips.
    connect(_switch, &QAbstractButton::toggled, this, [this](bool on) {
        _autoDetect = on;
        _sync();
    });

    column->addWidget(makeDivider(body));
    auto *boxes = new QWidget(body);
    // Three even columns, filled row by row in the known order.
    auto *grid = new QGridLayout(boxes);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(2);
    constexpr int kColumns = 3;
    for (int c = 0; c < kColumns; ++c) {
        grid->setColumnStretch(c, 1);
    }
    int cell = 0;
    for (const ProjectLanguageOption &option : projectLanguageOptions()) {
        auto *box = new DialogCheckBox(option.label, boxes);
        // Ticked before the signal is connected: the handler would call _sync, which uses the
        // custom field and the buttons, and those are created further down.
        box->setChecked(_selection.contains(option.id));
        const QString id = option.id;
        connect(box, &QCheckBox::toggled, this, [this, id](bool checked) {
            if (checked) {
                _selection.insert(id);
            } else {
                _selection.remove(id);
            }
            _sync();
        });
        // Integer division gives the row and the remainder the column: cell 4 lands in row 1,
        // column 1, and the last of the 25 options, cell 24, stands alone in row 8.
        grid->addWidget(box, cell / kColumns, cell % kColumns);
        ++cell;
        _boxes.insert(option.id, box);
    }
    column->addWidget(boxes);
    column->addWidget(makeDivider(body));

    QLabel *customLabel = plainLabel(t("serenaLanguageId"), body);
    customLabel->setFont(AppTheme::font(TextStyle::label));
    column->addWidget(customLabel);
    auto *customRow = new QHBoxLayout();
    _custom = new QLineEdit(body);
    _custom->setObjectName(QStringLiteral("customLanguageField"));
    _custom->setPlaceholderText(t("serenaLanguageIdHint"));
    customLabel->setBuddy(_custom);
    customRow->addWidget(_custom, 1);
    _add = new AppActionButton(AppActionButton::Variant::icon, QString(), icons::add, [this] { addCustomLanguages(); },
                               body);
    _add->setPlainToolTip(t("addLanguage"));
    customRow->addWidget(_add);
    column->addLayout(customRow);
    // Return in the field takes the same path as the add button, and the method checks auto-detect
    // itself, so both entries obey one rule.
    connect(_custom, &QLineEdit::returnPressed, this, &ProjectLanguagePicker::addCustomLanguages);
    _chipsHost = new QWidget(body);
    _chips = new FlowLayout(_chipsHost, 6, 6);
    _chips->setContentsMargins(0, 0, 0, 0);
    column->addWidget(_chipsHost);
    column->addStretch(1);

    // Created without an action; _sync supplies one when the choice can be applied.
    _apply = new AppActionButton(t("apply"), icons::check, nullptr, true, false, false, std::nullopt, this);
    _apply->setObjectName(QStringLiteral("apply"));
    _cancel = addDialogActions(this, t("cancel"), _apply);
    // Has to come last, since it touches the boxes, the custom field, the chip host and Apply, all
    // of which must exist by now.
    _sync();
}

// Reads the id stored as a property on each chip row, so the result follows the sorted order in
// which _sync built them.
QStringList ProjectLanguagePicker::customChips() const {
    QStringList ids;
    for (QWidget *chip : _chipViews) {
        ids << chip->property("languageId").toString();
    }
    return ids;
}

// Typed ids are merged into the same set as the check boxes. With "Rust, my_lang, c#", "rust"
// ticks its box, "my_lang" becomes a chip and "c#" is dropped because "#" is not an accepted
// character. The field is emptied whatever was accepted.
void ProjectLanguagePicker::addCustomLanguages() {
    if (_autoDetect) {
        return;
    }
    for (const QString &id : parseCustomLanguageIds(_custom->text())) {
        _selection.insert(id);
    }
    _custom->clear();
    _sync();
}

// Redraws the controls from _autoDetect and _selection. Any code that changes either of them must
// call this afterwards, or the ticks, chips and Apply button go stale.
void ProjectLanguagePicker::_sync() {
    for (auto it = _boxes.begin(); it != _boxes.end(); ++it) {
        // Without the blocker, setChecked would emit toggled, whose handler edits _selection and
        // calls _sync again in the middle of this loop.
        const QSignalBlocker block(it.value());
        it.value()->setChecked(_selection.contains(it.key()));
        it.value()->setEnabled(!_autoDetect);
    }
    _custom->setEnabled(!_autoDetect);
    _add->setEnabled(!_autoDetect);
    _add->setAction(_autoDetect ? std::function<void()>() : std::function<void()>([this] { addCustomLanguages(); }));

    // The chips are rebuilt from nothing instead of compared, so the list of views must be cleared
    // together with the widgets it points to.
    qDeleteAll(_chipViews);
    _chipViews.clear();
    QStringList custom;
    for (const QString &id : std::as_const(_selection)) {
        if (!isKnownProjectLanguage(id)) {
            custom << id;
        }
    }
    // A QSet has no defined order; sorting keeps the chips from jumping about between rebuilds. A
    // selection of "zig", "rust" and "ada" gives the chips "ada" and "zig", as "rust" is shown by
    // its check box.
    std::sort(custom.begin(), custom.end());
    for (const QString &id : std::as_const(custom)) {
        auto *chip = new QWidget(_chipsHost);
        chip->setProperty("languageId", id);
        auto *row = new QHBoxLayout(chip);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        auto *label = new Chip(id, 0, false, chip);
        row->addWidget(label);
        // While auto-detect is on the chips remain visible but their remove buttons have no
        // action, in line with the disabled check boxes.
        auto *remove = new AppActionButton(AppActionButton::Variant::icon, QString(), icons::close,
                                           _autoDetect ? std::function<void()>()
                                                       : std::function<void()>([this, id] {
                                                             _selection.remove(id);
                                                             _sync();
                                                         }),
                                           chip);
        remove->setObjectName(QStringLiteral("removeLanguage-") + id);
        remove->setPlainToolTip(localizedText(this, QStringLiteral("removeLanguage"), {{QStringLiteral("name"), id}}));
        row->addWidget(remove);
        _chips->addWidget(chip);
        _chipViews.append(chip);
    }
    _chipsHost->setVisible(!custom.isEmpty());

    // A manual choice needs at least one id. This is why a result with auto-detect off carries a
    // non-empty set.
    const bool canApply = _autoDetect || !_selection.isEmpty();
    QPointer<ProjectLanguagePicker> self(this);
    _apply->setAction(canApply ? std::function<void()>([self] {
        if (self) {
            self->accept();
        }
    })
                               : std::function<void()>());
}

QCoro::Task<std::optional<ProjectLanguageSelection>> showProjectLanguagePicker(QWidget *context,
                                                                               ProjectLanguages current) {
    auto *picker = new ProjectLanguagePicker(current, context);
    // The result is read when the picker ends, before it is deleted.
    auto result = std::make_shared<std::optional<ProjectLanguageSelection>>();
    // The shared slot stays empty for any code other than kAccepted, and the lambda holds its own
    // reference to it, apart from the one in the coroutine.
    QObject::connect(picker, &OverlayDialog::finished, picker, [picker, result](int code) {
        if (code == OverlayDialog::kAccepted) {
            *result = picker->result();
        }
    });
    co_await OverlayHost::of(context)->exec(picker);
    co_return *result;
}

// The frame itself takes the focus and the clicks, while the inner box is what looks like the
// input. The texts and chips are filled in at the end, once the widgets that hold them exist.
ProjectLanguageField::ProjectLanguageField(ProjectLanguages selection, OnChange onChange, QWidget *parent)
    : QFrame(parent), _selection(std::move(selection)), _onChange(std::move(onChange)) {
    setObjectName(QStringLiteral("projectLanguageField"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    _label = plainLabel(QString(), this);
    _label->setFont(AppTheme::font(TextStyle::label));
    column->addWidget(_label);
    auto *box = new QFrame(this);
    box->setObjectName(QStringLiteral("projectLanguageBox"));
    box->setProperty("vendrelCard", true);
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(10, 8, 10, 8);
    _chipsHost = new QWidget(box);
    _chips = new FlowLayout(_chipsHost, 6, 6);
    _chips->setContentsMargins(0, 0, 0, 0);
    row->addWidget(_chipsHost, 1);
    // Painted, not a text: assistive technology has no glyph to read out.
    _arrow = new IconLabel(icons::expandMore, 22, theme_color::muted(), box);
    row->addWidget(_arrow, 0, Qt::AlignVCenter);
    column->addWidget(box);
    // The focus sits on the whole field, but the ring is tied to the box, leaving the label and
    // helper text outside it.
    FocusRing::add(this, box, 12);
    _helper = plainLabel(QString(), this);
    _helper->setWordWrap(true);
    _helper->setProperty("vendrelMuted", true);
    _helper->setFont(AppTheme::font(TextStyle::caption));
    column->addWidget(_helper);
    _label->setText(localizedText(this, QStringLiteral("projectLanguages")));
    setAccessibleName(_label->text());
    _helper->setText(localizedText(this, QStringLiteral("languageSelectionDetail")));
    _rebuild();
}

// Does not call the callback, so an owner may call this from inside that callback without starting
// a loop.
void ProjectLanguageField::setSelection(const ProjectLanguages &selection) {
    _selection = selection;
    _rebuild();
}

QStringList ProjectLanguageField::chipLabels() const {
    QStringList labels;
    for (Chip *chip : _chipViews) {
        labels << chip->text();
    }
    return labels;
}

// Draws one localized chip for auto-detect, or one chip per id otherwise; a present but empty set
// leaves the box without chips.
void ProjectLanguageField::_rebuild() {
    qDeleteAll(_chipViews);
    _chipViews.clear();
    if (!_selection) {
        auto *chip = new Chip(localizedText(this, QStringLiteral("autoDetect")), icons::sparkles, false, _chipsHost);
        // Lets the click fall through to the field, whose mouseReleaseEvent opens the picker;
        // otherwise the chip would be the widget receiving it.
        chip->setAttribute(Qt::WA_TransparentForMouseEvents);
        _chips->addWidget(chip);
        _chipViews.append(chip);
        return;
    }
    // Known languages come first in table order, then custom ids: "zig", "rust" and "go" are shown
    // as Go, Rust, zig.
    for (const QString &id : orderedProjectLanguageIds(*_selection)) {
        auto *chip = new Chip(projectLanguageLabel(id), 0, false, _chipsHost);
        chip->setAttribute(Qt::WA_TransparentForMouseEvents);
        _chips->addWidget(chip);
        _chipViews.append(chip);
    }
}

// The _picking flag stays set from here until the picker has closed, so a second click or key
// press cannot open another one over it.
void ProjectLanguageField::openPicker() {
    if (!isEnabled() || _picking) {
        return;
    }
    _picking = true;
    QPointer<ProjectLanguageField> self(this);
    // The values are passed as parameters, not captured: a coroutine keeps its parameters in its
    // own frame, whereas the captures of this temporary lambda would be gone after the first
    // suspension.
    [](QPointer<ProjectLanguageField> self, ProjectLanguages current) -> QCoro::Task<void> {
        const std::optional<ProjectLanguageSelection> chosen = co_await showProjectLanguagePicker(self.data(), current);
        // The field can be destroyed while the picker is open, so nothing of it may be touched
        // before this check.
        if (!self) {
            co_return;
        }
        // Reset before the cancel check, or a cancelled picker would leave the field unable to
        // open again.
        self->_picking = false;
        if (!chosen) {
            co_return;
        }
        // The picker returns its ids even with auto-detect on; they are discarded here, so a flag
        // of true with "rust" selected becomes the empty optional.
        const ProjectLanguages next = chosen->autoDetect ? ProjectLanguages() : ProjectLanguages(chosen->languages);
        if (self->_onChange) {
            self->_onChange(next);
        }
    }(self, _selection);
}

void ProjectLanguageField::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) {
        openPicker();
    }
    QFrame::mouseReleaseEvent(event);
}

// The opening keys are consumed here. Passed on to the base class, Return would travel up to the
// parent widgets and could trigger something there.
void ProjectLanguageField::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        openPicker();
        return;
    }
    QFrame::keyPressEvent(event);
}

// The arrow is painted in an explicit colour, so it has to be dimmed by hand when the field is
// disabled. A language change also rebuilds the chips, because the auto-detect chip carries
// translated text.
void ProjectLanguageField::changeEvent(QEvent *event) {
    if (event->type() == QEvent::EnabledChange) {
        _arrow->setEnabled(isEnabled());
        _arrow->setColor(isEnabled() ? theme_color::muted()
                                     : ThemeColor([](const AppTheme &t) { return withAlpha(t.onSurfaceVariant, 0.38); }));
        setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    } else if (event->type() == QEvent::LanguageChange) {
        _label->setText(localizedText(this, QStringLiteral("projectLanguages")));
        setAccessibleName(_label->text());
        _helper->setText(localizedText(this, QStringLiteral("languageSelectionDetail")));
        _rebuild();
    }
    QFrame::changeEvent(event);
}

} // namespace vendrel
