#pragma once

#include "models/provision_progress.h"

#include <QFrame>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

class QLabel;

namespace vendrel {

class BusySpinner;
class IconLabel;

// The six stages in the order they are listed (not the order they run).
const QList<ProvisionStage> &provisionStagesShown();
// "Prepare Serena project", ... in the language of the context's scope.
QString provisionStageLabel(const QObject *context, ProvisionStage stage);

// The panel's summary line for the reports so far, in the language of the
// context's scope.
QString provisionSummary(const QObject *context, const QMap<ProvisionStage, ProvisionProgress> &progress,
                         bool running);

// The live state of a provisioning run: a summary line and one row per
// stage, with the run's error under them.
class ProvisionProgressPanel : public QFrame {
    Q_OBJECT
public:
    explicit ProvisionProgressPanel(QWidget *parent = nullptr);

    void setState(const QMap<ProvisionStage, ProvisionProgress> &progress, bool running,
                  const std::optional<QString> &error);

    // While nothing has run: the summary says why a run cannot start yet
    // (none: the usual "Ready to validate" line).
    void setWaitingFor(const std::optional<QString> &reason);

    QString summary() const;
    // The stage's mark and message as shown.
    ProvisionStageState shownState(ProvisionStage stage) const;
    QString shownMessage(ProvisionStage stage) const;
    char16_t summaryIcon() const;
    bool summarySpinning() const;
    QString errorText() const;
    bool showsFailure() const { return _failed; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    struct Row {
        IconLabel *mark = nullptr;
        QLabel *label = nullptr;
        QLabel *message = nullptr;
        ProvisionStageState state = ProvisionStageState::pending;
    };
    BusySpinner *_spinner;
    IconLabel *_icon;
    QLabel *_summary;
    QMap<ProvisionStage, Row> _rows;
    QLabel *_error;
    bool _failed = false;
    std::optional<QString> _waitingFor;
    QMap<ProvisionStage, ProvisionProgress> _progress;
    bool _running = false;
    std::optional<QString> _errorMessage;
};

} // namespace vendrel
