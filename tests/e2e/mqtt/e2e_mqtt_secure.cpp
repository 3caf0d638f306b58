// SPDX-License-Identifier: MIT
// The MQTT bridge against a broker with TLS and passwords: a CA and a server certificate made for
// the test with openssl, a password file made with mosquitto_passwd.
#include "gateway_e2e.h"

#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

using namespace gateway_e2e;

namespace {

bool sh(const QString& program, const QStringList& args) {
    return e2e::run(program, args, 60000).exitCode == 0;
}

// Files the broker reads after it dropped its privileges must be readable by its own user.
void readableByAll(const QString& path) {
    QFile::setPermissions(
        path, QFile::permissions(path) | QFileDevice::ReadOther | QFileDevice::ReadGroup |
                  (QFileInfo(path).isDir() ? QFileDevice::ExeOther | QFileDevice::ExeGroup
                                           : QFileDevice::Permissions()));
}

}  // namespace

TEST(GatewayMqttSecure, TlsAndPasswordAtTheBroker) {
    Workspace ws;
    auto p = [&](const char* name) { return ws.path(name); };
    readableByAll(p("."));
    ASSERT_TRUE(
        sh("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"),
                       "-out", p("ca.crt"), "-days", "2", "-subj", "/CN=tessal-test-ca"}));
    ASSERT_TRUE(sh("openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", p("server.key"),
                               "-out", p("server.csr"), "-subj", "/CN=127.0.0.1"}));
    e2e::writeFile(p("san.ext"), "subjectAltName=IP:127.0.0.1\n");
    ASSERT_TRUE(sh("openssl", {"x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey",
                               p("ca.key"), "-CAcreateserial", "-out", p("server.crt"), "-days",
                               "2", "-extfile", p("san.ext")}));
    ASSERT_TRUE(sh("mosquitto_passwd", {"-b", "-c", p("passwords"), "line1", "s3cret"}));
    for (const char* f : {"ca.crt", "server.crt", "server.key", "passwords"}) readableByAll(p(f));
    e2e::writeFile(p("good.pw"), "s3cret\n");
    e2e::writeFile(p("bad.pw"), "guess\n");

    Broker broker(
        p("."), 0,
        QStringLiteral(
            "cafile %1\ncertfile %2\nkeyfile %3\nallow_anonymous false\npassword_file %4\n")
            .arg(p("ca.crt"), p("server.crt"), p("server.key"), p("passwords")));
    ASSERT_TRUE(broker.ready());
    Sim sim({"--quiet"});
    ASSERT_TRUE(sim.ready());
    const QString project = ws.project(
        "p.json",
        QJsonArray{QJsonObject{{"label", "W"}, {"area", 3}, {"address", "0"}, {"count", 1}}});
    const QString url = QStringLiteral("mqtts://127.0.0.1:%1/secure/line1").arg(broker.port());
    Subscriber sub(broker.port(), "secure/#",
                   {"--cafile", p("ca.crt"), "-u", "line1", "-P", "s3cret"});

    HostProcess good(ws.hostArgs(project, sim.device()) +
                     QStringList{"--mqtt", url, "--mqtt-ca", p("ca.crt"), "--mqtt-user", "line1",
                                 "--mqtt-password-file", p("good.pw")});
    EXPECT_EQ(payloadObject(sub.waitFor("secure/line1/W "))["value"].toInt(), 1000)
        << good.errors().toStdString();
    EXPECT_EQ(good.stop(), 0);
    // good.pw was made readable by all: taken, with a warning.
    EXPECT_TRUE(good.errors().contains("warning: --mqtt-password-file " + p("good.pw") +
                                       " can be read by other users"))
        << good.errors().toStdString();

    HostProcess bad(ws.hostArgs(project, sim.device()) +
                    QStringList{"--mqtt", url, "--mqtt-ca", p("ca.crt"), "--mqtt-user", "line1",
                                "--mqtt-password-file", p("bad.pw")});
    EXPECT_TRUE(bad.waitForError("the broker refused the connection: Not authorized", 10000))
        << bad.errors().toStdString();
    EXPECT_EQ(bad.stop(), 0);  // polling went on regardless

    // A connection that fails below MQTT says why, once, whichever way it fails: a server
    // certificate of another CA, TLS to a plain listener, plain MQTT to a TLS one.
    ASSERT_TRUE(
        sh("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("other.key"),
                       "-out", p("other.crt"), "-days", "2", "-subj", "/CN=another-ca"}));
    Broker plain(p("."));
    ASSERT_TRUE(plain.ready());
    struct Failure {
        QStringList args;
        const char* says;
    };
    const Failure failures[] = {
        {{"--mqtt", url, "--mqtt-ca", p("other.crt")}, "certificate verify failed"},
        {{"--mqtt", QStringLiteral("mqtts://127.0.0.1:%1/secure/line1").arg(plain.port()),
          "--mqtt-ca", p("ca.crt")},
         "TLS"},
        {{"--mqtt", QStringLiteral("mqtt://127.0.0.1:%1/secure/line1").arg(broker.port())},
         "trying again with back-off"},
    };
    for (const Failure& f : failures) {
        HostProcess host(ws.hostArgs(project, sim.device()) + f.args);
        EXPECT_TRUE(host.waitForError(f.says, 10000))
            << f.args.join(' ').toStdString() << ": " << host.errors().toStdString();
        // A failure below MQTT can come within milliseconds of the start, before the first reply
        // of the line: the exit status says whether polling went on, so it is asked for only once
        // the first passes have had their time.
        QThread::msleep(1000);
        EXPECT_EQ(host.stop(), 0) << host.errors().toStdString();
        EXPECT_LE(host.errors().count("trying again with back-off"), 1)
            << host.errors().toStdString();
    }
}
