// Writing the simulator's output files (the dump) without harming what is already at the path.
//
// - A regular file, or nothing yet, is written atomically: the data goes to a temporary file in the
//   same directory that is then renamed into place, so a reader sees the old content or the new.
// - Anything else that can be written (a character device such as /dev/null, a FIFO, a socket, a
//   standard stream such as /dev/stdout) is written straight into; nothing is created, renamed or
//   removed beside it. A FIFO without a reader is an error, not a wait.
// - A symbolic link is followed: its target is written as above, the link stays.
// - Nothing is ever replaced but a regular file at the path, and nothing removed but the temporary
//   file this call created.
#pragma once

#include <QByteArray>
#include <QString>

namespace plcsim {

// On failure returns false and sets *error to "PATH: why".
bool writeOutputFile(const QString& path, const QByteArray& data, QString* error);

}  // namespace plcsim
