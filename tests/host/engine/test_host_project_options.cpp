// SPDX-License-Identifier: MIT
// The project's "line", "broker" and "http" sections: each key turns into the arguments of its
// command-line option, mistakes name the key, and every key's option is one tessal-host has.
#include "engine/project_options.h"
#include "qt_app.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QProcess>

namespace {

QJsonObject rootOf(const char* json) {
    QJsonParseError e{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json), &e);
    EXPECT_EQ(e.error, QJsonParseError::NoError) << json;
    return doc.object();
}

struct Good {
    const char* name;
    const char* json;
    QStringList args;
};

class ProjectOptionsGood : public ::testing::TestWithParam<Good> {};

TEST_P(ProjectOptionsGood, BecomeTheOptionsArguments) {
    QVector<host::ProjectOption> options;
    QString error;
    ASSERT_TRUE(host::parseProjectOptions(rootOf(GetParam().json), QStringLiteral("line1.json"),
                                          &options, &error))
        << error.toStdString();
    EXPECT_EQ(host::projectOptionArguments(options, QStringLiteral("etc/norvad-tessal")),
              GetParam().args);
}

INSTANTIATE_TEST_SUITE_P(
    Sections, ProjectOptionsGood,
    ::testing::Values(
        Good{"None", R"({"variables": []})", {}},
        Good{"Line",
             R"({"line": {"stopBits": 2, "port": "/dev/ttyUSB0", "baud": 19200, "parity": "even",
                          "silenceMs": 1.75, "timeoutMs": 500, "interval": 1000}})",
             // the table's order, whatever the file's
             {"--port=/dev/ttyUSB0", "--baud=19200", "--parity=even", "--stop-bits=2",
              "--timeout-ms=500", "--silence-ms=1.75", "--interval=1000"}},
        Good{"Flags", R"({"line": {"echo": true, "sharedRetryCount": false}})", {"--echo"}},
        // Paths relative to the project file's folder; a value that starts with "-" stays the
        // option's value.
        Good{"Broker",
             R"({"broker": {"url": "mqtts://broker:8883/site/line1", "ca": "/etc/ssl/ca.pem",
                            "user": "-line1", "passwordFile": "line1.password",
                            "writes": false, "intervalS": 0, "sparkplug": "plant/line1"}})",
             {"--mqtt=mqtts://broker:8883/site/line1", "--mqtt-ca=/etc/ssl/ca.pem",
              "--mqtt-user=-line1", "--mqtt-password-file=etc/norvad-tessal/line1.password",
              "--mqtt-writes=off", "--mqtt-interval-s=0", "--sparkplug=plant/line1"}},
        Good{"WritesOn", R"({"broker": {"writes": true}})", {"--mqtt-writes=on"}},
        // Several brokers: the list of --mqtt.
        Good{"Brokers",
             R"({"broker": {"url": ["mqtt://a:1883/site/line1", "mqtt://b:1883"]}})",
             {"--mqtt=mqtt://a:1883/site/line1,mqtt://b:1883"}},
        // The page: its token file beside the project as the broker's password file is.
        Good{"Http",
             R"({"http": {"writes": true, "tokenFile": "line1.token", "address": "0.0.0.0:8080"},
                 "broker": {"writes": false}})",
             {"--mqtt-writes=off", "--http=0.0.0.0:8080",
              "--http-token-file=etc/norvad-tessal/line1.token", "--http-writes=on"}}),
    [](const ::testing::TestParamInfo<Good>& info) { return info.param.name; });

struct Bad {
    const char* name;
    const char* json;
    const char* error;
};

class ProjectOptionsBad : public ::testing::TestWithParam<Bad> {};

