#!/usr/bin/python3
"""Writes a capture of sensor packets of every kind with scapy (one of them
fragmented), computes every field of the records the decoders must give for
it here, independently of the C++ code, and compares them with what
parse_dump prints: once without parser settings, and once for each of two
settings texts, which between them select every intensity mode, both returns,
the ghost test, a receiver-to-transmitter map and the default entry of
handle 0.

Usage: parse_dump_check.py PARSE_DUMP
Exit status 0 on agreement, 1 on a difference, 77 when scapy is missing.
"""

import math
import os
import struct
import subprocess
import sys
import tempfile

try:
    from scapy.all import IP, UDP, Ether, PcapWriter, fragment
except ImportError:
    print("scapy is not installed for /usr/bin/python3 (Debian package python3-scapy)")
    sys.exit(77)

TOOL = sys.argv[1]
BASE_US = 1_700_000_000_000_000
SENDER = "10.1.2.3"
HANDLE = (0xFF << 32) | 0x0A010203  # a replayed packet of file source handle 0

# Indices 128 to 255 of the standard layout's reflectivity table.
REFLECTIVITY_HIGH = [
    131, 135, 138, 142, 147, 151, 155, 160, 164, 169, 174, 179, 184, 190, 195, 201,
    207, 213, 219, 225, 232, 239, 246, 253, 260, 268, 276, 284, 292, 300, 309, 318,
    327, 337, 348, 357, 367, 378, 389, 400, 412, 424, 436, 449, 462, 475, 489, 504,
    518, 533, 549, 565, 581, 598, 616, 633, 652, 671, 690, 711, 731, 752, 774, 797,
    820, 844, 869, 894, 920, 947, 974, 1003, 1032, 1062, 1093, 1124, 1157, 1191, 1226, 1261,
    1298, 1336, 1375, 1415, 1456, 1498, 1542, 1587, 1633, 1680, 1729, 1780, 1831, 1885, 1940, 1996,
    2054, 2114, 2176, 2239, 2304, 2371, 2440, 2511, 2584, 2660, 2737, 2817, 2899, 2983, 3070, 3159,
    3251, 3346, 3443, 3543, 3647, 3753, 3862, 3974, 4090, 4209, 4332, 4458, 4588, 4721, 4859, 5000,
]
CHANNEL_COUNTS = {22: 64, 24: 64, 25: 48, 28: 64, 30: 48, 31: 64, 32: 32, 33: 192, 34: 520, 36: 520, 37: 520}

# The settings of the second run: a map with entries of 40 and more (which
# select transmitter value 0), shorter than the highest channel plus 520.
RX_TO_TX = [(7 * i + 3) % 45 for i in range(1800)]
GHOST_THRESHOLD = 300


class Run:
    """One run of the tool: its settings text and what the decoders take from it."""

    def __init__(self, name, intensity, return_mode, ghost, rx_to_tx, handle=HANDLE):
        self.name = name
        self.intensity = intensity      # "tof", "ambient" or "ambient_x3"
        self.return_mode = return_mode  # "first" or "second"
        self.ghost = ghost              # the ghost test's threshold, or None
        self.map = rx_to_tx             # the receiver-to-transmitter map, or None
        self.settings = None
        if name != "without settings":
            self.settings = "[zenth]\nhandle = %d\nintensity_mode = \"%s\"\nreturn_mode = \"%s\"\n" % (
                handle, intensity, return_mode)
            if ghost is not None:
                self.settings += "ghost_threshold = %d\n" % ghost
            if rx_to_tx is not None:
                self.settings += "rx_to_tx_map = [%s]\n" % ", ".join(str(v) for v in rx_to_tx)
        self.sequences = {}  # the STDV parser's table: handle -> [timestamp, sequence id]
        self.hrad = None
        self.lines = []


RUNS = [
    Run("without settings", "ambient", "first", None, None),
    Run("ambient_x3, second return, ghost test and map", "ambient_x3", "second", GHOST_THRESHOLD, RX_TO_TX),
    # Settings for handle 0 serve every sensor without its own.
    Run("tof, first return and ghost test for handle 0", "tof", "first", GHOST_THRESHOLD, None, handle=0),
]


def trunc_div(a, b):
    q = abs(a) // b
    return q if a >= 0 else -q


