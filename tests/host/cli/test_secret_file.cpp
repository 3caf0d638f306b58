// SPDX-License-Identifier: MIT
// Who may read a file that holds a secret (the broker's password, the page's token): warned of
// when users other than the host's may, not when only the host's user and its own group may.
#include "cli/secret_file.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#if !defined(_WIN32)  // permission bits and groups are POSIX

#    include <unistd.h>

namespace {

struct Mode {
    const char* name;
    QFile::Permissions permissions;
    bool ownGroup;  // the file's group is the host's own (else another one)
    bool warned;
};

class SecretFile : public ::testing::TestWithParam<Mode> {};

TEST_P(SecretFile, IsWarnedOfWhenOthersMayReadIt) {
    const Mode& m = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("line1.token"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("s3cret\n");
    f.close();
    if (!m.ownGroup) {
        // A group the process is not in: only root may hand the file to it.
        const gid_t other = getegid() == 0 ? 1 : 0;
        if (chown(QFile::encodeName(path).constData(), uid_t(-1), other) != 0)
            GTEST_SKIP() << "cannot give the file to another group here";
    }
    ASSERT_TRUE(QFile::setPermissions(path, m.permissions));
    const QString warning = host::secretFileWarning(QStringLiteral("http-token-file"), path);
    EXPECT_EQ(!warning.isEmpty(), m.warned) << warning.toStdString();
    if (m.warned) {
        EXPECT_TRUE(warning.startsWith(QStringLiteral("warning: --http-token-file ") + path +
                                       QStringLiteral(" can be read by other users")))
            << warning.toStdString();
        EXPECT_FALSE(warning.contains(QLatin1String("s3cret")));
    }
}

constexpr QFile::Permissions kOwner = QFile::ReadOwner | QFile::WriteOwner;

INSTANTIATE_TEST_SUITE_P(
    Modes, SecretFile,
    ::testing::Values(Mode{"Owner", kOwner, true, false},
                      // The unit's way: readable by the service's own group.
                      Mode{"OwnGroup", kOwner | QFile::ReadGroup, true, false},
                      Mode{"AnotherGroup", kOwner | QFile::ReadGroup, false, true},
                      Mode{"Everyone", kOwner | QFile::ReadGroup | QFile::ReadOther, true, true},
                      Mode{"OthersOnly", kOwner | QFile::ReadOther, true, true}),
    [](const ::testing::TestParamInfo<Mode>& info) { return info.param.name; });

}  // namespace

#endif
