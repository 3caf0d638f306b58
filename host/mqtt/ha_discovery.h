// SPDX-License-Identifier: MIT
// Home Assistant MQTT discovery (--ha-discovery): one retained config per variable under
//   DISCOVERY/COMPONENT/NODE/OBJECT/config      (DISCOVERY: "homeassistant" by default)
// NODE stands for the host's topic prefix and OBJECT for the variable's label, both cut down to
// the characters Home Assistant allows there ([a-zA-Z0-9_-]) and, when that changed them (or the
// text itself ends as such an id does, in "_" and eight lowercase hex digits), given "_" and
// eight hex digits of a hash of the exact text, so that two labels never share a topic.
//
// COMPONENT, by what the variable is and whether the broker may write it (writable, not area 0,
// --mqtt-writes on, writeMode 2):
//                      read-only        writable (command topic PREFIX/LABEL/set)
//   a bit, a bool      binary_sensor    switch        (payloads true / false)
//   a number           sensor           number        (min and max of its type, scale and offset)
//   a string           sensor           text          (max: two characters per register)
//   an array           sensor           sensor        (the JSON array as its state where that
//                                                        always fits Home Assistant's 255
//                                                        characters, else the number of
//                                                        elements; the payload as attributes)
// A variable that is only written (station 0, broadcast) has no state and no config.
//
// Every config names one device per line (identifiers "tessal-host:PREFIX", which also marks the
// configs this host may remove), the unit, a unique_id made of NODE and OBJECT (NODE_OBJECT, or
// NODE:OBJECT for a prefix of allowed characters with a "_" in it, whose NODE_OBJECT could spell
// another host's), and two availability topics, both of which must say so
// (availability_mode all): PREFIX/status (online/offline) and the value's own topic, whose
// quality must be "good", so that a stale, unknown or unconfirmed value shows as unavailable
// rather than as a value of the PLC.
#pragma once

#include "mqtt/health_topics.h"
#include "mqtt/mqtt_options.h"
#include "engine/project_file.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

namespace host {

// A topic level Home Assistant accepts, made of `text` (see above).
QString discoveryId(const QString& text);

// A variable's "homeAssistant" object adds keys to its config, or replaces the host's (a unit, a
// state class, a number's bounds), as Home Assistant's MQTT discovery documents them for the
// component: name, icon, entity_picture, entity_category, enabled_by_default; and
//   sensor          device_class, state_class, unit_of_measurement, suggested_display_precision
//                   (the last three for numbers only), expire_after, force_update, options
//   binary_sensor   device_class, expire_after, force_update, off_delay
//   number          device_class, unit_of_measurement, min, max, step, mode
//   switch          device_class
//   text            mode, pattern
// A key given null leaves out what the host would send. The keys that tie the entity to the host
// (topics, templates, availability, payloads, ids, device) are the host's own.
//
// What is wrong with the project's keys for the components its variables become with these
// options: one message per key, naming the variable, the key and the component; none when all fit.
QStringList discoveryKeyProblems(const Project& project, const MqttOptions& options);

// The configs of every variable of the project, in its order (variables without a state have
// none).
QVector<TopicMessage> discoveryConfigs(const Project& project, const MqttOptions& options);

// The filter matching every config this host's node may have published (to find and remove
// those of variables that left the project).
QByteArray discoveryFilter(const MqttOptions& options);
// Whether a config at the broker is one this host published: its device names exactly this
// host's prefix. Another's (a host of the same prefix's, or one left by someone else) stays.
bool discoveryConfigIsOwn(const MqttOptions& options, const QByteArray& payload);

}  // namespace host
