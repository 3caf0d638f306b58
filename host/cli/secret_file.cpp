// SPDX-License-Identifier: MIT
#include "cli/secret_file.h"

#include <QFileInfo>

#if defined(Q_OS_UNIX)
#    include <unistd.h>
#endif

namespace host {

QString secretFileWarning(const QString& option, const QString& path) {
#if defined(Q_OS_UNIX)
    const QFileInfo info(path);
    const QFile::Permissions p = info.permissions();
    // The group may read it: fine when that group is the host's own (the unit's Group=), which
    // holds the host's user alone.
    const bool otherGroup = (p & QFileDevice::ReadGroup) && info.groupId() != uint(getegid());
    if ((p & QFileDevice::ReadOther) || otherGroup)
        return QStringLiteral(
                   "warning: --%1 %2 can be read by other users; make it readable by this user "
                   "only (chmod 600), or by this user's group (chmod 640, chgrp to it)")
            .arg(option, path);
#else
    Q_UNUSED(option);
    Q_UNUSED(path);
#endif
    return QString();
}

}  // namespace host
