// SPDX-License-Identifier: MIT
// The independent Sparkplug B decoder of the tests: Eclipse Tahu's sparkplug-payload package
// (npm, pinned in tests/host/sparkplug/npm/), run with Node.js through decode_payload.js.
//
// The package's node_modules folder is NT_SPARKPLUG_NODE_MODULES from the environment, else the
// CMake cache entry of the same name (./run installs it there). A test that needs the decoder
// starts with REQUIRE_TAHU(): it is skipped, with the reason, when node is not installed, and it
// fails when node is there and the package is not.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QPair>
#include <QString>
#include <QVector>

#include <gtest/gtest.h>

namespace tahu {

// False, with the reason, when `node` is not on PATH.
bool nodeAvailable(QString* why);
// False, with the reason, when the package is missing from the node_modules folder.
bool packageAvailable(QString* why);

// Each payload decoded by Tahu, in one node process; an entry {"error": "..."} for a payload that
// did not decode. 64-bit integers are decimal strings.
QVector<QJsonObject> decode(const QVector<QByteArray>& payloads);
QJsonObject decode(const QByteArray& payload);
// A payload that Tahu encodes from its JSON form ("long:N" for a 64-bit value).
QByteArray encode(const QByteArray& json);

// The messages of one stream (topic, payload) in order, as a Sparkplug host application reads
// them: decoded as above, and a metric of an NDATA or DDATA without a datatype (Sparkplug 3.0
// leaves it out of data) takes the one its alias has in the edge node's births, in this call or
// an earlier one, and is marked "typeFromBirth": true.
class Stream {
public:
    QVector<QJsonObject> decode(const QVector<QPair<QString, QByteArray>>& messages);

private:
    QByteArray aliases_ = "{}";  // per edge node: alias -> datatype code, as the births gave them
};

}  // namespace tahu

#define REQUIRE_TAHU()                                                               \
    do {                                                                             \
        QString tahuWhy_;                                                            \
        if (!tahu::nodeAvailable(&tahuWhy_)) GTEST_SKIP() << tahuWhy_.toStdString(); \
        ASSERT_TRUE(tahu::packageAvailable(&tahuWhy_)) << tahuWhy_.toStdString();    \
    } while (0)
