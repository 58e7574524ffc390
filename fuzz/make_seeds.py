#!/usr/bin/env python3
"""Writes the seed corpora (fuzz/corpus/<target>/) and the command dictionary (fuzz/dict/) from the
worked frames and messages of the link, the command service and the BP1048 vocabulary. The BP1048
command names and their key kinds are read from effector_protocol/src/BP1048Tables.h, so a new
setter gets its seed and dictionary entry on the next run. The generated files are committed; run
it again after the vocabulary changes."""

import json
import os
import re
import struct

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FUZZ = os.path.join(ROOT, "fuzz")

# One channel of each family, for requests and reports; and each family's reply length.
FAMILY = {
    "ADC": (4, 21), "AGC": (5, 29), "AutoTune": (134, 9), "Echo": (137, 13),
    "NoiseSuppressor": (129, 11), "FreqShifter": (131, 5), "HowlingCtrl": (132, 5),
    "PitchShifter": (133, 5), "Reverb": (138, 15), "SilenceDetector": (144, 5), "MV3D": (148, 5),
    "MVBass": (150, 9), "VoiceChanger": (135, 7), "VocalCut": (146, 5), "ReverbPlate": (139, 17),
    "ReverbPro": (140, 35), "VoiceChangerPro": (136, 7), "PhaseCtrl": (155, 5),
    "VocalRemover": (147, 7), "PitchShifterPro": (145, 5), "MVBassClassic": (151, 7),
    "PCMDelay": (153, 9), "HarmonicExciter": (154, 9), "Chorus": (142, 15), "AutoWah": (143, 15),
    "StereoWidener": (152, 5), "PingPong": (141, 13), "MV3DPlus": (149, 5), "Gain": (172, 7),
    "DRC": (156, 39), "EQ": (164, 107),
}


def kind_of(type_name):
    t = type_name.strip()
    if t == "bool":
        return "bool"
    if t in ("float", "double"):
        return "real"
    return "int"


def vocabulary():
    """[(command, channel, [(key, kind, array count)])] in table order."""
    text = open(os.path.join(ROOT, "effector_protocol/src/BP1048Tables.h")).read()
    commands = [("SetParameters", 4, []), ("GetParameters", 164, []),
                ("SetADCVolume", 4, [("left_right", "int", 0), ("volume", "real", 0)])]
    for m in re.finditer(r"X\((Set\w+), (\w+), \d+, ([\w ]+), (\w+), \w+, \w+\)", text):
        name, family, type_name, key = m.groups()
        commands.append((name, FAMILY[family][0], [(key, kind_of(type_name), 0)]))
    for m in re.finditer(r"X\((SetDRC\w+), \d+, ([\w ]+), (\w+), (\d+), \w+\)", text):
        name, type_name, key, count = m.groups()
        commands.append((name, FAMILY["DRC"][0], [(key, kind_of(type_name), int(count))]))
    for m in re.finditer(r"X\((SetEQFilter\w+), \d+, ([\w ]+), (\w+), \w+\)", text):
        name, type_name, key = m.groups()
        commands.append((name, FAMILY["EQ"][0],
                         [("filter_no", "int", 0), (key, kind_of(type_name), 0)]))
    return commands


SAMPLE = {"int": 3, "real": 0.5, "bool": True}


def json_text(value):
    # Reals keep their fraction, as the kind rules require ("0.5", "1.0").
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def message(text, attachment=None):
    """A command message: two reserved words, the text length, the text, the attachment."""
    body = text.encode("utf-8")
    if attachment is None:
        return struct.pack("<HHI", 0, 0, 0xFFFFFFFF) + body
    return struct.pack("<HHI", 0, 0, len(body)) + body + attachment


def stream(*messages):
    return b"".join(struct.pack(">I", len(m) + 4) + m for m in messages)


