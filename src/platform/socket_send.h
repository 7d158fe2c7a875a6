#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace vendrel {

// Writes as much of the bytes as the connected socket takes at once, without
// waiting and without going through the socket object's write buffer: a
// small request on an idle connection then costs one system call and no
// event-loop round for the socket's write notifier. Gives the count written
// (0 on any error, or when nothing fits now); the caller hands the rest to
// the socket object, which also reports a real error the usual way.
qint64 sendWithoutWaiting(qintptr descriptor, const QByteArray &bytes);

} // namespace vendrel
