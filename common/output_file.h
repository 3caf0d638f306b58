// SPDX-License-Identifier: MIT
// Writing a program's output file without harming what is already at its path.
//
// - A regular file (or nothing yet) is written atomically: the data goes to a new file beside it
//   that is then renamed over it (or linked in place, when nothing was there), so a reader sees
//   the old content or the new, never a part.
// - A character device, a FIFO, a socket or a standard stream (/dev/stdout, /dev/fd/N,
//   /proc/self/fd/N) is written straight into, as a plain write would; nothing is created,
//   renamed or removed beside it. A FIFO without a reader is an error, not a wait.
// - A symbolic link is followed: its target is written as above, the link stays.
// - Nothing is ever removed or replaced but a regular file at the path and the temporary file
//   this call created, and a regular file only where its user may write it (the super-user:
//   where its owner may, by its mode); a read-only file is an error and stays as it is.
#pragma once

#include <QByteArray>
#include <QString>

namespace nt {

// On failure returns false and sets *error to "PATH: why".
bool writeOutputFile(const QString& path, const QByteArray& data, QString* error);

}  // namespace nt
