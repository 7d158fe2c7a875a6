// One fake peer program, built as tunnel-client, serena and uv; the build
// gives each its role.

#include "fake_context.h"
#include "fake_roles.h"

#include <QCoreApplication>

#ifndef FAKE_PEER_ROLE
#error "FAKE_PEER_ROLE must name the peer this executable plays"
#endif

namespace fake {

int unknownCommand(FakeContext &context) {
    const QJsonObject script = context.loadScript(QStringLiteral("unknown"));
    return context.runOneShot(script, [&] {
        return FakeContext::Outcome{2, {}, "error: unrecognized command: " + context.arguments().join(' ') + "\n"};
    });
}

} // namespace fake

int main(int argc, char **argv) {
    // Read before Qt opens anything, so the record shows what was inherited.
    const fake::StartupFacts facts = fake::readStartupFacts();
    const QString role = QStringLiteral(FAKE_PEER_ROLE);
    if (fake::isChildMode()) {
        fake::runChildMode(role);
    }
    QCoreApplication app(argc, argv);
    fake::FakeContext context(role, QCoreApplication::arguments().mid(1), facts);
    context.logCall();
    if (role == QLatin1String("tunnel-client")) {
        return fake::runTunnelClient(context);
    }
    if (role == QLatin1String("serena")) {
        return fake::runSerena(context);
    }
    return fake::runUv(context);
}
