#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace vendrel {

enum class TunnelProfileState { unknown, ready, stopped, starting, attention };

enum class TunnelPresenceState { checking, ready, connected, aiActive, starting, reconnecting, attention, offline };

// Every field of a tunnel profile, with the values of a freshly read one.
struct TunnelProfileData {
    QString name;
    QString path;
    QString rawYaml;
    QString healthAddress;
    QString command;
    QString mcpServerUrl;
    QString projectPath;
    QString tunnelId;
    TunnelProfileState state = TunnelProfileState::unknown;
    QString lastMessage = QStringLiteral("Not checked");
    std::optional<qint64> pid;
    bool isBusy = false;
    QString consoleText;
    bool isAiConnected = false;
    bool isAiActive = false;
    std::optional<QDateTime> lastAiActivityAt;
    QString aiClientName;
    // An AI client's own request (a forwarded command or a Serena tool call)
    // was seen within the connected window. Without one, a connected tunnel
    // is only reachable: its session with the control plane is live.
    bool isAiClientSeen = false;
};

// The fields copyWith may change; an empty optional keeps the old value.
// name, path, command and tunnelId never change, and lastAiActivityAt cannot
// be cleared through a copy.
struct TunnelProfileChanges {
    std::optional<QString> rawYaml{};
    std::optional<QString> healthAddress{};
    std::optional<QString> mcpServerUrl{};
    std::optional<QString> projectPath{};
    std::optional<TunnelProfileState> state{};
    std::optional<QString> lastMessage{};
    std::optional<qint64> pid{};
    std::optional<bool> isBusy{};
    std::optional<QString> consoleText{};
    std::optional<bool> isAiConnected{};
    std::optional<bool> isAiActive{};
    std::optional<QDateTime> lastAiActivityAt{};
    std::optional<QString> aiClientName{};
    std::optional<bool> isAiClientSeen{};
    bool clearPid = false; // wins over pid
};

// One tunnel-client profile as observed: what its file says and what the
// probes found. Immutable; a change is a copy.
class TunnelProfile {
public:
    TunnelProfile() = default;
    explicit TunnelProfile(TunnelProfileData data) : _d(std::move(data)) {}

    const TunnelProfileData &data() const { return _d; }
    const QString &name() const { return _d.name; }
    const QString &path() const { return _d.path; }
    const QString &rawYaml() const { return _d.rawYaml; }
    const QString &healthAddress() const { return _d.healthAddress; }
    const QString &command() const { return _d.command; }
    const QString &mcpServerUrl() const { return _d.mcpServerUrl; }
    const QString &projectPath() const { return _d.projectPath; }
    const QString &tunnelId() const { return _d.tunnelId; }
    TunnelProfileState state() const { return _d.state; }
    const QString &lastMessage() const { return _d.lastMessage; }
    const std::optional<qint64> &pid() const { return _d.pid; }
    bool isBusy() const { return _d.isBusy; }
    const QString &consoleText() const { return _d.consoleText; }
    bool isAiConnected() const { return _d.isAiConnected; }
    bool isAiActive() const { return _d.isAiActive; }
    const std::optional<QDateTime> &lastAiActivityAt() const { return _d.lastAiActivityAt; }
    const QString &aiClientName() const { return _d.aiClientName; }
    bool isAiClientSeen() const { return _d.isAiClientSeen; }

    TunnelProfile copyWith(const TunnelProfileChanges &changes) const;

    TunnelPresenceState presenceState() const;
    // Connected through the tunnel's live control-plane session alone:
    // ChatGPT can reach the tunnel, but no AI client's request was seen.
    bool isReachableOnly() const;
    QString presenceStatusText() const;
    // The presence in English (notices are English in every language); a
    // last activity of another day than now's says its day, as the
    // window's last-activity views do: HH:mm:ss today, M/d HH:mm this
    // year, M/d/yyyy HH:mm before.
    QString presenceDetail(const QDateTime &now = QDateTime::currentDateTime()) const;
    // An attention state caused by the MCP server behind the tunnel rather
    // than by the tunnel itself.
    bool hasUpstreamMcpFailure() const;

private:
    TunnelProfileData _d;
};

QString presenceLabel(TunnelPresenceState state);
// The label of a connected tunnel that no AI client was seen using.
QString reachableLabel();

} // namespace vendrel
