// SPDX-License-Identifier: MIT
// Decodes Sparkplug B payloads with Eclipse Tahu's sparkplug-payload package (an implementation
// this project did not write) and prints each as one line of JSON.
//
//   node decode_payload.js FILE...     each file one payload
//   node decode_payload.js             one payload on stdin
//   node decode_payload.js --stream ALIASES TOPIC FILE [TOPIC FILE]...
//                                      the messages of a stream in order, as a Sparkplug host
//                                      application reads them (below); ALIASES is a JSON file of
//                                      what the births before them gave, and the last line
//                                      printed is what they give after: {"aliases": {...}}
//   node decode_payload.js --encode    reads a JSON payload (Tahu's form) on stdin, writes its
//                                      protobuf bytes to stdout (the commands of the tests)
//
// The package is found through NODE_PATH (its node_modules folder). 64-bit integers are printed as
// decimal strings, so that no digit is lost to a JavaScript number; a payload that does not
// decode prints {"error": "..."}.
//
// Each metric also gets "valueField", the field of the protobuf oneof that holds its value as
// Tahu's protobuf layer read it ("intValue", "longValue", ...), and "rawValue", that field's
// value: Tahu 1.0.3 reads a UInt32 from long_value only, while tessal-host sends it in
// int_value (the payload's 32-bit field), and shows null for it; the raw field still shows what
// came.
//
// In a stream, the metrics of NDATA and DDATA carry no datatype (Sparkplug 3.0: the birth gave
// it with the alias); Tahu 1.0.3 reads no value without one. As a host application does, the
// datatype of the alias in the edge node's births is given to such a metric before Tahu decodes
// it, and the metric is marked "typeFromBirth": true. An NBIRTH starts the node's aliases anew.
'use strict';
const fs = require('fs');
const Long = require('long');
const sparkplug = require('sparkplug-payload').get('spBv1.0');
const protoPayload = require('sparkplug-payload/lib/sparkplugPayloadProto').org.eclipse.tahu.protobuf
                         .Payload;

function plain(key, value) {
    if (Long.isLong(value)) return value.toString();
    if (typeof value === 'number' && !Number.isFinite(value)) return String(value);
    if (value instanceof Uint8Array) return Buffer.from(value).toString('hex');
    if (value && value.type === 'Buffer' && Array.isArray(value.data))
        return Buffer.from(value.data).toString('hex');
    return value;
}

// The payload decoded by Tahu, with the value field of each metric; `fromBirth` holds the indexes
// of metrics whose datatype came from a birth.
function decodeObject(input, raw, fromBirth) {
    const decoded = sparkplug.decodePayload(input);
    (decoded.metrics || []).forEach((m, k) => {
        const field = raw.metrics[k].value;
        if (field) {
            m.valueField = field;
            m.rawValue = raw.metrics[k][field];
        }
        if (fromBirth.has(k)) m.typeFromBirth = true;
    });
    return decoded;
}

function decode(bytes) {
    try {
        const input = new Uint8Array(bytes);
        return JSON.stringify(decodeObject(input, protoPayload.decode(input), new Set()), plain);
    } catch (e) {
        return JSON.stringify({error: String(e && e.message ? e.message : e)});
    }
}

// spBv1.0/GROUP/TYPE/NODE[/DEVICE]: the message type, and the edge node ("GROUP/NODE").
function partsOf(topic) {
    const p = topic.split('/');
    return {type: p[2] || '', node: (p[1] || '') + '/' + (p[3] || '')};
}

function decodeInStream(topic, bytes, aliases) {
    try {
        const input = new Uint8Array(bytes);
        const raw = protoPayload.decode(input);
        const {type, node} = partsOf(topic);
        if (type === 'NBIRTH') aliases[node] = {};
        const known = aliases[node] || (aliases[node] = {});
        const fromBirth = new Set();
        raw.metrics.forEach((m, k) => {
            if (!m.hasOwnProperty('alias')) return;
            const alias = m.alias.toString();
            if (type === 'NBIRTH' || type === 'DBIRTH') {
                if (m.hasOwnProperty('datatype')) known[alias] = m.datatype;
            } else if (!m.hasOwnProperty('datatype') && known[alias] !== undefined) {
                m.datatype = known[alias];
                fromBirth.add(k);
            }
        });
        const typed = fromBirth.size ? protoPayload.encode(raw).finish() : input;
        return JSON.stringify(decodeObject(typed, protoPayload.decode(typed), fromBirth), plain);
    } catch (e) {
        return JSON.stringify({error: String(e && e.message ? e.message : e)});
    }
}

const args = process.argv.slice(2);
if (args[0] === '--encode') {
    const object = JSON.parse(fs.readFileSync(0, 'utf8'), (key, value) =>
        typeof value === 'string' && /^long:-?[0-9]+$/.test(value)
            ? Long.fromString(value.slice(5), value[5] !== '-')
            : value);
    process.stdout.write(Buffer.from(sparkplug.encodePayload(object)));
} else if (args[0] === '--stream') {
    const aliases = JSON.parse(fs.readFileSync(args[1], 'utf8'));
    for (let k = 2; k + 1 < args.length; k += 2)
        process.stdout.write(decodeInStream(args[k], fs.readFileSync(args[k + 1]), aliases) + '\n');
    process.stdout.write(JSON.stringify({aliases: aliases}) + '\n');
} else if (args.length === 0) {
    process.stdout.write(decode(fs.readFileSync(0)) + '\n');
} else {
    for (const file of args) process.stdout.write(decode(fs.readFileSync(file)) + '\n');
}
