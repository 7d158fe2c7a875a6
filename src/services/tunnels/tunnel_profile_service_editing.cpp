// Profile editing: the whole text from the YAML editor, or single settings
// from the profile configuration dialog.

#include "services/tunnels/tunnel_profile_service.h"

#include "core/errors.h"
#include "core/storage/atomic_file.h"
#include "services/supervision/ownership_guard_service.h"
#include "services/tunnels/tunnel_observer_service.h"
#include "services/tunnels/tunnel_profile_file_editor.h"

#include <QFileInfo>

namespace vendrel {

QString TunnelProfileService::_escapeYaml(const QString &text) { return TunnelProfileFileEditor::escapeYaml(text); }

QCoro::Task<TunnelProfile> TunnelProfileService::saveYaml(TunnelProfile profile, QString text) {
    // The shared reference sits in the coroutine frame until the return, so it spans both awaits;
    // _guard and _observer are members that are used around them.
    const std::shared_ptr<TunnelProfileService> hold = _hold();
    co_await _guard.ensureControlAllowed();
    if (text.trimmed().isEmpty()) {
        throw StateError(QStringLiteral("Profile YAML cannot be empty."));
    }
    const QString path = profile.path();
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        throw StateError("Profile file was not found: " + path);
    }
    // Blank text and a missing file have been turned away by now, so neither reaches the
    // replacement. The text that comes back, not the editor's own, is what gets parsed below.
    const QString written = TunnelProfileFileEditor::replaceProfileText(path, text, microsecondStamp());
    const TunnelProfile parsed = co_await _observer->parseProfileYaml(path, profile.name(), written);
    // The parse sees only a path, a name and text, so the live fields are carried over from the
    // profile that was passed in.
    co_return parsed.copyWith({
        .state = profile.state(),
        .lastMessage = QStringLiteral("Profile saved (backup created)"),
        .consoleText = profile.consoleText(),
        .isAiConnected = profile.isAiConnected(),
        .isAiActive = profile.isAiActive(),
        .lastAiActivityAt = profile.lastAiActivityAt(),
        .aiClientName = profile.aiClientName(),
        .isAiClientSeen = profile.isAiClientSeen(),
    });
}

QCoro::Task<TunnelProfile> TunnelProfileService::updateConfiguration(QString listenAddress, QString command,
                                                                     QString mcpServerUrl, QString profileName,
                                                                     TunnelProfile profile, QString projectFolder) {
    const std::shared_ptr<TunnelProfileService> hold = _hold();
    co_await _guard.ensureControlAllowed();
    // The edit is planned in full before the write; a plan that throws never reaches
    // writeConfigurationEdit.
    const ProfileConfigurationEdit edit = TunnelProfileFileEditor::planConfigurationUpdate(
        listenAddress, command, mcpServerUrl, profileName, profile, projectFolder);
    TunnelProfileFileEditor::writeConfigurationEdit(edit, microsecondStamp());
    // Path, name and text all come from the edit, since the profile passed in still describes the
    // file before it. Unlike saveYaml, only the message is set on the parsed result.
    const TunnelProfile parsed = co_await _observer->parseProfileYaml(edit.writtenPath(), edit.name, edit.text);
    co_return parsed.copyWith({.lastMessage = QStringLiteral("Profile configuration saved")});
}

} // namespace vendrel