TEST_P(ProjectOptionsBad, AreRefusedNamingTheKey) {
    QVector<host::ProjectOption> options;
    QString error;
    EXPECT_FALSE(host::parseProjectOptions(rootOf(GetParam().json), QStringLiteral("line1.json"),
                                           &options, &error));
    EXPECT_TRUE(error.startsWith(QLatin1String(GetParam().error))) << error.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Sections, ProjectOptionsBad,
    ::testing::Values(
        Bad{"NotAnObject", R"({"line": "/dev/ttyUSB0"})", "line1.json: line: must be an object"},
        Bad{"UnknownKey", R"({"line": {"bauds": 9600}})",
            "line1.json: line.bauds: unknown key (line has: port, baud,"},
        Bad{"KeyOfTheOtherSection", R"({"broker": {"port": "x"}})",
            "line1.json: broker.port: unknown key"},
        Bad{"TextForInteger", R"({"line": {"baud": "9600"}})",
            "line1.json: line.baud: must be an integer"},
        Bad{"Fraction", R"({"line": {"baud": 9600.5}})",
            "line1.json: line.baud: must be an integer"},
        Bad{"NumberForText", R"({"line": {"port": 1}})", "line1.json: line.port: must be a text"},
        Bad{"EmptyText", R"({"broker": {"url": ""}})", "line1.json: broker.url: must not be empty"},
        Bad{"NumberInAList", R"({"broker": {"url": ["mqtt://a/site", 1883]}})",
            "line1.json: broker.url: must be a text or an array of texts"},
        Bad{"EmptyList", R"({"broker": {"url": []}})",
            "line1.json: broker.url: must be a text or an array of texts"},
        Bad{"OnOffAsText", R"({"broker": {"writes": "off"}})",
            "line1.json: broker.writes: must be true or false"},
        Bad{"PasswordInTheFile", R"({"broker": {"password": "secret"}})",
            "line1.json: broker.password: a password is not kept in the project file"},
        Bad{"TokenInTheFile", R"({"http": {"token": "secret"}})",
            "line1.json: http.token: a token is not kept in the project file: put it in a file "
            "of its own, readable by the host only, and name that file with \"tokenFile\""},
        Bad{"PortAsANumber", R"({"http": {"address": 8080}})",
            "line1.json: http.address: must be a text"},
        Bad{"HttpNotAnObject", R"({"http": true})", "line1.json: http: must be an object"},
        Bad{"UnknownHttpKey", R"({"http": {"port": "8080"}})",
            "line1.json: http.port: unknown key (http has: address, tokenFile, writes)"}),
    [](const ::testing::TestParamInfo<Bad>& info) { return info.param.name; });

// The table and the command line cannot drift apart: every key's option is in tessal-host's own
// --help, and the help lists every key. (Where tessal-host is a program of this machine: not in
// the Windows cross build's tests.)
#if defined(NT_HOST_PATH)
TEST(ProjectOptionsTable, EveryKeyIsAnOptionOfTessalHost) {
    ensureQtApp();
    QProcess p;
    p.start(QStringLiteral(NT_HOST_PATH), {QStringLiteral("--help")});
    ASSERT_TRUE(p.waitForFinished(30000));
    const QString help = QString::fromLocal8Bit(p.readAllStandardOutput());
    for (const host::ProjectOptionKey& k : host::projectOptionKeys()) {
#    if !defined(NT_HOST_MQTT)
        if (QLatin1String(k.section) == QLatin1String("broker")) continue;
#    endif
#    if !defined(NT_HOST_HTTP)
        if (QLatin1String(k.section) == QLatin1String("http")) continue;
#    endif
        EXPECT_TRUE(help.contains(QStringLiteral("--%1 ").arg(QLatin1String(k.option))) ||
                    help.contains(QStringLiteral("--%1=").arg(QLatin1String(k.option))) ||
                    help.contains(QStringLiteral("--%1\n").arg(QLatin1String(k.option))))
            << "--" << k.option << " (" << k.section << "." << k.key << ")";
        EXPECT_TRUE(help.contains(QStringLiteral("    %1 ").arg(QLatin1String(k.key))))
            << k.section << "." << k.key << " is not in --help";
    }
}
#endif

}  // namespace
