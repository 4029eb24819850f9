#!/usr/bin/python3
"""Writes generated pcap fixtures into a directory, with expected.txt: the
packets the pcap reader must give for each of them.

Usage: make_fixtures.py OUT_DIR

Frames are built with scapy; derived captures (time shift, merge, snap length,
nanosecond magic) with editcap and mergecap when they are installed.

expected.txt, one line each:
  packet FILE TIMESTAMP_US SOURCE PAYLOAD   SOURCE is the sender's IPv4 address
                                            as 8 hex digits, or "-" when the
                                            packet has none; PAYLOAD is hex,
                                            "=" when empty
  refuse FILE                               the reader refuses the format
"""

import os
import random
import shutil
import subprocess
import sys

from scapy.all import (ARP, ICMP, IP, IPv6, TCP, UDP, Dot1AD, Dot1Q, Ether, IPOption_NOP, IPOption_RR, PcapWriter,
                       Raw, fragment, raw)

OUT = sys.argv[1]
BASE_SEC = 1_700_000_000
rng = random.Random(1234)
expected = []


def payload(n, seed):
    return bytes((seed + i * 7 + (i >> 8)) & 0xFF for i in range(n))


def ip_hex(address):
    return "%08x" % int.from_bytes(bytes(int(x) for x in address.split(".")), "big")


