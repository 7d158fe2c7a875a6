#pragma once

#include "fake_context.h"

namespace fake {

int runTunnelClient(FakeContext &context);
int runSerena(FakeContext &context);
int runUv(FakeContext &context);

// Exit code 2 with a usage error; a script named "unknown" can change it.
int unknownCommand(FakeContext &context);

} // namespace fake