def write(target, name, data):
    directory = os.path.join(FUZZ, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


# --- device link frames ---------------------------------------------------------------------

def xor(data):
    code = 0
    for b in data:
        code ^= b
    return code


def frame(control, payload, destinations=(), sources=()):
    body = bytes([control, len(payload)]) + bytes(payload)
    if destinations:
        body += bytes([2 * len(destinations)]) + b"".join(struct.pack(">H", a) for a in destinations)
    if sources:
        body += bytes([2 * len(sources)]) + b"".join(struct.pack(">H", a) for a in sources)
    whole = b"\x55\xAA" + body
    return bytes([len(whole) + 1]) + whole + bytes([xor(body)])


def raw_source_frame(control, payload, source_field):
    """A frame whose source field is given byte for byte (odd lengths included)."""
    body = bytes([control | 0x08, len(payload)]) + bytes(payload) + bytes([len(source_field)]) + source_field
    whole = b"\x55\xAA" + body
    return bytes([len(whole) + 1]) + whole + bytes([xor(body)])


def message_frame(source, flags, code, data, index=None, not_first=False):
    control = (0x01 if flags & 0x01 else 0) | (0x80 if flags & 0x02 else 0) | \
        (0x20 if flags & 0x04 else 0)
    if index is None:
        return frame(control, bytes([code]) + data, sources=[source])
    control |= 0x40 | (0x20 if not_first else 0)
    return frame(control, bytes([code, index]) + data, sources=[source])


def fragments(source, flags, code, data, chunk):
    pieces = [data[i:i + chunk] for i in range(0, len(data), chunk)] or [b""]
    n = len(pieces)
    return [message_frame(source, flags, code, p, n - 1 - k, k > 0) for k, p in enumerate(pieces)]


WORKED = {
    "keepalive": bytes.fromhex("0655AA8001AE2F"),
    "query_hid": bytes.fromhex("0955AA8401A102001234"),
    "query_serial": bytes.fromhex("0C55AA8C01A10200120200506E"),
    "set_0x51": bytes.fromhex("0D55AA85055101020304 0200A077".replace(" ", "")),
}


def device_description(product, version, date):
    return product.encode() + b"\0" + version.encode() + b"\0" + date.encode() + b"\0"


def codec_seeds():
    for name, f in WORKED.items():
        write("codec", name + "_hid", b"\x00" + f)
        write("codec", name + "_serial", b"\x01" + f)
    write("codec", "report_64", b"\x00" + WORKED["keepalive"] + bytes(57))
    write("codec", "stream", b"\x01" + b"\x13\x37\x00" + WORKED["set_0x51"] + WORKED["query_serial"][:6])
    write("codec", "description", b"\x00" + b"A\0B\0C")
    write("codec", "source_odd", b"\x00" + raw_source_frame(0x80, b"\xA1", b"\x00\x12\x34"))
    write("codec", "source_zero", b"\x00" + raw_source_frame(0x80, b"\xA1", b""))
    data = bytes((i * 7) & 0xFF for i in range(106))
    # Encoder: destination count 1, no source, the set command 0x51 to 0x00A0, 106 data bytes.
    write("codec", "encode_two_fragments", b"\x02" + b"\x01\x51" + b"\x00\x00\x00\xA0" + bytes(4) + data)
    write("codec", "encode_fragment_flag", b"\x0A" + b"\x09\x51" + b"\x00\x50\x00\xA0" + bytes(4) + data[:53])


# --- configuration file -----------------------------------------------------------------------

def domain(device_class, body):
    return struct.pack("<IHH", len(body) + 8, 0, device_class) + body


def record(channel, image, high=0):
    return struct.pack("<HH", len(image) + 4, channel | (high << 8)) + image


def config_file(*domains, version=0, descriptor=0):
    return b"vorndev\0" + struct.pack("<H", version) + bytes([descriptor]) + b"".join(domains)


def config_seeds():
    bp = record(164, bytes(range(20))) + record(4, b"\x01\x00\x02\x00") + record(7, b"", high=1)
    files = {
        "two_processors": config_file(domain(4, bp), domain(5, record(172, b"\x01\x00\x00\x00\x00\x10"))),
        "empty_domain": config_file(domain(4, b"")),
        "other_classes": config_file(domain(1, b"\x00abc"), domain(0, b""), domain(3, b"\x01")),
        "record_overrun": config_file(domain(4, struct.pack("<HH", 40, 4) + b"\x00" * 4)),
        "record_short": config_file(domain(5, struct.pack("<HH", 2, 4))),
        "header_only": config_file(),
    }
    for name, data in files.items():
        write("config_upload", name, b"\x00" + data)
        write("config_upload", name + "_refused", b"\x01" + data)


# --- BP1048 reports ---------------------------------------------------------------------------

def notify_seeds():
    for family, (channel, length) in FAMILY.items():
        payload = b"\xFF" + bytes((i * 37 + 1) & 0xFF for i in range(length - 1))
        write("bp1048_notify", family, bytes([0x00, channel, 2]) + payload)
        write("bp1048_notify", family + "_slave_short", bytes([0x00, channel, 3]) + payload[:-1])
    write("bp1048_notify", "status", bytes([0x00, 2, 2]) + b"\x00\x10\x00\x20\x00\x01\x00\x04\x00\x08")
    for code in range(16, 20):
        write("bp1048_notify", "supplement_%d" % code, bytes([0x04, code, 3, 1]))
    record = struct.pack("<I", 0) + b"1048-MASTER".ljust(32, b"\0") + b"1.0".ljust(16, b"\0") + \
        b"2024-01-01".ljust(16, b"\0")
    write("bp1048_notify", "discovery_master", bytes([0x02, 0xA1, 0xFF, 0x00, 0x60]) + record)
    write("bp1048_notify", "no_sender", bytes([0x00, 164, 0]) + b"\xFF" + bytes(106))


# --- command service --------------------------------------------------------------------------

def requests():
    out = []
    for name, channel, keys in vocabulary():
        for module in ("BP1048_master", "BP1048_slave"):
            request = {"module": module, "command": name, "channel": channel}
            for key, kind, count in keys:
                if count:
                    request[key] = [SAMPLE[kind]] * count
                else:
                    request[key] = SAMPLE[kind]
            out.append((name + "_" + module.split("_")[1], request))
    return out


def command_seeds():
    for name, request in requests():
        text = json_text(request)
        if request["command"] == "SetParameters":
            write("command_request", name, message(text, bytes(range(16))))
        else:
            write("command_request", name, message(text))
    for command in ("open", "close", "state", "QueryDevice"):
        write("command_request", "basic_" + command,
              message(json_text({"module": "basic", "command": command})))
    write("command_request", "address_filter",
          message(json_text({"module": "BP1048_slave", "command": "SetGain", "channel": 172,
                             "gain": 1.5, "address": 97})))
    write("command_request", "comment", message('/* c */ {"module":"basic","command":"state"} // x'))
    # The whole TCP side: a few messages per stream.
    all_requests = [message(json_text(r)) for _, r in requests()]
    # Byte 0: the size of the pieces the client sends (0: all at once).
    for i in range(0, len(all_requests), 16):
        write("command_stream", "requests_%03d" % i, b"\x00" + stream(*all_requests[i:i + 16]))
    write("command_stream", "basic", b"\x07" + stream(
        message(json_text({"module": "basic", "command": "state"})),
        message(json_text({"module": "basic", "command": "open"}))))
    write("command_stream", "attachment", b"\x01" + stream(
        message(json_text({"module": "BP1048_master", "command": "SetParameters",
                           "channel": 164}), bytes(200))))


# --- device link receive path ------------------------------------------------------------------

ADDRESS_INDEX = {0x0012: 0, 0x0060: 1, 0x0061: 2, 0x00A0: 3}


def op_queue(code, address, acknowledged=True, data=b"", flags=0):
    return bytes([0, flags, code, ADDRESS_INDEX[address], int(acknowledged)]) + \
        struct.pack(">H", len(data)) + data


def op_frame(code, data=b"", sender=0x0012, flags=0, index=None):
    """A well-formed module frame; sender None: no source, "empty"/"odd": malformed fields."""
    kind = {None: 0, "empty": 1, "odd": 2}.get(sender, 3)
    f = flags | (0x10 if index is not None else 0) | (kind << 5)
    out = bytes([4, f, code]) + (bytes([index]) if index is not None else b"") + \
        bytes([len(data)]) + data
    if kind == 3:
        out += bytes([ADDRESS_INDEX[sender]])
    return out


PUMP, DISPATCH, KEEPALIVE = b"\x01", b"\x05", b"\x07"


def op_clock(ms):
    return b"\x06" + struct.pack(">H", ms)


def op_report(data):
    return bytes([2, len(data)]) + data


def op_stream(data):
    return b"\x03" + struct.pack(">H", len(data)) + data


def link_seeds():
    SYSTEM, SET, NOT_FIRST = 0x02, 0x01, 0x04
    description = device_description("1048-MASTER", "1.0", "2024-01-01")
    seeds = {
        "reply": op_queue(0x21, 0x0012) + PUMP + op_frame(0x21, b"\x01") + DISPATCH,
        "reply_while_sending": op_queue(0x21, 0x0060, data=bytes(200)) + op_frame(0x21, sender=0x0060) +
        PUMP + DISPATCH,
        "resend": op_queue(0x21, 0x0012) + PUMP + op_clock(5000) + PUMP + op_clock(5000) + PUMP +
        op_clock(5000) + PUMP + op_clock(5000) + PUMP + DISPATCH,
        "transfer_error": op_queue(0x21, 0x0012) + PUMP + op_frame(0xA6, b"R", flags=SYSTEM) +
        op_clock(600) + PUMP + op_frame(0x21) + DISPATCH,
        "transfer_error_nothing_waits": op_frame(0xA6, b"R", flags=SYSTEM) + DISPATCH,
        "fragments": op_frame(0x6A, bytes(53), index=2) + op_frame(0x6A, bytes(53), flags=NOT_FIRST, index=1) +
        op_frame(0x6A, b"\x07", flags=NOT_FIRST, index=0) + DISPATCH,
        "fragment_lost": op_frame(0x6A, bytes(10), index=2) + op_frame(0x6A, bytes(10), flags=NOT_FIRST, index=0) +
        op_frame(0x6A, bytes(10), index=0) + DISPATCH,
        "fragment_every_index": op_frame(0x6A, b"", index=255) + op_frame(0x6A, b"\x01", flags=NOT_FIRST, index=254) +
        op_frame(0x6A, b"\x02", sender="odd", index=0) + op_frame(0x6A, b"", sender="empty", index=1) + DISPATCH,
        "address_alloc": op_frame(0xA5, b"\x00\x21", flags=SYSTEM) + DISPATCH,
        "keepalive": (op_frame(0xAE, b"\x00\x12", flags=SYSTEM) * 3 + DISPATCH + KEEPALIVE) * 2,
        "device_answers": op_queue(0xA1, 0x0060, flags=SYSTEM) + PUMP +
        op_frame(0xA1, description, sender=0x0060, flags=SYSTEM) +
        op_frame(0xE1, bytes(12) + description, sender=0x0061, flags=SYSTEM) +
        op_frame(0xE2, b"", flags=SYSTEM) + op_frame(0xA0, b"\x01\x02", flags=SYSTEM) +
        op_frame(0xA2, bytes(12), flags=SYSTEM) + op_frame(0xAD, b"\x01", flags=SYSTEM) +
        op_frame(0xAF, b"\x03", flags=SYSTEM) + DISPATCH,
        "reports": op_report(WORKED["keepalive"]) + op_report(WORKED["set_0x51"]) +
        op_report(raw_source_frame(0x80, b"\xA1", b"\x00\x12\x34")) + op_report(raw_source_frame(0x80, b"\xA1", b"")) +
        DISPATCH,
    }
    for name, ops in seeds.items():
        write("link_receive", name + "_hid", b"\x00" + ops)
        write("link_receive", name + "_serial", b"\x01" + ops)
    serial = b"\x13\x37" + WORKED["query_serial"] + message_frame(0x0012, 0x01, 0x51, b"\x01\x02") + \
        WORKED["set_0x51"][:5]
    write("link_receive", "stream_serial", b"\x01" + op_stream(serial) + op_stream(WORKED["set_0x51"][5:]) + DISPATCH)


# --- hardening cases, replayed as regression inputs ----------------------------------------------

def regress(target, name, data):
    directory = os.path.join(FUZZ, "regressions", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def regression_seeds():
    req = lambda text: message(text)
    cases = {
        # The reader's own nesting limit throws; the request is dropped, the service goes on.
        "nested_array_5000": req("[" * 5000 + "]" * 5000),
        "nested_object_3000": req('{"a":' * 3000 + "1" + "}" * 3000),
        "nested_in_key": req('{"module":"BP1048_master","command":"SetGain","channel":172,"gain":' +
                             "[" * 2000 + "]" * 2000 + "}"),
        "nested_unclosed": req("[" * 100000),
        # Requests that are not objects.
        "request_array": req('[{"module":"basic","command":"state"}]'),
        "request_number": req("5"),
        "request_string": req('"basic"'),
        "request_null": req("null"),
        "request_bool": req("true"),
        "module_object": req('{"module":{"a":1},"command":"state"}'),
        "command_array": req('{"module":"BP1048_master","command":["SetGain"],"channel":172}'),
        # Numbers outside every integer range, for every key kind.
        "channel_huge": req('{"module":"BP1048_master","command":"SetADCMode","channel":18446744073709551616,"mode":1}'),
        "channel_uint64": req('{"module":"BP1048_master","command":"SetADCMode","channel":18446744073709551615,"mode":1}'),
        "channel_negative_huge": req('{"module":"BP1048_master","command":"SetADCMode","channel":-9223372036854775809,"mode":1}'),
        "channel_2_32": req('{"module":"BP1048_master","command":"SetADCMode","channel":4294967296,"mode":-2147483649}'),
        "real_overflow": req('{"module":"BP1048_master","command":"SetGain","channel":172,"gain":1e400}'),
        "real_beyond_double_range": req('{"module":"BP1048_master","command":"SetGain","channel":172,"gain":1.7e308}'),
        "real_beyond_float": req('{"module":"BP1048_master","command":"SetGain","channel":172,"gain":-3.5e38}'),
        "real_as_channel": req('{"module":"BP1048_master","command":"SetGain","channel":1e300,"gain":1.0}'),
        "array_elements_huge": req('{"module":"BP1048_master","command":"SetDRCRatio","channel":156,"ratio":[1.7e308,18446744073709551616,-9223372036854775809,true,"x",[1]]}'),
        "address_huge": req('{"module":"BP1048_slave","command":"SetGain","channel":172,"gain":1.0,"address":18446744073709551615}'),
        "address_negative": req('{"module":"BP1048_slave","command":"SetGain","channel":172,"gain":1.0,"address":-1}'),
        "address_real": req('{"module":"BP1048_slave","command":"SetGain","channel":172,"gain":1.0,"address":1e400}'),
        "address_nested": req('{"module":"BP1048_slave","command":"SetGain","channel":172,"gain":1.0,"address":[[[]]]}'),
        # Header text lengths: 2^32 - 2 (more than any message), 0 (no text), all text.
        "text_length_2_32_minus_2": struct.pack("<HHI", 0, 0, 0xFFFFFFFE) + b'{"module":"basic"}',
        "text_length_past_end": struct.pack("<HHI", 0, 0, 19) + b'{"module":"basic"}',
        "text_length_0": struct.pack("<HHI", 0, 0, 0) + b"attachment",
        "text_all_empty": struct.pack("<HHI", 0, 0, 0xFFFFFFFF),
        "header_short": b"\x00\x00\x00\x00\xff\xff\xff",
        "text_nul": req('{"module":"basic\u0000x","command":"state"}') + b"\x00",
        "set_parameters_large": message(json_text({"module": "BP1048_master", "command": "SetParameters",
                                                   "channel": 164}), bytes(70000)),
    }
    for name, data in cases.items():
        regress("command_request", name, data)

    state = message(json_text({"module": "basic", "command": "state"}))
    streams = {
        "prefix_0": b"\x00\x00\x00\x00" + state,
        "prefix_3": b"\x00\x00\x00\x03" + state,
        "prefix_4": b"\x00\x00\x00\x04" + state,
        "prefix_max": b"\xff\xff\xff\xff" + state,
        "prefix_max_after_message": stream(state) + b"\xff\xff\xff\xff",
        "prefix_above_limit": struct.pack(">I", 16 * 1024 * 1024 + 1) + state,
        "prefix_truncated": stream(state)[:-3],
        "text_length_2_32_minus_2": stream(struct.pack("<HHI", 0, 0, 0xFFFFFFFE) + b"{}") + stream(state),
        "nested_then_state": stream(req("[" * 5000)) + stream(state),
        "array_then_state": stream(req("[1,2]")) + stream(req("7")) + stream(state),
    }
    for name, data in streams.items():
        regress("command_stream", name, b"\x00" + data)
        regress("command_stream", name + "_bytewise", b"\x01" + data)

    # Fragments with every index, from one sender and from odd source fields.
    everything = op_frame(0x6A, b"\x00", index=255) + b"".join(
        op_frame(0x6A, bytes([i]), flags=0x04, index=i) for i in range(254, -1, -1)) + DISPATCH
    firsts = b"".join(op_frame(0x6A, bytes(3), index=i) for i in range(256)) + DISPATCH
    laters = b"".join(op_frame(0x6A, bytes(3), flags=0x04, index=i) for i in range(256)) + DISPATCH
    odd = op_queue(0x21, 0x0012) + PUMP + op_frame(0x6A, b"\x01", sender="odd", index=1) + \
        op_frame(0x6A, b"\x01", sender="odd", flags=0x04, index=0) + op_frame(0x21, sender="odd") + \
        op_frame(0xA6, b"R", sender="odd", flags=0x02) + op_frame(0xA6, b"R", sender="empty", flags=0x02) + \
        op_frame(0x6A, b"\x01", sender="empty", index=0) + DISPATCH
    # Senders that begin messages and never finish them: the link keeps a bounded number.
    many = b"".join(op_report(message_frame(0x0100 + i, 0x01, 0x6A, bytes(40), index=255))
                    for i in range(40)) + \
        b"".join(op_report(message_frame(0x0100 + i, 0x01, 0x6A, bytes(20), index=254, not_first=True))
                 for i in range(40)) + DISPATCH
    for transport, byte in (("hid", b"\x00"), ("serial", b"\x01")):
        regress("link_receive", "unfinished_messages_40_senders_" + transport, byte + many)
        regress("link_receive", "fragments_every_index_" + transport, byte + everything)
        regress("link_receive", "first_fragments_every_index_" + transport, byte + firsts)
        regress("link_receive", "later_fragments_every_index_" + transport, byte + laters)
        regress("link_receive", "odd_source_fields_" + transport, byte + odd)
    regress("codec", "source_field_3", b"\x00" + raw_source_frame(0x80 | 0x40, b"\x6A\x00\x01", b"\x00\x12\x34"))
    regress("codec", "source_field_1", b"\x00" + raw_source_frame(0x80, b"\xA6\x52", b"\x00"))
    regress("codec", "source_field_247", b"\x01" + raw_source_frame(0x00, b"\x21", bytes(range(247))))

    files = {
        "domain_length_0": config_file(struct.pack("<IHH", 0, 0, 4)),
        "domain_length_7": config_file(struct.pack("<IHH", 7, 0, 4)),
        "domain_length_max": config_file(struct.pack("<IHH", 0xFFFFFFFF, 0, 4)),
        "domain_header_cut": config_file(domain(4, b""), b"\x10\x00\x00"),
        "record_length_0": config_file(domain(4, struct.pack("<HH", 0, 4) + bytes(8))),
        "record_length_3": config_file(domain(5, struct.pack("<HH", 3, 4) + bytes(8))),
        "record_header_cut": config_file(domain(4, b"\x08\x00")),
        "second_domain_one_byte_long": config_file(domain(4, b""), struct.pack("<IHH", 10, 0, 5) + b"\x00"),
        "descriptor_bits": config_file(domain(4, b""), descriptor=0x21),
        "version_1": config_file(domain(4, b""), version=1),
    }
    for name, data in files.items():
        regress("config_upload", name, b"\x00" + data)
        regress("config_upload", name + "_refused", b"\x01" + data)


def dictionary():
    words = set()
    for name, _, keys in vocabulary():
        words.add(name)
        for key, _, _ in keys:
            words.add(key)
    words.update(["module", "command", "channel", "address", "basic", "open", "close", "state",
                  "QueryDevice", "BP1048_master", "BP1048_slave", "OmapL138", "M5Pro", "DSP1467",
                  "CTRL_BOARD"])
    lines = ["# Command names, keys and module names of the JSON requests (make_seeds.py)."]
    for w in sorted(words):
        lines.append('"\\"%s\\""' % w)
    # Values of every kind, at and beyond the integer ranges.
    for token in ["true", "false", "null", "0.5", "1e400", "-1e400", "2147483647", "2147483648",
                  "-2147483648", "-2147483649", "4294967295", "4294967296",
                  "18446744073709551615", "18446744073709551616", "-9223372036854775809",
                  "1.0", "[", "]", "{", "}", ":", ",", "/*", "*/", "//", "\\u0000"]:
        lines.append('"%s"' % token.replace("\\", "\\\\").replace('"', '\\"'))
    lines.append('"\\xff\\xff\\xff\\xff"')
    lines.append('"\\x00\\x00\\x00\\x00"')
    with open(os.path.join(FUZZ, "dict", "command.dict"), "w") as f:
        f.write("\n".join(lines) + "\n")


def link_dictionary():
    lines = ["# Device link tokens: sync bytes, control bytes, link-management codes (make_seeds.py)."]
    tokens = [b"\x55\xAA", b"\x02\x00\x12", b"\x02\x00\x60", b"\x02\x00\x61", b"\x02\xFF\xFF",
              b"\x01\x00", b"\x03\x00\x12\x34", b"Q", b"R", b"S", b"1048-MASTER\x00", b"1048-SLAVE\x00"]
    tokens += [bytes([c]) for c in (0x80, 0x84, 0x88, 0x8C, 0xC8, 0xE8, 0x48, 0x68, 0x09, 0x0D)]
    tokens += [bytes([c]) for c in (0xA0, 0xA1, 0xA2, 0xA5, 0xA6, 0xAD, 0xAE, 0xAF, 0xE1, 0xE2)]
    for t in tokens:
        lines.append('"' + "".join("\\x%02x" % b for b in t) + '"')
    with open(os.path.join(FUZZ, "dict", "link.dict"), "w") as f:
        f.write("\n".join(lines) + "\n")


# --- the effector board: received packets, transfers, configuration body, archive ------------

def omap_step(op, data):
    data = bytes(data)
    return bytes([op, len(data)]) + data


def omap_seeds():
    """Seeds of fuzz_omap_receive: the packet kinds and transfer sequences of the board tests."""
    import gzip
    import hashlib
    import io
    import tarfile
    step = omap_step
    sha = lambda b: hashlib.sha256(b).digest()
    file = bytes((i * 7 + 3) & 0xFF for i in range(130))
    dl = step(4, b"mix.bin")
    for n, chunk in ((3, file[:52]), (2, file[52:104]), (1, file[104:])):
        dl += step(0, b"A" + bytes([0, n]) + chunk)
    write("omap_receive", "download_good", dl + step(0, b"A\0\0" + sha(file)))
    write("omap_receive", "download_bad_digest", dl + step(0, b"A\0\0" + bytes(32)))
    write("omap_receive", "download_short_digest",
          step(0, b"A\0\1abc") + step(0, b"A\0\0" + sha(b"abc")[:31]))
    up = bytes(range(120))
    write("omap_receive", "upload_120", step(5, up) + step(0, b"B\0\3") + step(0, b"B\0\2") +
          step(0, b"B\0\1") + step(0, b"B\0\0") + step(0, b"E\0\0\0\0"))
    write("omap_receive", "upload_stalled", step(5, up) + step(0x86, b"\x01\x02") +
          step(0, b"B\0\3") + step(0, b"C\0\1") + step(0, b"C\0\0") + step(0, b"D\0\0\0\1"))
    write("omap_receive", "upload_write_fails", step(5, up) + step(0x40, b"B\0\3") + step(5, b"x"))
    write("omap_receive", "upload_wrong_number", step(5, up) + step(0, b"B\0\2"))
    for k in range(6):
        write("omap_receive", "result_short_%d" % k,
              step(0, b"E\0\0\0\0"[:k]) + step(0, b"D\0\0\0\1"[:k]))
    write("omap_receive", "levels", step(0, b"1\x22\0\0" + bytes(range(22))) +
          step(0, b"1\x24\0\0" + bytes(range(26))) + step(0, b"1\x24\0\0" + bytes(25)))
    write("omap_receive", "texts", step(0, b"\x01V1") + step(0, b"\x02ip") +
          step(0, b"2\0\0\0dsp") + step(1, b"\x92ARM"))
    write("omap_receive", "mixing_ack",
          step(0, bytes([32, 27, ord("D"), 0])) + step(0, bytes([48, 32, ord("P"), 0])))
    for k in range(6):
        write("omap_receive", "board_len_%d" % k, step(1, bytes([0x83, 0xC4, 0xEC, 6, 0])[:k]) +
              step(1, bytes([0x80, 5])[:k]) + step(2, bytes([7])[:k]))
    header = bytes([0x80, 0, 0, 0, 18, 4, 0, 0]) + bytes([0xC4, 0xEC, 6] * 5) + bytes([0, 0, 0, 10]) + bytes(10)
    write("omap_receive", "config_header", step(3, header))
    write("omap_receive", "config_version1", step(3, bytes([0x81]) + header[1:]))
    write("omap_receive", "config_bare", step(3, bytes(40)))
    write("omap_receive", "config_long_lengths", step(3, bytes([0x80, 0xFF, 0xFF, 0xFF, 0xF0, 0, 0, 0, 0])))
    tar = io.BytesIO()
    with tarfile.open(fileobj=tar, mode="w", format=tarfile.USTAR_FORMAT) as t:
        info = tarfile.TarInfo("mixer_conf.txt")
        text = b"gain=1\n"
        info.size = len(text)
        info.mtime = 0
        t.addfile(info, io.BytesIO(text))
    write("omap_receive", "archive", step(7, gzip.compress(tar.getvalue(), mtime=0)))


# --- M5Pro frames inside code-3 messages ------------------------------------------------------

def m5pro(direction, module, command, data):
    body = bytes([direction, module, command]) + bytes(data)
    check = (0xFC + sum(body)) & 0xFF
    return b"\xFC\xC4" + bytes([len(data) + 4]) + body + bytes([check ^ 0xC4])


# Sizes of the module blocks the service takes: more than 97 bytes, more than 161, exactly 74,
# exactly 122, more than 41, 27, 211, 131, 131 and 231.
M5PRO_BLOCKS = [98, 162, 74, 122, 42, 28, 212, 132, 132, 232]


def m5pro_seeds():
    for module, size in enumerate(M5PRO_BLOCKS):
        write("m5pro_notify", "block_%d" % module, m5pro(0xA0, module, 16, bytes(range(size))))
    write("m5pro_notify", "music_deq_73", m5pro(0xA0, 2, 16, bytes(73)))
    write("m5pro_notify", "mic_deq_123", m5pro(0xA0, 3, 16, bytes(123)))
    for command in (3, 7, 8, 9, 10, 12, 14, 0x20, 0x21, 0x22, 6):
        write("m5pro_notify", "value_%02x" % command, m5pro(0xA0, 10, command, b"\x2C\x01"))
    write("m5pro_notify", "mode_name_unterminated", m5pro(0xA0, 10, 0, b"Mode 1 with no zero!"))
    write("m5pro_notify", "device_id", m5pro(0xA0, 10, 0x40, b"M5P00042"))
    bad = bytearray(m5pro(0xA0, 10, 7, b"\x2C\x01"))
    bad[-1] ^= 1
    write("m5pro_notify", "wrong_check", bytes(bad))
    write("m5pro_notify", "set_direction", m5pro(0xA7, 10, 0x30, b"\x11\x00"))
    write("m5pro_notify", "length_byte_too_large", b"\xFC\xC4\xFF\xA0\x0A\x07\x2C\x01")
    # Sizes just outside the rules, and texts too long to be a name or an ID.
    write("m5pro_notify", "music_97", m5pro(0xA0, 0, 16, bytes(97)))
    write("m5pro_notify", "aux2_131", m5pro(0xA0, 8, 16, bytes(131)))
    write("m5pro_notify", "aux2_251", m5pro(0xA0, 8, 16, bytes(range(251))))
    write("m5pro_notify", "sur_231", m5pro(0xA0, 9, 16, bytes(231)))
    write("m5pro_notify", "mode_name_21", m5pro(0xA0, 10, 0, b"A" * 21))
    write("m5pro_notify", "device_id_9", m5pro(0xA0, 10, 0x40, b"M5P000042"))
    write("m5pro_notify", "module_11", m5pro(0xA0, 11, 16, bytes(40)))
    write("m5pro_notify", "value_3_bytes", m5pro(0xA0, 10, 7, b"\x2C\x01\x00"))


# --- call service and the small modules -----------------------------------------------------

def call(payload, text=0):
    return struct.pack("<HHI", 0, 0, text) + payload


def call_seeds():
    seeds = {
        "register": call(b"\x00\x00"),
        "power_off": call(struct.pack("<HB", 102, 1)),
        "light": call(struct.pack("<HIBB", 103, 0x112233, 2, 9)),
        "panel_light": call(struct.pack("<HBB", 104, 3, 1)),
        "volume": call(struct.pack("<HIB", 550, 3, 50)),
        "volume_channel_256": call(struct.pack("<HIB", 550, 256, 50)),
        "mic_channel": call(struct.pack("<HB", 2000, 1)),
        "mic_strength": call(struct.pack("<HB", 2001, 1)),
        "pair": call(struct.pack("<HBBB", 2002, 1, 1, 0)),
        "text_skipped": call(b"ab" + struct.pack("<HB", 102, 1), text=2),
        "text_past_end": call(struct.pack("<HB", 102, 1), text=4),
        "no_payload": call(struct.pack("<HB", 102, 1), text=0xFFFFFFFF),
        "nine_bytes": call(b"\x66"),
        "seven_bytes": bytes(7),
        "volume_short": call(struct.pack("<HI", 550, 3)),
        "unknown_code": call(struct.pack("<HBBB", 999, 1, 2, 3)),
    }
    for name, data in seeds.items():
        write("call_datagram", name, data)
    small = {
        "dsp_volume": bytes([96, 3, 81]),
        "dsp_mixing": bytes([97, 29, 92]),
        "dsp_monitor": bytes([98, 20]),
        "dsp_levels": bytes([99, 1, 2, 3, 4, 5]),
        "dsp_mic_source": bytes([100, 2]),
        "dsp_mic_volume": bytes([56, 1, 18]),
        "dsp_sing_printed": bytes([58]) + bytes(range(20)),
        "knob": bytes([102, 3, 75]),
        "knob_101": bytes([102, 3, 101]),
        "panel_key": bytes([103, 5, 1]),
        "status": bytes([2, 0]),
        "mic_channel": bytes([129, 2, 1, 7, 9, 0x11]),
        "mic_strength": bytes([129, 2, 2, 40, 50]),
        "mic_short": bytes([129, 2]),
        "remote_key": bytes([128, 1, 2, 3, 4]),
        "remote_short": bytes([128, 1, 2, 3]),
    }
    for name, data in small.items():
        write("small_receive", name, data)


# --- USB gadget -------------------------------------------------------------------------------

def transfers(*chunks):
    return b"".join(bytes([len(c)]) + c for c in chunks)


def usb_seeds():
    state = bytes.fromhex("0855AA80039900001A")
    open_ = bytes.fromhex("0855AA80039901001B")
    close = bytes.fromhex("0855AA800399020018")
    get_echo = bytes.fromhex("0955AA0401890200 60EE".replace(" ", ""))
    seeds = {
        "state": transfers(state),
        "open_relay_close": transfers(open_, get_echo, state, close),
        "two_in_one": transfers(state + state),
        "split": transfers(state[:4], state[4:]),
        "short_frames": transfers(bytes.fromhex("0455AA8003") + bytes.fromhex("00") + state),
        "service_without_sub_command": transfers(bytes.fromhex("0555AA800399"), state),
        "unknown_sub_command": transfers(bytes.fromhex("0855AA800399030019")),
        "longest_frame": transfers(bytes([0xFF]) + bytes(254), bytes(1), state),
    }
    for name, data in seeds.items():
        write("usb_stream", name, data)

    def event(kind, setup=bytes(8)):
        return setup + bytes([kind, 0, 0, 0])
    control = {
        "every_event": transfers(*[event(k) for k in (0, 1, 2, 3, 5, 6, 7, 0xFF)]),
        "setup_in": transfers(event(4, bytes.fromhex("8006000100001200"))),
        "setup_out_data": transfers(event(4, bytes.fromhex("4101000000000500")), b"hello"),
        "setup_out_short": transfers(event(4, bytes.fromhex("4101000000000800")), b"abc"),
        "setup_out_missing": transfers(event(4, bytes.fromhex("410100000000FFFF"))),
        "not_an_event": transfers(b"\x00\x00\x00", event(2)),
    }
    for name, data in control.items():
        write("usb_control", name, data)


def mdns_seeds():
    service = b"\x0f_virtual-device\x04_tcp\x05local\x00"
    ptr_in = b"\x00\x0c\x00\x01"

    def header(flags, questions):
        return struct.pack(">HHHHHH", 0, flags, questions, 0, 0, 0)
    seeds = {
        "question": header(0, 1) + service + ptr_in,
        "two_questions": header(0, 2) + service + ptr_in + service + ptr_in,
        "compressed": header(0, 2) + service + ptr_in + b"\xc0\x0c" + ptr_in,
        "label_then_pointer": header(0, 2) + service + ptr_in + b"\x01x\xc0\x0c" + ptr_in,
        "response": header(0x8400, 1) + service + ptr_in,
        "count_too_large": header(0, 9) + service + ptr_in,
        "pointer_loop": header(0, 2) + service + ptr_in + b"\xc0\x2e\xc0\x2c" + ptr_in,
        "forward_pointer": header(0, 1) + b"\xc0\x20" + bytes(40),
        "long_name": header(0, 1) + (b"\x3f" + b"a" * 63) * 4 + b"\x00" + ptr_in,
        "cut": header(0, 1) + service[:9],
    }
    for name, data in seeds.items():
        write("mdns_question", name, data)


if __name__ == "__main__":
    mdns_seeds()
    usb_seeds()
    codec_seeds()
    config_seeds()
    notify_seeds()
    omap_seeds()
    command_seeds()
    link_seeds()
    m5pro_seeds()
    call_seeds()
    regression_seeds()
    dictionary()
    link_dictionary()
