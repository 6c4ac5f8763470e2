#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_amqpclient: what a broker sends after the handshake,
scripted as in the fake peer (tests/common/fakeamqppeer). Channel 1 is the exchange
"velka.api" in confirm mode, channel 2 the queue "ul" consuming with tag "ctag"."""
import os
import struct
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), 'corpus', 'fuzz_amqpclient')


def frame(kind, channel, payload, end=b'\xce'):
    return struct.pack('>BHI', kind, channel, len(payload)) + payload + end


def method(channel, cls, mid, args=b''):
    return frame(1, channel, struct.pack('>HH', cls, mid) + args)


def short(text):
    return bytes([len(text)]) + text


def header(channel, size, flags=0, props=b'', cls=60):
    return frame(2, channel, struct.pack('>HHQH', cls, 0, size, flags) + props)


def body(channel, data):
    return frame(3, channel, data)


def deliver(tag=b'ctag', delivery=1, channel=2):
    return method(channel, 60, 60, short(tag) + struct.pack('>Q', delivery) + b'\x00'
                  + short(b'velka.api') + short(b'ul.1'))


table = short(b'k') + b'S' + struct.pack('>I', 1) + b'v'
props = short(b'text/plain') + struct.pack('>I', len(table)) + table
seeds = {
    'deliver_five_bytes': deliver() + header(2, 5, 0xA000, props) + body(2, b'hello'),
    'deliver_three_bodies': deliver() + header(2, 9) + body(2, b'abc') + body(2, b'def') + body(2, b'ghi'),
    'deliver_empty_body': deliver() + header(2, 0) + deliver(delivery=2) + header(2, 1) + body(2, b'x'),
    'deliver_other_tag': deliver(b'other') + header(2, 3) + body(2, b'xyz') + deliver() + header(2, 2) + body(2, b'ok'),
    'get_ok': method(2, 60, 71, struct.pack('>Q', 7) + b'\x00' + short(b'') + short(b'ul')
                     + struct.pack('>I', 0)) + header(2, 2) + body(2, b'ok') + method(2, 60, 72, short(b'')),
    'confirms': method(1, 60, 80, struct.pack('>Q', 1) + b'\x00') + method(1, 60, 120, struct.pack('>Q', 2) + b'\x01')
                + method(1, 60, 80, struct.pack('>Q', 0) + b'\x01'),
    'basic_return': method(1, 60, 50, struct.pack('>H', 312) + short(b'NO_ROUTE') + short(b'velka.api') + short(b'k'))
                    + header(1, 2) + body(1, b'dl'),
    'exchange_closed_and_reopened': method(1, 20, 40, struct.pack('>H', 404)
                                           + short(b"NOT_FOUND - no exchange 'velka.api' in vhost '/api'")
                                           + struct.pack('>HH', 60, 40))
                                    + method(1, 20, 11, struct.pack('>I', 0)) + method(1, 85, 11),
    'queue_closed_and_reopened': method(2, 20, 40, struct.pack('>H', 406) + short(b'PRECONDITION_FAILED - unknown delivery tag 9')
                                        + struct.pack('>HH', 60, 80))
                                 + method(2, 20, 11, struct.pack('>I', 0)) + method(2, 60, 11)
                                 + method(2, 60, 21, short(b'ctag')) + deliver() + header(2, 1) + body(2, b'z'),
    'consumer_cancelled': method(2, 60, 30, short(b'ctag') + b'\x01') + method(2, 60, 31, short(b'ctag')),
    'flow': method(2, 20, 20, b'\x00') + method(2, 20, 21, b'\x01') + method(1, 20, 21, b'\x00'),
    'queue_replies': method(2, 50, 11, short(b'ul') + struct.pack('>ii', 4, 1)) + method(2, 50, 21)
                     + method(2, 50, 31, struct.pack('>i', 3)) + method(2, 50, 51) + method(2, 50, 41, struct.pack('>i', 0))
                     + method(1, 40, 11) + method(1, 40, 21),
    'connection_forced': method(0, 10, 50, struct.pack('>H', 320) + short(b'CONNECTION_FORCED - broker forced connection closure with reason \'shutdown\'')
                                + struct.pack('>HH', 0, 0)),
    'connection_blocked': method(0, 10, 60, short(b'low on memory')) + method(0, 10, 61),
    'heartbeats': frame(8, 0, b'') * 4,
    'oversized_body': deliver() + header(2, 0xFFFFFFFFFFFFFFFF) + body(2, b'x' * 4000) + body(2, b'y' * 4000),
    'body_above_4g': deliver() + header(2, (1 << 32) + 5) + body(2, b'hello'),
    'body_before_header': deliver() + body(2, b'stray'),
    'body_overrun': deliver() + header(2, 3) + body(2, b'abcd'),
    'header_on_other_channel': deliver() + header(1, 3) + body(2, b'abc'),
    'bad_frame_end': frame(1, 2, struct.pack('>HH', 60, 11), end=b'\x00'),
    'frame_too_large': struct.pack('>BHI', 3, 2, 0x7FFFFFFF) + b'abc',
    'unknown_frame_type': frame(9, 2, b'abc'),
    'tune_again': method(0, 10, 30, struct.pack('>HIH', 0, 7, 0)),
}

os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