def fnv(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return "fnv:%016x" % h


def real(raw4):
    return "%.9g" % struct.unpack("<f", raw4)[0]


def line(kind, fields):
    return " ".join([kind] + ["%s=%s" % kv for kv in fields])


def hexid(v):
    return "%016x" % v


def raw_line(p):
    return "  %d,%d,%d,%d,%d,%d,%d,%d" % p


def raw_batch(kind, timestamp, receive, seq, has_seq, points):
    return [line(kind, [("handle", hexid(HANDLE)), ("timestamp", timestamp), ("receive_time", receive),
                        ("sequence_id", seq), ("has_sequence_id", has_seq), ("points", len(points))])] + \
        [raw_line(p) for p in points]


class Capture:
    """The frames of the capture, and the lines each run must print."""

    def __init__(self):
        self.frames = []

    def send(self, t_us, payload):
        frame = Ether() / IP(src=SENDER, dst="10.1.2.4", flags="DF") / UDP(sport=5000, dport=2368) / payload
        self.frames.append((t_us, frame))

    @staticmethod
    def expect(lines):
        """`lines` for every run, or a function giving a run's lines."""
        for run in RUNS:
            run.lines.extend(lines(run) if callable(lines) else lines)


cap = Capture()
t = BASE_US

# ---- Standard STDV packets, one of them with an empty point list.


def stdv_packet(seq, points, timestamp, header_size=24):
    head = b"STDV" + bytes([1, header_size, 0, 0]) + struct.pack("<QBBHI", timestamp, 1, 10, len(points), seq)
    head += bytes(max(header_size, 24) - 24)
    return head + b"".join(struct.pack("<hHhBBBB", *p) for p in points)


def stdv_expect(run, seq, points, timestamp, receive):
    if HANDLE in run.sequences:
        run.sequences[HANDLE][1] = seq
    else:
        run.sequences[HANDLE] = [0, seq]
    out = [line("stdv", [("handle", hexid(HANDLE)), ("timestamp", timestamp), ("receive_time", receive),
                         ("sequence_id", seq), ("points", len(points))])]
    for x, y, z, refl, time, channel, flags in points:
        r = refl if refl < 128 else REFLECTIVITY_HIGH[refl - 128]
        out.append("  %d,%d,%d,%d,%d,%d,%d" % (trunc_div(x * 16384, 50), y * 16384 // 50, trunc_div(z * 16384, 50),
                                                 r, time, flags, channel))
    return out


for n in range(3):
    pts = [((-1) ** (i + n) * (37 * i + n), (1000 * i + 7) % 65536, -(13 * i), (i * 5 + 100 * n) % 256, i % 256,
            i % 64, i % 256) for i in range(1 + 40 * n)]
    t += 1000
    cap.send(t, stdv_packet(n, pts, 500 + n, header_size=40 if n == 2 else 24))
    cap.expect(lambda run: stdv_expect(run, n, pts, 500 + n, t))
t += 1000
cap.send(t, stdv_packet(3, [], 600))
cap.expect(lambda run: stdv_expect(run, 3, [], 600, t))

# A datagram larger than one frame: IPv4 fragments, reassembled by the reader,
# with the capture time of the first fragment.
big = [(i - 100, i * 3, 100 - i, (i * 7) % 256, 1, i % 32, 0) for i in range(200)]
whole = Ether() / IP(src=SENDER, dst="10.1.2.4", id=77) / UDP(sport=5000, dport=2368) / stdv_packet(4, big, 700)
t += 1000
for k, part in enumerate(fragment(whole[IP], fragsize=600)):
    cap.frames.append((t + k, Ether() / part))
cap.expect(lambda run: stdv_expect(run, 4, big, 700, t))

# Too short for any STDV layout.
t += 1000
cap.send(t, b"STDV" + bytes(19))
cap.expect(["error stdv packet is not long enough for the expected header"])

# ---- STDV Zenth v7: 520 channel records; with ambient_x3 three raw points each.


def zenth_v7_packet(seq, timestamp, encoder_word, parity_word, records):
    head = b"STDV" + bytes([3, 0, 0, 0]) + struct.pack("<QB", timestamp, 7) + bytes(3) + struct.pack("<I", seq)
    head += bytes(40) + struct.pack("<II", encoder_word, parity_word)
    return head + b"".join(struct.pack("<HHBBB", *r) for r in records)


def zenth_v7_expect(run, seq, timestamp, receive, encoder_word, parity_word, records):
    entry = run.sequences.get(HANDLE)
    delta = 0 if entry is None else (min(timestamp - entry[0], 65535) & 0xFFFF)
    run.sequences[HANDLE] = [timestamp, seq]
    parity = parity_word >> 31 & 1
    base = (0 if run.intensity == "tof" else 0x8000) | (0x4 if parity else 0) | \
        (0x8 if parity == (parity_word >> 30 & 1) else 0)
    points = []
    for i, (rng, word, a0, a1, a2) in enumerate(records):
        flags = base | (0x1 if word >> 10 & 1 else 0) | (0x2 if word >> 12 & 1 else 0) | (0x100 if word >> 11 & 1 else 0)
        values = {"tof": (word & 0x3FF,), "ambient": (a0,), "ambient_x3": (a0, a1, a2)}[run.intensity]
        for k, a in enumerate(values):
            points.append([encoder_word & 0xFFFFF, 0, rng, a, 0, flags, i + 520 * k, 0])
    points[0][4] = delta
    return raw_batch("stdv", timestamp, receive, seq, 1, [tuple(p) for p in points])


for n, (ts, parity_word) in enumerate([(800_000, 0xC0000000), (800_120, 0x40000000)]):
    records = [((31 * i + n) % 65536, (i * 0x3A5 + n) % 65536, i % 256, (i + 1) % 256, (i * 3 + n) % 256)
               for i in range(520)]
    encoder_word = 0xFFF12345 + n
    t += 1000
    cap.send(t, zenth_v7_packet(20 + n, ts, encoder_word, parity_word, records))
    cap.expect(lambda run: zenth_v7_expect(run, 20 + n, ts, t, encoder_word, parity_word, records))

# ---- STDV Zenth v4: two returns, transmitter values and the ghost test.


def zenth_v4_packet(seq, timestamp, form, transmitters, encoder_word, parity_word, records):
    head = b"STDV" + bytes([3, form, 0, 0]) + struct.pack("<QB", timestamp, 4) + bytes(3) + struct.pack("<I", seq)
    head += bytes(4) if form == 68 else b""
    body = bytes(transmitters) + struct.pack("<II", encoder_word, parity_word)
    return head + body + b"".join(struct.pack("<HHHB", *r) for r in records)


def zenth_v4_expect(run, seq, timestamp, receive, transmitters, encoder_word, parity_word, records):
    entry = run.sequences.get(HANDLE)
    delta = 0 if entry is None else (min(timestamp - entry[0], 65535) & 0xFFFF)
    run.sequences[HANDLE] = [timestamp, seq]
    second = run.return_mode == "second"
    parity = parity_word >> 31 & 1
    column = parity == (parity_word >> 30 & 1)
    wide = parity_word >> 29 & 1
    base = (0x4 if parity else 0) | (0x8 if column else 0) | (0x8000 if wide else 0)
    points = []
    total, references = 0, 0
    for i, (r1, r2, v, b) in enumerate(records):
        i1, i2, iw = v & 0x3FF, ((b & 0xF) << 6) | (v >> 10), ((b & 0xF) << 12) | (v >> 4)
        flags = base | (0x1 if b >> 4 & 1 else 0) | (0x2 if b >> 6 & 1 else 0) | (0x100 if b >> 5 & 1 else 0)
        c = i + (520 if column else 0)
        t = run.map[c] if run.map is not None and len(run.map) > c else 0
        rng = r2 if second else r1
        intensity = iw if wide else (i2 if second else i1)
        points.append([encoder_word & 0xFFFFF, 0, rng, intensity, 0, flags, i, transmitters[t if t < 40 else 0]])
        if flags & 0x102:
            total += rng
            references += 1
    if run.ghost is not None and references:
        m = total // references
        lo, hi = max(m - run.ghost, 0), min(m + run.ghost, 2 ** 32 - 1)
        for i, p in enumerate(points):
            if not p[5] & 0x102 and lo <= p[2] <= hi:
                r1, r2, v, b = records[i]
                if r2 == 0:
                    p[5] |= 0x20
                else:
                    p[2], p[3], p[5] = r2, ((b & 0xF) << 6) | (v >> 10), p[5] | 0x10
    points[0][4] = delta
    return raw_batch("stdv", timestamp, receive, seq, 1, [tuple(p) for p in points])


# Reference points (b bit 5 or 6) every seventh channel; second returns of 0 every fifth.
v4_transmitters = [(90 + 5 * k) % 256 for k in range(40)]
for n, (ts, form, parity_word) in enumerate([(801_000, 68, 0xC0000000), (802_500, 0, 0xA0000000)]):
    records = [(1000 + (i % 13) * 40 + n, 0 if i % 5 == 0 else 2000 + 3 * i, (i * 0x111 + n) % 65536,
                (0x40 if i % 7 == 0 else 0) | (0x20 if i % 14 == 0 else 0) | (0x10 if i % 3 == 0 else 0) | (i % 16))
               for i in range(520)]
    encoder_word = 0x00ABCDEF ^ n
    t += 1000
    cap.send(t, zenth_v4_packet(30 + n, ts, form, v4_transmitters, encoder_word, parity_word, records))
    cap.expect(lambda run: zenth_v4_expect(run, 30 + n, ts, t, v4_transmitters, encoder_word, parity_word, records))
t += 1000
cap.send(t, zenth_v4_packet(32, 803_000, 68, v4_transmitters, 0, 0, [(0, 0, 0, 0)] * 520)[:-1])
cap.expect(["error stdv payload is not long enough for the expected point count"])

# ---- HRAD and HLZ4: sets of packets that share a timestamp, closed by a
# packet of the next one.

HRAD_KIND_FLAGS = {1: 0x2, 2: 0x100, 3: 0x1, 5: 0x80, 7: 0x20, 8: 0x3, 9: 0x101}


def hrad_packet(seq, timestamp, parity_byte, encoder, first, points, trailer=None):
    head = b"HRAD" + struct.pack("<IQB", seq, timestamp, parity_byte) + encoder.to_bytes(3, "little")
    head += struct.pack("<HH", len(points), first)
    body = b"".join(struct.pack("<IHBB", r, i, 0xEE, k) for r, i, k in points)
    if trailer is not None:
        transmitters, selector = trailer
        body += bytes(4) + bytes(transmitters) + bytes([selector]) + bytes(3)
    return head + body


def lz4_literals(data):
    """An LZ4 block of one literal run (the format's last sequence)."""
    n = len(data)
    out = bytearray([min(n, 15) << 4])
    if n >= 15:
        rest = n - 15
        while rest >= 255:
            out.append(255)
            rest -= 255
        out.append(rest)
    return bytes(out) + data


class HradOracle:
    """One sensor's open set, as the HRAD decoder keeps it."""

    def __init__(self, size, rx_to_tx):
        self.size = size
        self.map = rx_to_tx
        self.open = None  # [timestamp, receive, opening seq, slots, filled]

    def push(self, seq, timestamp, receive, parity_byte, encoder, first, points, trailer):
        out = []
        if self.open is None:
            self.open = [timestamp, receive, seq, [None] * self.size, set()]
            delta = 0
        elif timestamp == self.open[0]:
            delta = 0
        else:
            ts, rcv, opening, slots, filled = self.open
            if len(filled) == len(slots) and all(s is not None for s in slots):
                out = raw_batch("hrad", ts, rcv, opening, 1, [tuple(s) for s in slots])
            else:
                out = ["error hrad missing packet"]
            delta = min(timestamp - ts, 65535)
            self.open = [timestamp, receive, seq, [None] * self.size, set()]
        slots, filled = self.open[3], self.open[4]
        if first + len(points) > len(slots):
            slots.extend([None] * (first + len(points) - len(slots)))
        parity = parity_byte & 1
        column = (trailer[1] == parity) if trailer is not None else parity == 1
        base = 0x8000 | (0x4 if parity else 0) | (0x8 if column else 0)
        for k, (rng, intensity, kind) in enumerate(points):
            c = first + k
            old = slots[c] or [0, 0, 0, 0, 0, 0, 0, 0]
            tx = old[7]
            if trailer is not None:
                m = (c + (520 if column else 0)) % 65536
                index = self.map[m] if self.map is not None and len(self.map) > m else 0
                tx = trailer[0][index if index < 40 else 0]
            slots[c] = [(encoder * 180) >> 12, 0, rng, intensity, old[4], base | HRAD_KIND_FLAGS.get(kind, 0),
                        c % 65536, tx]
            filled.add(c)
        if first < len(slots) and slots[first] is not None:
            slots[first][4] = delta
        return out


for run in RUNS:
    run.hrad = HradOracle(1560 if run.intensity == "ambient_x3" else 520, run.map)
hrad_seq = 100


def hrad_send(timestamp, parity_byte, encoder, first, points, trailer=None, packed=False):
    global t, hrad_seq
    t += 1000
    packet = hrad_packet(hrad_seq, timestamp, parity_byte, encoder, first, points, trailer)
    cap.send(t, b"HLZ4" + struct.pack("<H", len(packet)) + lz4_literals(packet) if packed else packet)
    args = (hrad_seq, timestamp, t, parity_byte, encoder, first, points, trailer)
    cap.expect(lambda run: run.hrad.push(*args))
    hrad_seq += 1


def hrad_points(first, count, salt):
    return [((1000 * salt + 17 * k) % 2 ** 32, (7 * k + salt) % 65536, (k + salt) % 12) for k in range(count)]


# Channels 0 to 519 without trailers: a complete set of 520, but too few for three ambient values.
for i in range(4):
    hrad_send(9000, i, 0x123456, 130 * i, hrad_points(130 * i, 130, i), packed=(i == 2))
# Channels 0 to 1559 with trailers: a set of 1560 in both runs (without
# settings the set grows to the channels its packets name).
transmitters = [(200 + 3 * k) % 256 for k in range(40)]
for i in range(12):
    hrad_send(9500, i % 2, 0xFFFFFF - i, 130 * i, hrad_points(130 * i, 130, 10 + i),
              trailer=(transmitters, (i // 2) % 2), packed=(i == 5))
hrad_send(9900, 1, 0, 0, hrad_points(0, 1, 99))

# ---- SRAX: 12-byte points, no sequence id.


def srax_packet(timestamp, points):
    head = b"SRAX" + bytes(4) + struct.pack("<Q", timestamp) + bytes(35) + bytes([12]) + struct.pack("<H", len(points))
    return head + b"".join(struct.pack("<hhIBBBB", *p) for p in points)


srax_points = [(-1 - 300 * k, 5 * k - 2, ((0xFFF - k) << 20) | (0x45678 + k), k, 0xC0 | k, 0xF0 + k, k * 3)
               for k in range(5)]
t += 1000
cap.send(t, srax_packet(4_000_000, srax_points))
cap.expect(raw_batch("srax", 4_000_000, t, 0, 0, [(x, z, w & 0xFFFFF, w >> 20, rt, fl, ch, tx & 0x3F)
                                                     for x, z, w, ch, tx, fl, rt in srax_points]))

# ---- INFZ: both header versions, a known and an unknown model, a long payload.


def infz_packet(version, model, body, payload, byte7=0x5A):
    length = 52 + len(body)
    head = b"INFZ" + struct.pack("<HBBHH", length | (version << 11) | (1 << 10), 0xAA, byte7, model, 0xBBBB)
    head += struct.pack("<IIQ", 0x11223344 + model, 0xDEADBEEF, 0x0102030405060708 + model)
    head += bytes(range(0x30, 0x40)) + struct.pack("<II", 0xCAFE0000 + model, 0xF00D0000 + model)
    return head + body + payload


def infz_expect(packet, receive):
    length = struct.unpack_from("<H", packet, 4)[0]
    L, version = length & 0x3FF, length >> 11
    model = struct.unpack_from("<H", packet, 8)[0]
    body = packet[52:L]
    B = len(body)
    payload = packet[L:]
    u32_16 = struct.unpack_from("<I", packet, 16)[0]
    body_bytes, mode_byte, byte33, temperature, body_float = bytes(16), 0, 0, 0, bytes(4)
    if version == 0:
        body_bytes, mode_byte = body[0:16], body[20]
    elif B == 32:
        body_bytes, mode_byte = body[4:20], body[24]
    else:
        if model in (22, 24):
            u32_16 = struct.unpack_from("<I", body, 0)[0]
        body_bytes, mode_byte, byte33 = body[12:28], body[32], body[33]
        if 40 <= B <= 43:
            body_float = body[36:40]
        elif B >= 44:
            temperature = struct.unpack_from("<H", body, 36)[0]
            body_float = body[40:44]
    channels = CHANNEL_COUNTS.get(model, 0)
    return [line("infz", [
        ("handle", hexid(HANDLE)), ("receive_time", receive), ("packet_size", len(packet)),
        ("serial_number", struct.unpack_from("<I", packet, 12)[0]), ("info_handle", hexid(HANDLE)),
        ("header_u64_20", struct.unpack_from("<Q", packet, 20)[0]), ("header_bytes_28", packet[28:44].hex()),
        ("header_u32_44", struct.unpack_from("<I", packet, 44)[0]), ("model", model), ("reserved_46", 0),
        ("header_u32_48", struct.unpack_from("<I", packet, 48)[0]), ("header_u32_16", u32_16),
        ("body_bytes", bytes(body_bytes).hex()), ("reserved_72", bytes(8).hex()), ("body_byte_33", byte33),
        ("channel_count_low", channels & 0xFF), ("channel_count", channels),
        ("mode_flags", {1: 1, 2: 6}.get(mode_byte, 0)), ("temperature", temperature), ("header_byte_7", packet[7]),
        ("reserved_91", 0), ("body_float", real(body_float)), ("reserved_96", bytes(32).hex()),
        ("payload", fnv((payload[:1472] + bytes(1472))[:1472])), ("body", (body[:64] + bytes(64))[:64].hex()),
        ("body_length", B), ("payload_length", len(payload))])]


infz_cases = [
    (0, 34, bytes(range(20)) + bytes([2]) + bytes(3), bytes((k * 13) % 256 for k in range(300))),
    (1, 24, bytes((k * 5 + 1) % 256 for k in range(32)[:24]) + bytes([1]) + bytes(7), b"\x01\x02"),
    # Body offsets 0 to 3, 4 to 27, 28 to 31, 32 to 35, 36 to 39, 40 to 43, and 8 more.
    (1, 24, struct.pack("<I", 0x77665544) + bytes(range(8, 32)) + b"\x0c" * 4 + bytes([2, 0x99, 0, 0])
     + struct.pack("<HH", 29815, 0) + struct.pack("<f", 2.5) + bytes(8), bytes(range(256)) * 8),
    (1, 31, struct.pack("<I", 0x77665544) + bytes(range(8, 32)) + b"\x0c" * 4 + bytes([1, 0x42, 0, 0])
     + struct.pack("<f", -0.125), b""),
    (1, 35, bytes(range(40, 76)), b"\xFF" * 10),
]
for version, model, body, payload in infz_cases:
    packet = infz_packet(version, model, body, payload)
    t += 1000
    cap.send(t, packet)
    cap.expect(infz_expect(packet, t))

# ---- ADCP waveforms and ADCS histograms.


def adcp_expect(packet, receive):
    w28 = struct.unpack_from("<I", packet, 28)[0]
    w32 = struct.unpack_from("<H", packet, 32)[0]
    w20 = struct.unpack_from("<I", packet, 20)[0]
    samples = (packet[36:36 + 1376] + bytes(1376))[:1376]
    return [line("adcp", [
        ("handle", hexid(HANDLE)), ("receive_time", receive), ("channel_id", w32 & 0x3F),
        ("aux_index", w32 >> 6 & 0x1F), ("peak_position", w28 >> 10), ("peak_value", w28 & 0x3FF),
        ("aux_value", w20 >> 16 & 0xFF), ("noise", int((w20 & 0xFFFF) * 128 / 48.0 / 48.0)),
        ("aux_float", real(packet[24:28])), ("header_u32_4", struct.unpack_from("<I", packet, 4)[0]),
        ("timestamp", struct.unpack_from("<Q", packet, 8)[0]), ("header_u16_16", struct.unpack_from("<H", packet, 16)[0]),
        ("samples", fnv(samples))])]


def adcs_expect(packet, receive):
    bins = struct.unpack_from("<642H", packet, 46)
    peak, value = 0, bins[0]
    for i in range(1, 642):
        if bins[i] >= value:
            peak = i
            value = bins[i]
    tail = bins[514:]
    mean = sum(tail) * 0.0078125
    s = sum((b - mean) ** 2 for b in tail)
    noise = min(int(math.floor(math.sqrt(s * 0.0078125) + 0.5)), 65535)
    aux = min(struct.unpack_from("<H", packet, 30)[0] + struct.unpack_from("<H", packet, 32)[0], 65535)
    return [line("adcs", [
        ("handle", hexid(HANDLE)), ("receive_time", receive), ("channel_id", struct.unpack_from("<H", packet, 22)[0]),
        ("aux_index", 0), ("peak_position", peak), ("peak_value", value), ("aux_value", aux), ("noise", noise),
        ("aux_float", real(packet[42:46])), ("header_u32_4", 0), ("timestamp", 0), ("header_u16_16", 0),
        ("samples", fnv((packet[46:46 + 1284] + bytes(1376))[:1376]))])]


adcp_packets = [
    b"ADCP" + struct.pack("<IQHH", 0xA1B2C3D4, 123456789012, 0x5150, 0xFFFF)
    + struct.pack("<I", (0x7F << 16) | 65535) + struct.pack("<f", 3.75) + struct.pack("<I", (123456 << 10) | 0x3FF)
    + struct.pack("<HH", (21 << 6) | 45, 0xFFFF) + bytes((k * 7) % 256 for k in range(1400)),
    b"ADCP" + bytes(14) + b"\x01\x02" + struct.pack("<I", 18) + bytes(12),
]
for packet in adcp_packets:
    t += 1000
    cap.send(t, packet)
    cap.expect(adcp_expect(packet, t))
bins = [(k * 37) % 1000 + (5000 if k == 300 else 0) for k in range(642)]
adcs_packets = [
    b"ADCS" + bytes(18) + struct.pack("<H", 517) + bytes(6) + struct.pack("<HH", 40000, 30000) + bytes(8)
    + struct.pack("<f", -7.5) + struct.pack("<642H", *bins) + b"extra",
    b"ADCS" + bytes(18) + struct.pack("<H", 3) + bytes(6) + struct.pack("<HH", 1, 2) + bytes(12)
    + struct.pack("<642H", *([9] * 642)),
]
for packet in adcs_packets:
    t += 1000
    cap.send(t, packet)
    cap.expect(adcs_expect(packet, t))
t += 1000
cap.send(t, b"ADCS" + bytes(42) + bytes(1283))
cap.expect(["error adcs payload is not long enough for the expected point count"])

# ---- Panic packets.

panic = b"CNAP" + struct.pack("<I", 0x01020304) + b"\xAA" * 4 + bytes(range(1, 9)) + struct.pack("<Q", 2 ** 64 - 2) \
    + b"\xBB" * 8
t += 1000
cap.send(t, panic)
cap.expect([line("panc", [("handle", hexid(HANDLE)), ("receive_time", t), ("sensor_handle", hexid(HANDLE)),
                          ("header_u32_4", 0x01020304), ("header_bytes_12", bytes(range(1, 9)).hex()),
                          ("reserved_20", 0), ("header_u64_20", 2 ** 64 - 2)])])
t += 1000
cap.send(t, panic[:35])
cap.expect(["error panc payload is not long enough for the expected point count"])


def compare(name, got, expected, status, stderr):
    if status == 0 and got == expected:
        print("%s: %d lines agree" % (name, len(got)))
        return True
    print("%s: exit status %d %s" % (name, status, stderr))
    shown = 0
    for k in range(max(len(got), len(expected))):
        g = got[k] if k < len(got) else "<none>"
        e = expected[k] if k < len(expected) else "<none>"
        if g != e:
            print("line %d\n  expected %s\n  got      %s" % (k + 1, e[:300], g[:300]))
            shown += 1
            if shown == 20:
                break
    return False


with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "sensors.pcap")
    writer = PcapWriter(path, linktype=1, sync=True)
    for t_us, frame in cap.frames:
        frame.time = t_us / 1_000_000
        writer.write(frame)
    writer.close()
    agree = True
    for k, run in enumerate(RUNS):
        command = [TOOL, path]
        if run.settings is not None:
            settings = os.path.join(tmp, "settings-%d.toml" % k)
            with open(settings, "w") as f:
                f.write(run.settings)
            command[1:1] = ["--settings", settings]
        done = subprocess.run(command, capture_output=True, text=True)
        agree = compare(run.name, done.stdout.splitlines(), run.lines, done.returncode, done.stderr) and agree
    # A settings text the parsers refuse (no handle) stops the tool before it reads the capture.
    refused = os.path.join(tmp, "refused.toml")
    with open(refused, "w") as f:
        f.write("[zenth]\nintensity_mode = \"tof\"\n")
    done = subprocess.run([TOOL, "--settings", refused, path], capture_output=True, text=True)
    if done.returncode != 1 or done.stdout or "refused.toml" not in done.stderr:
        print("refused settings: exit status %d, %d lines, %s" % (done.returncode, len(done.stdout.splitlines()),
                                                                 done.stderr))
        agree = False
sys.exit(0 if agree else 1)
