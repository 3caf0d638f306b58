// SPDX-License-Identifier: MIT
// Decodes Sparkplug B payloads with Eclipse Tahu's sparkplug-payload package (an implementation
// this project did not write) and prints each as one line of JSON.
//
//   node decode_payload.js FILE...     each file one payload
//   node decode_payload.js             one payload on stdin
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

function decode(bytes) {
    try {
        const input = new Uint8Array(bytes);
        const decoded = sparkplug.decodePayload(input);
        const raw = protoPayload.decode(input);
        (decoded.metrics || []).forEach((m, k) => {
            const field = raw.metrics[k].value;
            if (field) {
                m.valueField = field;
                m.rawValue = raw.metrics[k][field];
            }
        });
        return JSON.stringify(decoded, plain);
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
} else if (args.length === 0) {
    process.stdout.write(decode(fs.readFileSync(0)) + '\n');
} else {
    for (const file of args) process.stdout.write(decode(fs.readFileSync(file)) + '\n');
}
