#include "controllers/project_presence.h"

namespace vendrel {

namespace {

bool changing(ManagedProcessState state) {
    return state == ManagedProcessState::starting || state == ManagedProcessState::restarting;
}

// The tunnel has answered its readiness probe (attention included: it
// answered, with a fault to show).
bool answered(TunnelPresenceState state) {
    return state == TunnelPresenceState::ready || state == TunnelPresenceState::connected ||
           state == TunnelPresenceState::aiActive || state == TunnelPresenceState::attention;
}

QString pidSuffix(const ProjectRuntime &runtime) {
    return runtime.tunnelPid() ? QStringLiteral(" \u00B7 Tunnel PID ") + QString::number(*runtime.tunnelPid())
                               : QString();
}

} // namespace

ProjectPresence judgeProjectPresence(const std::optional<TunnelProfile> &observed,
                                     const std::optional<ProjectRuntime> &runtime, bool managed) {
    if (!managed) {
        if (!observed) {
            return {TunnelPresenceState::checking, QString()};
        }
        return {observed->presenceState(), observed->presenceDetail()};
    }
    if (!runtime) {
        if (observed && answered(observed->presenceState())) {
            return {observed->presenceState(), observed->presenceDetail()};
        }
        return {TunnelPresenceState::offline, ProjectRuntime::defaultRuntime().lastMessage()};
    }
    const ManagedProcessState serena = runtime->serenaState();
    const ManagedProcessState tunnel = runtime->tunnelState();
    if (serena == ManagedProcessState::restarting || tunnel == ManagedProcessState::restarting) {
        return {TunnelPresenceState::reconnecting, runtime->lastMessage()};
    }
    if (changing(serena) || changing(tunnel)) {
        return {TunnelPresenceState::starting, runtime->lastMessage()};
    }
    if (tunnel == ManagedProcessState::running &&
        (serena == ManagedProcessState::running || serena == ManagedProcessState::stopped)) {
        if (observed && answered(observed->presenceState())) {
            return {observed->presenceState(), runtime->lastMessage()};
        }
        return {TunnelPresenceState::starting,
                QStringLiteral("Waiting for the tunnel to become ready") + pidSuffix(*runtime)};
    }
    if (runtime->hasActiveProcess() || serena == ManagedProcessState::failed ||
        tunnel == ManagedProcessState::failed) {
        return {TunnelPresenceState::attention, runtime->lastMessage()};
    }
    return {TunnelPresenceState::offline, runtime->lastMessage()};
}

} // namespace vendrel
