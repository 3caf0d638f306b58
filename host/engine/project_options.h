// SPDX-License-Identifier: MIT
// The project's optional "line", "broker" and "http" sections: the command line of one line,
// kept in its project file, so that a service runs `tessal-host --project /etc/norvad-tessal/line1.json`.
//
//   { "line":   { "port": "/dev/ttyUSB0", "baud": 19200, "parity": "even", "interval": 1000 },
//     "broker": { "url": "mqtts://broker.plant:8883/site/line1", "ca": "plant-ca.pem",
//                 (or "url": [ "mqtts://a.plant:8883/site/line1", "mqtts://b.plant:8883" ])
//                 "user": "line1", "passwordFile": "line1.password", "writes": false },
//     "http":   { "address": "0.0.0.0:8080", "tokenFile": "line1.token", "writes": true },
//     "settings": { ... }, "variables": [ ... ] }
//
// Each key stands for one command-line option (one table, projectOptionKeys()): the file's
// values become that option's arguments placed before the command line's own, so that they are
// checked exactly as the option is and an option given on the command line overrides the file.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

namespace host {

enum class OptionKind {
    Text,      // a JSON string
    TextList,  // a JSON string, or an array of them (joined with commas: "--mqtt A,B")
    Path,      // a JSON string naming a file; relative to the project file's folder
    Integer,   // a JSON integer
    Number,    // a JSON number
    Flag,      // true gives the option, false leaves it out
    OnOff,     // true / false give "on" / "off"
};

struct ProjectOptionKey {
    const char* section;  // "line", "broker" or "http"
    const char* key;
    OptionKind kind;
    const char* option;  // the command-line option, without "--"
    const char* help;
};

// Every key of the sections.
const QVector<ProjectOptionKey>& projectOptionKeys();

// One key the project gives.
struct ProjectOption {
    QString where;   // "line.baud"
    QString option;  // "baud"
    OptionKind kind = OptionKind::Text;
    QString value;      // as the command line would carry it ("19200", "on"); empty for a flag
    bool given = true;  // false: a flag set to false, which adds nothing
};

// Reads the sections of a project's root object into *out (in the table's order). Errors name the file and the key: "line1.json: line.baud: must be an integer".
bool parseProjectOptions(const QJsonObject& root, const QString& fileName,
                         QVector<ProjectOption>* out, QString* error);

// The arguments the options stand for, relative paths made relative to `baseDir` (the project
// file's folder).
QStringList projectOptionArguments(const QVector<ProjectOption>& options, const QString& baseDir);

// The help text's list of the keys; without the broker's where the host has no MQTT, without the
// page's where it has no commissioning page.
QString projectOptionsHelp(bool withBroker = true, bool withHttp = true);

}  // namespace host
