// SPDX-License-Identifier: MIT
// The project file of tessal-host: the driver settings and the variables to poll, as JSON.
//
//   { "settings": { "maxBlockLength": 16, "defaultStation": 1, "retryLimit": 2, "multiStation": 0,
//                   "frameVariant": 0, "linkId": 0, "writeMode": 2 },
//     "variables": [ { "label": "Pump1.Run", "area": 1, "address": "0.0", "count": 1,
//                      "station": 1, "interval": 60000 } ],
//     "line": { ... }, "broker": { ... }, "http": { ... } }     (optional: project_options.h)
//
// Parsing checks everything a mistake could hide in and names the offending entry in its error:
//   project.json: variables[3] ("Tank.Level"): area must be 0..3
#pragma once

#include "engine/project_options.h"
#include "engine/typed_value.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QVector>

namespace host {

// The ComInfo settings a project may set; every one is optional with these defaults.
struct ProjectSettings {
    int maxBlockLength = 16;
    int defaultStation = 1;
    int retryLimit = 2;
    int multiStation = 0;
    int frameVariant = 0;
    int linkId = 0;
    int writeMode = 2;
};

struct ProjectVariable {
    QString label;
    int area = 0;       // 0, 1, 2: bit areas; 3: word area
    QString address;    // "byte.bit" for areas 0-2, a decimal byte number for area 3
    int count = 1;      // bits for areas 0-2, words for area 3
    int station = 1;    // as given, or defaultStation when the entry has none
    int bitOrWord = 0;  // the address in the driver's units: bit address or word address
    // "type", "wordOrder", "scale", "offset", "unit": how the value reads as an engineering
    // value (no "type": raw bits and words).
    ValueFormat format;
    // "writable": true lets the gateway's front ends (a broker's /set, a Sparkplug command, the
    // page) write it; --write may write any variable. Only the write admission reads it
    // (engine/write_admission.h).
    bool writableByGateway = false;
    // "deadband": a published value goes out again only when an element moved by more than this
    // (engineering units) or its quality changed; 0: on every change. Numeric variables only.
    double deadband = 0;
    // "interval": read at most every this many milliseconds (0: in every pass). A variable
    // slower than the pass interval is read through the driver's one-shot list (scan_rates.h).
    int intervalMs = 0;
    // "homeAssistant": keys for the variable's Home Assistant discovery config (device_class,
    // state_class, ...), an object as given; checked against the component the variable becomes
    // when --ha-discovery is on (mqtt/ha_discovery.h).
    QJsonObject homeAssistant;
};

struct Project {
    // The line's name: the project file's name without ".json" (line1.json: "line1", the
    // instance of tessal-host@line1.service).
    QString name;
    ProjectSettings settings;
    QVector<ProjectVariable> variables;
    // The optional "line", "broker" and "http" sections: command-line options kept in the file.
    QVector<ProjectOption> options;

    // The station a variable is polled and written at: its own in multi-station mode, the
    // default station otherwise (the driver ignores the variable's station then).
    int effectiveStation(const ProjectVariable& v) const {
        return settings.multiStation != 0 ? v.station : settings.defaultStation;
    }
    // Station 0 is the broadcast address: nothing answers a read there, so such a variable is
    // only written, never polled.
    bool isPolled(const ProjectVariable& v) const { return effectiveStation(v) != 0; }
    int indexOf(const QString& label) const;
};

// Largest block the host lets the driver build: a register write of more than 123 words (and a
// register read of more than 125) is refused by Modbus devices.
constexpr int kMaxBlockLength = 123;
// The largest project file read, in bytes.
constexpr qint64 kMaxProjectBytes = 4 * 1024 * 1024;
// The most elements one variable may have (the bit areas span 65536 bits at most).
constexpr int kMaxVariableCount = 65536;
// Highest Modbus station number; 0 is the broadcast address.
constexpr int kMaxStation = 247;
// The longest scan interval, of a variable or of the passes: a day.
constexpr int kMaxIntervalMs = 86400000;

// Parses `json`; `fileName` starts every error message. On failure returns false and sets *error.
bool parseProject(const QByteArray& json, const QString& fileName, Project* out, QString* error);
// Reads the file at `path` (a regular file of at most kMaxProjectBytes) and parses it.
bool loadProject(const QString& path, Project* out, QString* error);

// Last bit or word, in the driver's units, that the PLC's address map can reach for an area:
// the highest data address (65535) minus the area's read or write base, whichever is smaller.
int lastMappedElement(int area);

}  // namespace host
