// SPDX-License-Identifier: MIT
#include "sparkplug/sparkplug_topics.h"

#include <QStringList>

namespace host::sparkplug {

// Turns node, device and host ids into topic bytes, and the bytes of an incoming topic back into a
// command target. One private helper joins namespace, group, type and node, so that published node
// and device topics, command subscriptions and the matching of commands agree byte for byte. The
// builders join ids as they come: checkId has to accept an id first, since a '/' in it would add a
// topic level.
const char* messageTypeName(MessageType type) {
    switch (type) {
    case MessageType::NBirth: return "NBIRTH";
    case MessageType::NDeath: return "NDEATH";
    case MessageType::NData: return "NDATA";
    case MessageType::NCmd: return "NCMD";
    case MessageType::DBirth: return "DBIRTH";
    case MessageType::DDeath: return "DDEATH";
    case MessageType::DData: return "DDATA";
    case MessageType::DCmd: return "DCMD";
    }
    return "";
}

QString checkId(const QString& id, const char* what) {
    const QString quoted = QStringLiteral("%1 \"%2\"").arg(QLatin1String(what), id);
    if (id.isEmpty()) return QStringLiteral("%1 is empty").arg(QLatin1String(what));
    for (const QChar c : id) {
        if (c == QLatin1Char('+') || c == QLatin1Char('/') || c == QLatin1Char('#'))
            return QStringLiteral("%1 contains '%2'").arg(quoted, c);
        // Besides the range below U+0020 this catches DEL and the C1 controls; U+0085, for
        // instance, is reported as "U+0085", padded to four hex digits.
        const ushort u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f))
            return QStringLiteral("%1 contains the control character U+%2")
                .arg(quoted)
                .arg(u, 4, 16, QLatin1Char('0'));
    }
    // Text that came from bytes which were not UTF-8 holds U+FFFD, and a lone surrogate has no
    // UTF-8 form: both would change on the way to the broker.
    if (QString::fromUtf8(id.toUtf8()) != id || id.contains(QChar(0xfffd)))
        return QStringLiteral("%1 is not valid UTF-8 text").arg(quoted);
    return QString();
}

// Splits at the first '/', so "plant/line/2" gives the group "plant" and the node "line/2", which
// checkId then refuses for its '/'. *out is written only on success.
bool parseEdgeNode(const QString& text, EdgeNode* out, QString* error) {
    const int slash = text.indexOf(QLatin1Char('/'));
    if (slash < 0) {
        *error = QStringLiteral("\"%1\" is not GROUP/EDGE_NODE").arg(text);
        return false;
    }
    EdgeNode n{text.left(slash), text.mid(slash + 1)};
    QString why = checkId(n.group, "group id");
    if (why.isEmpty()) why = checkId(n.node, "edge node id");
    if (!why.isEmpty()) {
        *error = why;
        return false;
    }
    *out = n;
    return true;
}

QString deviceIdForStation(int station) { return QStringLiteral("station-%1").arg(station); }

namespace {

QByteArray topicOf(const EdgeNode& node, const char* type) {
    return QByteArray(kNamespace) + '/' + node.group.toUtf8() + '/' + type + '/' +
           node.node.toUtf8();
}

}  // namespace

QByteArray nodeTopic(const EdgeNode& node, MessageType type) {
    return topicOf(node, messageTypeName(type));
}

QByteArray deviceTopic(const EdgeNode& node, MessageType type, const QString& device) {
    return topicOf(node, messageTypeName(type)) + '/' + device.toUtf8();
}

QByteArray stateTopic(const QString& hostId) {
    return QByteArray(kNamespace) + "/STATE/" + hostId.toUtf8();
}

QByteArray nodeCommandTopic(const EdgeNode& node) { return topicOf(node, "NCMD"); }

QByteArray deviceCommandFilter(const EdgeNode& node) { return topicOf(node, "DCMD") + "/+"; }

CommandTarget commandTarget(const EdgeNode& node, const QByteArray& topic, QString* device) {
    if (topic == nodeCommandTopic(node)) return CommandTarget::Node;
    const QByteArray prefix = topicOf(node, "DCMD") + '/';
    if (!topic.startsWith(prefix)) return CommandTarget::None;
    const QByteArray rest = topic.mid(prefix.size());
    const QString id = QString::fromUtf8(rest);
    // An empty rest or a further level ("station-7/x") fails checkId. The comparison with the
    // original bytes refuses a topic that decoding altered, so two different topics cannot lead to
    // one device id. Whether the device exists is left to the caller.
    if (!checkId(id, "device id").isEmpty() || id.toUtf8() != rest) return CommandTarget::None;
    *device = id;
    return CommandTarget::Device;
}

}  // namespace host::sparkplug
