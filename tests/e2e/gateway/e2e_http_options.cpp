// SPDX-License-Identifier: MIT
// The commissioning page's options on tessal-host's command line: in the help, and every mistake
// refused with its reason and exit code 2 before anything is served or polled.
#include "gateway_e2e.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace gateway_e2e;

#if defined(NT_HOST_HTTP)

TEST(PageCommandLine, HelpAndMistakesInThePageOptions) {
    const RunResult help = e2e::run(HOST_PATH, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* text : {"--http <ADDR:PORT>", "--http-writes", "--http-token-file",
                             "/api/values", "/api/events", "Authorization: Bearer"})
        EXPECT_TRUE(help.out.contains(text)) << text;

    Workspace ws;
    const QString ok = ws.project(
        "ok.json",
        QJsonArray{QJsonObject{{"label", "A"}, {"area", 3}, {"address", "0"}, {"count", 1}}});
    const QString empty = ws.path("empty-token");
    QFile f(empty);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("\n");
    f.close();
    struct Case {
        QStringList args;
        const char* message;
    };
    const Case cases[] = {
        {{"--http-writes", "on"}, "the --http-... options need --http ADDR:PORT"},
        {{"--http", "127.0.0.1:65536"}, "--http 127.0.0.1:65536: the port must be a number"},
        {{"--http", "plc.example:80"}, "the address must be an IP address"},
        {{"--http", "8080", "--http-writes", "maybe"}, "--http-writes must be on or off"},
        // The defaults expose nothing beyond loopback and allow no write without a token.
        {{"--http", "0.0.0.0:0"}, "an address other than loopback needs --http-token-file"},
        {{"--http", "0", "--http-writes", "on"}, "--http-writes on needs --http-token-file"},
        {{"--http", "0", "--http-token-file", "/nonexistent"}, "--http-token-file /nonexistent:"},
        {{"--http", "0", "--http-token-file", empty}, "the first line holds no token"},
    };
    for (const Case& c : cases) {
        const RunResult r = e2e::run(HOST_PATH, ws.hostArgs(ok, "/nonexistent-port") + c.args);
        EXPECT_EQ(r.exitCode, 2) << c.message;
        EXPECT_TRUE(r.err.contains(c.message)) << c.message << " <- " << r.err.toStdString();
    }
}

// A token file that others may read is taken, as the broker's password file is, and said
// (without the token) when the page starts, with or without a broker.
TEST(PageCommandLine, ATokenFileOthersMayReadIsWarnedOf) {
    Workspace ws;
    const QString project = ws.project(
        "p.json",
        QJsonArray{QJsonObject{{"label", "A"}, {"area", 3}, {"address", "0"}, {"count", 1}}});
    const QString token = ws.path("token");
    ASSERT_TRUE(e2e::writeFile(token, "s3cret\n"));
    ASSERT_TRUE(QFile::setPermissions(
        token, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    HostProcess host(ws.hostArgs(project, "/nonexistent-port") +
                     QStringList{"--http", "127.0.0.1:0", "--http-token-file", token});
    EXPECT_TRUE(host.waitForError("commissioning page on http://", 15000))
        << host.errors().toStdString();
    EXPECT_TRUE(host.errors().contains("warning: --http-token-file " + token +
                                       " can be read by other users"))
        << host.errors().toStdString();
    host.stop();  // exit code 1: there is no PLC here
    EXPECT_FALSE(host.errors().contains("s3cret"));
}

#endif
