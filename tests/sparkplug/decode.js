// SPDX-License-Identifier: MIT
// Decodes the Sparkplug B payloads posmqtt's end-to-end tests took from the
// broker with Eclipse Tahu's decoder (sparkplug-payload), none of ours: one
// line "HEX" in (the payload's bytes), one line out for each:
//   ok seq=N timestamp=T metrics=K | name=... alias=A type=Float value=V timestamp=T engUnit=mm | ...
// every text percent-encoded (encodeURIComponent), absent fields left out;
// or "bad MESSAGE" when the decoder refuses the bytes. With the argument
// "rebirth" it prints instead, once, the hex of the command a host sends to
// have a node born again (Node Control/Rebirth = true), encoded by Tahu.
'use strict';
const readline = require('node:readline');
const sparkplug = require('sparkplug-payload').get('spBv1.0');

function field(name, value) {
    return value === undefined || value === null ? '' : ` ${name}=${encodeURIComponent(String(value))}`;
}

if (process.argv[2] === 'rebirth') {
    const command = { timestamp: Date.now(), metrics: [{ name: 'Node Control/Rebirth', type: 'Boolean', value: true }] };
    process.stdout.write(Buffer.from(sparkplug.encodePayload(command)).toString('hex') + '\n');
    process.exit(0);
}

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (hex) => {
    let out;
    try {
        const p = sparkplug.decodePayload(Buffer.from(hex.trim(), 'hex'));
        const metrics = p.metrics || [];
        out = 'ok' + field('seq', p.seq) + field('timestamp', p.timestamp) + field('metrics', metrics.length);
        for (const m of metrics) {
            out += ' |' + field('name', m.name) + field('alias', m.alias) + field('type', m.type) +
                field('value', m.value) + field('timestamp', m.timestamp);
            for (const [key, property] of Object.entries(m.properties || {}))
                out += field(key, property.value);
        }
    } catch (e) {
        out = 'bad ' + encodeURIComponent(String(e.message || e));
    }
    process.stdout.write(out + '\n');
});
