#pragma once

#include "core/clock.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace vendrel {

// Serena's tools that the ChatGPT context leaves out, in the order they are
// appended to `excluded_tools`.
QStringList serenaExcludedTools();

// The sentence put into the ChatGPT context's prompt so the AI client uses
// the lifecycle tools for long-running work.
QString lifecyclePromptSentence();

// The keys switched off in Serena's global configuration, in order.
QStringList serenaDashboardKeys();

// Serena's global configuration with `web_dashboard` and
// `web_dashboard_open_on_launch` set to false, each in its own top-level
// line (replaced in place, or appended). Pure and idempotent.
QString patchSerenaGlobalConfig(const QString &text);

// Serena's ChatGPT context with the excluded tools added to
// `excluded_tools` (rewritten as a block list) and the lifecycle prompt line
// placed before that key. Pure and idempotent. Raises StateError "Serena
// ChatGPT context does not define excluded_tools." when no top-level
// `excluded_tools:` line exists.
QString patchChatGptContext(const QString &text);

// Serena's home folder: SERENA_HOME, else `.serena` in USERPROFILE, else
// `.serena` in HOME (each trimmed; blank counts as unset). None when none
// of them is set.
std::optional<QString> serenaHomeDirectory();

// Makes sure Serena's global configuration exists (running `serena init
// --language-backend LSP` when it is missing, 20 s) and has the dashboard
// keys off. The executable runs only when it is serena itself; for a
// wrapper (a shell, uvx) the serena the tool scan finds runs instead.
// Raises StateError with a sentence for the user, or the time-out and file
// errors as they are.
QCoro::Task<void> ensureSerenaWebDashboardDisabled(QString serenaExecutable,
                                                  std::shared_ptr<Clock> clock = nullptr);

// Whether a command line starts Serena's MCP server: it names serena and
// start-mcp-server (any case), as a tunnel profile's command that runs
// Serena itself does.
bool commandStartsSerenaServer(const QString &command);

} // namespace vendrel
