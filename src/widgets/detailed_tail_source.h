#pragma once

#include "controllers/app_controller.h"
#include "models/serena_live_delta.h"
#include "models/tunnel_profile.h"

#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

namespace vendrel {

// Where a console view reads a profile's detailed Serena log from: prime
// positions the tail (true when it can be read), poll gives the lines that
// arrived since (empty when none) and how many it left out before them. The controller is the source; tests may put
// a scripted one in its place.
struct DetailedTailSource {
    std::function<QCoro::Task<bool>(TunnelProfile)> prime;
    std::function<QCoro::Task<SerenaLiveDelta>(TunnelProfile)> poll;

    static DetailedTailSource of(AppController *controller) {
        QPointer<AppController> guarded(controller);
        DetailedTailSource source;
        // Plain lambdas handing off to coroutines that own copies of what
        // they use: the source may be gone before the read ends.
        source.prime = [guarded](TunnelProfile profile) { return primeVia(guarded, std::move(profile)); };
        source.poll = [guarded](TunnelProfile profile) { return pollVia(guarded, std::move(profile)); };
        return source;
    }

private:
    static QCoro::Task<bool> primeVia(QPointer<AppController> controller, TunnelProfile profile) {
        if (!controller) {
            co_return false;
        }
        const bool primed = co_await controller->primeProfileDetailedTail(std::move(profile));
        co_return primed;
    }
    static QCoro::Task<SerenaLiveDelta> pollVia(QPointer<AppController> controller, TunnelProfile profile) {
        if (!controller) {
            co_return SerenaLiveDelta();
        }
        SerenaLiveDelta chunk = co_await controller->pollProfileDetailedTail(std::move(profile));
        co_return chunk;
    }
};

} // namespace vendrel
