// SPDX-License-Identifier: MIT
// Sparkplug B topics of tessal-host as an edge node, and the numbers that order its messages.
//
//   spBv1.0/GROUP/NBIRTH|NDEATH|NDATA|NCMD/EDGE_NODE             the node (the host program)
//   spBv1.0/GROUP/DBIRTH|DDEATH|DDATA|DCMD/EDGE_NODE/DEVICE      one device per station
//   spBv1.0/STATE/HOST_ID                                        a primary host's state
//
// A device id is "station-" and the station number in decimal ("station-7"). Every id (group,
// edge node, device, host) is non-empty UTF-8 text without '+', '#' (the MQTT wildcards) and '/'
// (the level separator), and without control characters (MQTT forbids U+0000 in topics and
// advises against the others).
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace host::sparkplug {

constexpr const char* kNamespace = "spBv1.0";

enum class MessageType { NBirth, NDeath, NData, NCmd, DBirth, DDeath, DData, DCmd };
// "NBIRTH", "DDATA", ...
const char* messageTypeName(MessageType type);
inline bool isDeviceMessage(MessageType type) { return type >= MessageType::DBirth; }

// Why `id` cannot be a Sparkplug id (`what` names it in the text: "group id", ...), or an empty
// text when it can, e.g. "edge node id \"a/b\" contains '/'".
QString checkId(const QString& id, const char* what);

struct EdgeNode {
    QString group;
    QString node;
};
// Parses "GROUP/EDGE_NODE" (the argument of --sparkplug). On failure returns false and sets
// *error.
bool parseEdgeNode(const QString& text, EdgeNode* out, QString* error);

// The device id of a station: "station-7".
QString deviceIdForStation(int station);

QByteArray nodeTopic(const EdgeNode& node, MessageType type);
QByteArray deviceTopic(const EdgeNode& node, MessageType type, const QString& device);
QByteArray stateTopic(const QString& hostId);
// The subscriptions of the node: its NCMD topic and the DCMD topics of all its devices.
QByteArray nodeCommandTopic(const EdgeNode& node);
QByteArray deviceCommandFilter(const EdgeNode& node);

// What an incoming topic is for this node: an NCMD, a DCMD to a device (its id in *device), or
// neither (false).
enum class CommandTarget { None, Node, Device };
CommandTarget commandTarget(const EdgeNode& node, const QByteArray& topic, QString* device);

// The seq of an edge node's messages: 0 in the NBIRTH, then one more in each message after it
// (DBIRTH, NDATA, DDATA, DDEATH), 255 followed by 0. NDEATH carries none.
class SeqCounter {
public:
    // The seq of the next message, counted.
    quint64 take() { return next_++; }
    // An NBIRTH starts the count again: it takes 0.
    void restart() { next_ = 0; }
    quint64 peek() const { return next_; }

private:
    quint8 next_ = 0;
};

// The birth/death sequence number: the bdSeq metric of the NDEATH that is registered as the MQTT
// will of a connection and of every NBIRTH published on that connection. 0 on the first
// connection, one more (255 followed by 0) on each new one.
class BdSeq {
public:
    quint64 current() const { return value_; }
    // A new MQTT connection is being made.
    void next() { ++value_; }

private:
    quint8 value_ = 0;
};

}  // namespace host::sparkplug
