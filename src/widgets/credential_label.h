#pragma once

#include "models/runtime_credential.h"

#include <QString>

class QObject;

namespace vendrel {

// How a list or a drop-down names a runtime API key in the context's
// language: "Team (Claude)", and for a key read from an environment variable
// "OPENAI_API_KEY (OpenAI · environment)" with the last word translated.
QString credentialLabel(const QObject *context, const RuntimeCredential &credential);

} // namespace vendrel