class Capture:
    """Frames with their capture times, each with the packet it completes (or None)."""

    def __init__(self):
        self.frames = []  # (time_us, bytes, packet or None); a packet is (time_us, source or None, payload)
        self.pending = {}  # datagram key -> [fragment count, seen indices, first time]

    def emit(self, t, frame, packet):
        self.frames.append((t, bytes(frame), packet))

    def udp(self, t, pkt):
        """An unfragmented UDP frame."""
        self.emit(t, raw(pkt), (t, pkt[IP].src, bytes(pkt[UDP].payload)))

    def whole(self, t, frame):
        """A frame that passes on whole, without a source address."""
        self.emit(t, frame, (t, None, bytes(frame)))

    def fragment(self, t, key, index, count, frame, src, data):
        """Fragment `index` of `count` of datagram `key`; it completes when every index was seen."""
        entry = self.pending.setdefault(key, [count, set(), t])
        entry[1].add(index)
        packet = None
        if len(entry[1]) == count:
            packet = (entry[2], src, data)
            del self.pending[key]
        self.emit(t, frame, packet)

    def packets(self):
        return [p for _, _, p in self.frames if p is not None]

    def write(self, name, snaplen=65535):
        path = os.path.join(OUT, name)
        writer = open_writer(path, snaplen=snaplen)
        for t, frame, _ in self.frames:
            writer.write_packet(frame, sec=t // 1_000_000, usec=t % 1_000_000)
        writer.close()
        for packet in self.packets():
            expected.append(line(name, packet))
        return path


def open_writer(path, endianness="", snaplen=65535):
    writer = PcapWriter(path, linktype=1, endianness=endianness, sync=True, snaplen=snaplen)
    writer.write_header(None)
    return writer


def line(name, packet):
    t, src, data = packet
    return "packet %s %d %s %s" % (name, t, ip_hex(src) if src else "-", data.hex() or "=")


def fragmented(src, dst, ident, data, size=1480, dot1q=None):
    """The frames of one fragmented UDP datagram, in order."""
    pkt = IP(src=src, dst=dst, id=ident) / UDP(sport=2368, dport=8808) / Raw(data)
    frames = []
    for part in fragment(pkt, fragsize=size):
        eth = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
        frames.append(raw(eth / dot1q / part) if dot1q is not None else raw(eth / part))
    return frames


def udp_frame(src, dst, data, **ip_fields):
    return Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / IP(src=src, dst=dst, **ip_fields) / UDP(
        sport=2368, dport=8808) / Raw(data)


def fragments_in_order():
    c = Capture()
    t = BASE_SEC * 1_000_000
    for n, (src, size) in enumerate([("10.1.1.1", 3000), ("10.1.1.1", 4000), ("192.168.7.20", 1473), ("10.1.1.1", 8)]):
        c.udp(t, udp_frame(src, "10.1.1.9", payload(100 + n, n)))
        t += 10
        frames = fragmented(src, "10.1.1.9", 100 + n, payload(size, n), size=1480 if size > 8 else 8)
        for i, f in enumerate(frames):
            c.fragment(t, (src, 100 + n), i, len(frames), f, src, payload(size, n))
            t += 7
    return c


def fragments_reversed():
    c = Capture()
    t = BASE_SEC * 1_000_000 + 500_000
    for n, size in enumerate([3712, 9000, 1600]):
        frames = fragmented("172.16.0.5", "172.16.0.1", 7 + n, payload(size, 40 + n))
        for i in reversed(range(len(frames))):
            c.fragment(t, n, i, len(frames), frames[i], "172.16.0.5", payload(size, 40 + n))
            t += 3
    return c


def fragments_interleaved():
    c = Capture()
    t = BASE_SEC * 1_000_000 + 900_000
    datagrams = [("10.0.0.1", 5, 3712), ("10.0.0.2", 5, 3000), ("10.0.0.1", 6, 5000), ("200.1.2.3", 5, 2000)]
    lists = []
    for k, (src, ident, size) in enumerate(datagrams):
        data = payload(size, 60 + k)
        lists.append([(k, i, f, src, data) for i, f in enumerate(fragmented(src, "10.0.0.100", ident, data))])
    counts = [len(x) for x in lists]
    while any(lists):
        for lst in lists:
            if lst:
                k, i, f, src, data = lst.pop(0)
                c.fragment(t, k, i, counts[k], f, src, data)
                t += 1
    return c


def fragments_duplicated():
    c = Capture()
    t = BASE_SEC * 1_000_000 + 1_300_000
    for n, size in enumerate([3712, 6000]):
        data = payload(size, 90 + n)
        frames = fragmented("192.168.1.10", "192.168.1.2", 300 + n, data)
        order = list(range(len(frames)))
        order = [order[0], order[0]] + order[1:-1] + [order[1]] + order[-1:]
        rng.shuffle(order[2:-1])
        for i in order:
            c.fragment(t, n, i, len(frames), frames[i], "192.168.1.10", data)
            t += 2
    return c


def vlan_frames():
    c = Capture()
    t = BASE_SEC * 1_000_000 + 2_000_000
    eth = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
    inner = IP(src="192.168.3.4", dst="192.168.3.1") / UDP(sport=1, dport=2) / Raw(payload(1200, 5))
    c.udp(t, eth / Dot1Q(vlan=100) / inner)
    c.udp(t + 1, Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02", type=0x88A8) / Dot1AD(vlan=20) /
          Dot1Q(vlan=30) / inner)
    small = eth / Dot1Q(vlan=7) / IP(src="192.168.3.5", dst="192.168.3.1") / UDP(sport=1, dport=2) / Raw(b"ab")
    frame = raw(small) + bytes(64 - len(raw(small)))  # padded to the Ethernet minimum
    c.emit(t + 2, frame, (t + 2, "192.168.3.5", b"ab"))
    data = payload(4000, 9)
    frames = fragmented("192.168.3.6", "192.168.3.1", 77, data, dot1q=Dot1Q(vlan=100))
    for i, f in enumerate(frames):
        c.fragment(t + 3 + i, "vlan", i, len(frames), f, "192.168.3.6", data)
    return c


def mixed_frames():
    c = Capture()
    t = BASE_SEC * 1_000_000 + 3_000_000
    eth = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
    c.whole(t, raw(eth / ARP(psrc="10.9.9.1", pdst="10.9.9.2")))
    c.whole(t + 1, raw(eth / IPv6(src="fe80::1", dst="fe80::2") / UDP(sport=1, dport=2) / Raw(b"v6 payload")))
    tcp = eth / IP(src="10.9.9.1", dst="10.9.9.2") / TCP(sport=1, dport=2, flags="PA") / Raw(b"tcp data")
    c.emit(t + 2, raw(tcp), (t + 2, "10.9.9.1", raw(tcp[IP])[20:]))
    icmp = eth / IP(src="10.9.9.3", dst="10.9.9.2") / ICMP() / Raw(b"ping")
    c.emit(t + 3, raw(icmp), (t + 3, "10.9.9.3", raw(icmp[IP])[20:]))
    c.udp(t + 4, udp_frame("10.9.9.4", "10.9.9.2", payload(33, 3), options=[IPOption_NOP(), IPOption_RR()]))
    empty = udp_frame("10.9.9.5", "10.9.9.2", b"")
    c.emit(t + 5, raw(empty), (t + 5, "10.9.9.5", b""))
    c.whole(t + 6, payload(10, 1))  # a runt frame
    c.udp(t + 7, udp_frame("250.1.2.3", "10.9.9.2", payload(1400, 8)))
    return c


def large_frames():
    """Frames as long as loopback and tcpdump's snap length allow."""
    c = Capture()
    t = BASE_SEC * 1_000_000 + 5_000_000
    lo = Ether(src="00:00:00:00:00:00", dst="00:00:00:00:00:00")
    c.udp(t, lo / IP(src="127.0.0.1", dst="127.0.0.1") / UDP(sport=2368, dport=8808) / Raw(payload(65507, 11)))
    c.udp(t + 1, udp_frame("127.0.0.2", "127.0.0.1", payload(20, 12)))
    c.udp(t + 2, lo / IP(src="127.0.0.3", dst="127.0.0.1") / UDP(sport=2368, dport=8808) / Raw(payload(65000, 13)))
    # An unknown ether type passes on whole: 262,144 bytes, the longest record.
    c.whole(t + 3, raw(Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02", type=0x88B5)) + payload(262130, 14))
    c.udp(t + 4, udp_frame("127.0.0.2", "127.0.0.1", payload(21, 15)))
    return c


def sensor_frames(src, start, step, count, seed):
    """A sensor's traffic: 1400-byte packets and fragmented 3712-byte ones."""
    c = Capture()
    t = start
    for n in range(count):
        if n % 3 == 2:
            data = payload(3712, seed + n)
            frames = fragmented(src, "192.168.1.2", (seed * 1000 + n) & 0xFFFF, data)
            for i, f in enumerate(frames):
                c.fragment(t, n, i, len(frames), f, src, data)
                t += step
        else:
            c.udp(t, udp_frame(src, "192.168.1.2", payload(1400, seed + n)))
            t += step
    return c


def tool(*args):
    exe = shutil.which(args[0])
    if exe is None:
        return False
    subprocess.run([exe, *args[1:]], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return True


def main():
    os.makedirs(OUT, exist_ok=True)
    fragments_in_order().write("frag_inorder.pcap")
    fragments_reversed().write("frag_reversed.pcap")
    fragments_interleaved().write("frag_interleaved.pcap")
    fragments_duplicated().write("frag_duplicated.pcap")
    vlan_frames().write("vlan.pcap")
    mixed = mixed_frames()
    mixed.write("mixed.pcap")
    large_frames().write("large.pcap", snaplen=262144)
    # Sensor A on even microseconds, sensor B on odd ones, so a merge has no ties.
    a = sensor_frames("192.168.1.10", BASE_SEC * 1_000_000 + 4_000_000, 100, 30, 10)
    b = sensor_frames("192.168.1.11", BASE_SEC * 1_000_000 + 4_000_051, 100, 30, 50)
    path_a = a.write("sensor_a.pcap")
    path_b = b.write("sensor_b.pcap")

    # Big-endian and nanosecond captures are refused.
    writer = open_writer(os.path.join(OUT, "big_endian.pcap"), endianness=">")
    writer.write_packet(raw(udp_frame("10.0.0.1", "10.0.0.2", b"x")), sec=BASE_SEC, usec=0)
    writer.close()
    expected.append("refuse big_endian.pcap")

    if shutil.which("editcap") and shutil.which("mergecap"):
        tool("editcap", "-F", "pcap", "-t", "3.5", path_a, os.path.join(OUT, "shifted.pcap"))
        for t, src, data in a.packets():
            expected.append(line("shifted.pcap", (t + 3_500_000, src, data)))
        # Merged by capture time: a packet comes out with the frame that completes it.
        tool("mergecap", "-F", "pcap", "-w", os.path.join(OUT, "merged.pcap"), path_a, path_b)
        done = sorted((t, p) for cap in (a, b) for t, _, p in cap.frames if p is not None)
        for _, packet in done:
            expected.append(line("merged.pcap", packet))
        # A snap length of 60 cuts every longer frame: it no longer decodes and passes on whole.
        tool("editcap", "-F", "pcap", "-s", "60", os.path.join(OUT, "mixed.pcap"), os.path.join(OUT, "snap60.pcap"))
        for t, frame, packet in mixed.frames:
            if len(frame) > 60:
                expected.append(line("snap60.pcap", (t, None, frame[:60])))
            elif packet is not None:
                expected.append(line("snap60.pcap", packet))
        tool("editcap", "-F", "nsecpcap", path_a, os.path.join(OUT, "nanosecond.pcap"))
        expected.append("refuse nanosecond.pcap")

    with open(os.path.join(OUT, "expected.txt"), "w") as f:
        f.write("\n".join(expected) + "\n")


if __name__ == "__main__":
    main()
