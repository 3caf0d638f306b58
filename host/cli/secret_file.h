// SPDX-License-Identifier: MIT
// The files that hold a secret of tessal-host (--mqtt-password-file, --http-token-file): each is
// read once at start, its first line only, and the secret is never logged. A file that users
// other than the host's may read is started with all the same and warned of (a line that stops
// at every start over a permission bit would be worse than a warning that names the fix).
#pragma once

#include <QString>

namespace host {

// The warning for `path` (given as --`option`): empty when only its owner, and the host's own
// group where the file belongs to it (a service's group, such as norvad-tessal), may read it.
QString secretFileWarning(const QString& option, const QString& path);

}  // namespace host
