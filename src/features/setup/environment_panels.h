#pragma once

#include "models/runtime_credential.h"
#include "models/update_status.h"
#include "widgets/surface_card.h"

#include <QList>

class QLabel;
class QProgressBar;
class QVBoxLayout;

namespace vendrel {

class AppActionButton;
class AppController;
class EmptyPanel;
class IconLabel;
class SelectableLabel;
class StatusBadge;
class ToggleSwitch;

// The runtime API keys: one row per stored key (the environment's first),
// Add API key, the removal of a key after confirmation, and the two links
// to the OpenAI platform. refresh() brings it up to date with the
// controller; a row is made or removed only when a key is.
class CredentialPanel : public SurfaceCard {
    Q_OBJECT
public:
    explicit CredentialPanel(AppController *controller, QWidget *parent = nullptr);
    void refresh();
    AppActionButton *addButton() const { return _add; }
    // Null while there are keys.
    EmptyPanel *emptyPanel() const { return _rows.isEmpty() ? _empty : nullptr; }
    // The delete button of each row; null for the environment's key.
    const QList<AppActionButton *> &deleteButtons() const { return _deletes; }
    const QList<StatusBadge *> &externalBadges() const { return _externalBadges; }
    const QList<AppActionButton *> &linkButtons() const { return _links; }
    QStringList rowSubtitles() const { return _subtitles; }
    // The view of each row, in order.
    QList<QWidget *> rowViews() const;

private:
    struct Row {
        QString id;
        bool environment = false;
        QWidget *view = nullptr;
        QLabel *title = nullptr;
        QLabel *subtitle = nullptr;
        AppActionButton *remove = nullptr;
        StatusBadge *external = nullptr;
    };
    Row _makeRow(const RuntimeCredential &credential);
    void _updateRow(const Row &row, const RuntimeCredential &credential, bool busy);

    AppController *_controller;
    AppActionButton *_add = nullptr;
    EmptyPanel *_empty = nullptr;
    QVBoxLayout *_rowColumn = nullptr;
    QList<Row> _rows;
    QList<AppActionButton *> _deletes;
    QList<StatusBadge *> _externalBadges;
    QList<AppActionButton *> _links;
    QStringList _subtitles;
};

// Desktop behaviour: the launch-at-login switch (showing only what the
// controller holds), the two fixed behaviours and the data folder.
class PlatformPanel : public SurfaceCard {
    Q_OBJECT
public:
    explicit PlatformPanel(AppController *controller, QWidget *parent = nullptr);
    void refresh();
    ToggleSwitch *launchAtLogin() const { return _switch; }
    QString dataDirectoryText() const { return _dataDirectory; }

private:
    AppController *_controller;
    ToggleSwitch *_switch = nullptr;
    SelectableLabel *_path = nullptr;
    QString _dataDirectory;
};

// The application's own updates: the phase, the message, the feed, the
// progress while checking or downloading, the block sentence and the
// Check now / Download update / Restart & Update buttons.
class UpdatePanel : public SurfaceCard {
    Q_OBJECT
public:
    explicit UpdatePanel(AppController *controller, QWidget *parent = nullptr);
    // Shows the controller's update state in the same views.
    void refresh();

    // The phase's label key and icon.
    static QString phaseLabelKey(UpdatePhase phase);
    static char16_t phaseIcon(UpdatePhase phase);

    StatusBadge *phaseBadge() const { return _badge; }
    AppActionButton *checkButton() const { return _check; }
    // Null while the phase offers no download, restart or progress.
    AppActionButton *downloadButton() const { return _downloadOffered ? _download : nullptr; }
    AppActionButton *restartButton() const { return _restartOffered ? _restart : nullptr; }
    QProgressBar *progress() const { return _progressShown ? _progress : nullptr; }
    // "" when the block sentence is not shown.
    QString blockText() const { return _block; }
    QString messageText() const { return _message; }
    QString feedText() const { return _feed; }
    QString policyText() const { return _policy; }

private:
    AppController *_controller;
    IconLabel *_icon = nullptr;
    StatusBadge *_badge = nullptr;
    QLabel *_messageLabel = nullptr;
    SelectableLabel *_feedLabel = nullptr;
    QWidget *_progressBox = nullptr;
    QWidget *_blockBox = nullptr;
    QLabel *_blockLabel = nullptr;
    QLabel *_policyLabel = nullptr;
    AppActionButton *_check = nullptr;
    AppActionButton *_download = nullptr;
    AppActionButton *_restart = nullptr;
    QProgressBar *_progress = nullptr;
    bool _downloadOffered = false;
    bool _restartOffered = false;
    bool _progressShown = false;
    QString _block;
    QString _message;
    QString _feed;
    QString _policy;
};

} // namespace vendrel
