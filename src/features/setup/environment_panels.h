#pragma once

#include "models/runtime_credential.h"
#include "models/update_status.h"
#include "widgets/surface_card.h"

#include <QList>

class QProgressBar;

namespace vendrel {

class AppActionButton;
class AppController;
class EmptyPanel;
class StatusBadge;
class ToggleSwitch;

// The runtime API keys: one row per stored key (the environment's first),
// Add API key, the removal of a key after confirmation, and the two links
// to the OpenAI platform.
class CredentialPanel : public SurfaceCard {
    Q_OBJECT
public:
    explicit CredentialPanel(AppController *controller, QWidget *parent = nullptr);
    AppActionButton *addButton() const { return _add; }
    EmptyPanel *emptyPanel() const { return _empty; }
    // The delete button of each row; null for the environment's key.
    const QList<AppActionButton *> &deleteButtons() const { return _deletes; }
    const QList<StatusBadge *> &externalBadges() const { return _externalBadges; }
    const QList<AppActionButton *> &linkButtons() const { return _links; }
    QStringList rowSubtitles() const { return _subtitles; }

private:
    AppController *_controller;
    AppActionButton *_add = nullptr;
    EmptyPanel *_empty = nullptr;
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
    ToggleSwitch *launchAtLogin() const { return _switch; }
    QString dataDirectoryText() const { return _dataDirectory; }

private:
    ToggleSwitch *_switch = nullptr;
    QString _dataDirectory;
};

// The application's own updates: the phase, the message, the feed, the
// progress while checking or downloading, the block sentence and the
// Check now / Download update / Restart & Update buttons.
class UpdatePanel : public SurfaceCard {
    Q_OBJECT
public:
    explicit UpdatePanel(AppController *controller, QWidget *parent = nullptr);

    // The phase's label key and icon.
    static QString phaseLabelKey(UpdatePhase phase);
    static char16_t phaseIcon(UpdatePhase phase);

    StatusBadge *phaseBadge() const { return _badge; }
    AppActionButton *checkButton() const { return _check; }
    AppActionButton *downloadButton() const { return _download; }
    AppActionButton *restartButton() const { return _restart; }
    QProgressBar *progress() const { return _progress; }
    // "" when the block sentence is not shown.
    QString blockText() const { return _block; }
    QString messageText() const { return _message; }
    QString feedText() const { return _feed; }
    QString policyText() const { return _policy; }

private:
    StatusBadge *_badge = nullptr;
    AppActionButton *_check = nullptr;
    AppActionButton *_download = nullptr;
    AppActionButton *_restart = nullptr;
    QProgressBar *_progress = nullptr;
    QString _block;
    QString _message;
    QString _feed;
    QString _policy;
};

} // namespace vendrel
