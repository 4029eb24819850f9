#!/usr/bin/python3
"""Writes a capture of sensor packets with scapy (one of them fragmented),
computes the records the decoders must give for it here, independently of
the C++ code, and compares them with what parse_dump prints.

Usage: parse_dump_check.py PARSE_DUMP
Exit status 0 on agreement, 1 on a difference, 77 when scapy is missing.
"""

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
BASE = 1_700_000_000
SENDER = "10.1.2.3"
HANDLE = (0xFF << 32) | 0x0A010203  # a replayed packet of file source handle 0


def trunc_div(a, b):
    q = abs(a) // b
    return q if a >= 0 else -q


def stdv_packet(seq, points, timestamp):
    head = b"STDV" + bytes([1, 24, 0, 0]) + struct.pack("<QBBHI", timestamp, 1, 10, len(points), seq)
    body = b"".join(struct.pack("<hHhBBBB", *p) for p in points)
    return head + body


def stdv_point(p):
    x, y, z, refl, time, channel, flags = p
    assert refl < 128
    return "%d,%d,%d,%d,%d,%d,%d" % (trunc_div(x * 16384, 50), y * 16384 // 50, trunc_div(z * 16384, 50), refl, time,
                                     flags, channel)


def hrad_packet(seq, timestamp, encoder, first, points):
    head = b"HRAD" + struct.pack("<IQB", seq, timestamp, 0) + encoder.to_bytes(3, "little")
    head += struct.pack("<HH", len(points), first)
    return head + b"".join(struct.pack("<IHBB", r, i, 0, k) for r, i, k in points)


def hrad_point(encoder, channel, point, delta):
    rng, intensity, _ = point
    return "%d,0,%d,%d,%d,%d,%d,0" % ((encoder * 180) >> 12, rng, intensity, delta, 0x8000, channel)


frames = []
expected = []


def send(t, payload):
    frames.append((t, Ether() / IP(src=SENDER, dst="10.1.2.4", flags="DF") / UDP(sport=5000, dport=2368) / payload))


# Standard STDV packets, one of them with an empty point list.
for n in range(3):
    pts = [((-1) ** (i + n) * (37 * i + n), (1000 * i + 7) % 65536, -(13 * i), (i * 5) % 128, i % 256, i % 64, i % 256)
           for i in range(1 + 40 * n)]
    send(BASE + n, stdv_packet(n, pts, 500 + n))
    expected.append("stdv %016x %d %s %s" % (HANDLE, len(pts), stdv_point(pts[0]), stdv_point(pts[-1])))
send(BASE + 3, stdv_packet(3, [], 600))
expected.append("stdv %016x 0 - -" % HANDLE)

# A datagram larger than one frame: IPv4 fragments, reassembled by the reader.
big = [(i - 100, i * 3, 100 - i, i % 128, 1, i % 32, 0) for i in range(200)]
whole = Ether() / IP(src=SENDER, dst="10.1.2.4", id=77) / UDP(sport=5000, dport=2368) / stdv_packet(4, big, 700)
for k, part in enumerate(fragment(whole[IP], fragsize=600)):
    frames.append((BASE + 4 + k / 1000, Ether() / part))
expected.append("stdv %016x %d %s %s" % (HANDLE, len(big), stdv_point(big[0]), stdv_point(big[-1])))

# Too short for any STDV layout.
send(BASE + 5, b"STDV" + bytes(19))
expected.append("error stdv packet is not long enough for the expected header")

# An HRAD set of four packets of 130 channels, closed by a packet of the next set.
encoder = 0x123456
set_points = {}
for i in range(4):
    pts = [(1000 * i + k, (7 * k) % 65536, 0) for k in range(130)]
    send(BASE + 6 + i / 100, hrad_packet(10 + i, 9000, encoder, 130 * i, pts))
    for k, p in enumerate(pts):
        set_points[130 * i + k] = p
send(BASE + 7, hrad_packet(14, 9500, encoder, 0, [(1, 1, 0)]))
expected.append("hrad %016x 520 %s %s" % (HANDLE, hrad_point(encoder, 0, set_points[0], 0),
                                          hrad_point(encoder, 519, set_points[519], 0)))

with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "sensors.pcap")
    writer = PcapWriter(path, linktype=1, sync=True)
    for t, frame in frames:
        frame.time = t
        writer.write(frame)
    writer.close()
    run = subprocess.run([TOOL, path], capture_output=True, text=True)
    got = run.stdout.splitlines()

if run.returncode != 0 or got != expected:
    print("exit status", run.returncode, run.stderr)
    for line in sorted(set(expected) | set(got), key=lambda s: (s not in got, s)):
        mark = " " if line in got and line in expected else ("+" if line in got else "-")
        print(mark, line)
    sys.exit(1)
print("%d records agree" % len(got))
