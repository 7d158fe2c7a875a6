#pragma once

#include "core/json.h"

#include <QByteArray>

#include <qcoro/qcorotask.h>

namespace vendrel {

// Documents up to this size are decoded where they arrive: well under a
// millisecond of work. Larger ones are decoded on a worker thread, so that
// the event loop never waits for one.
inline constexpr qsizetype kJsonOnLoopBytes = 128 * 1024;

// Decodes UTF-8 JSON text as parseJson does (same errors, same limits), on a
// worker thread when it is larger than kJsonOnLoopBytes.
QCoro::Task<Json> parseJsonOffLoop(QByteArray utf8);

} // namespace vendrel
