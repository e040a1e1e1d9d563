#!/usr/bin/env python3
"""Reads a capture of the rodozev data link (pcap of lo), strips the pkg unit byte, the record
kind and the QoS header, rewraps each RTP and RTCP packet in its own UDP datagram (RTP to port
5004, RTCP to 5005) and lets tshark dissect them. Prints one line per packet:
  rtp <ssrc> <seq> <timestamp> <payload type> <element ids> <element data>
  rtcp <packet type> <ssrc>
usage: link_capture.py CAPTURE DATA_PORT"""
import json
import struct
import subprocess
import sys
import tempfile


def datagrams(path, port):
    data = open(path, "rb").read()
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    linktype = struct.unpack(endian + "I", data[20:24])[0]
    at = 24
    while at + 16 <= len(data):
        _, _, incl, _ = struct.unpack(endian + "IIII", data[at:at + 16])
        frame = data[at + 16:at + 16 + incl]
        at += 16 + incl
        ip = frame[14:] if linktype == 1 else frame[16:] if linktype == 113 else frame
        if len(ip) < 28 or ip[0] >> 4 != 4 or ip[9] != 17:
            continue
        udp = ip[(ip[0] & 15) * 4:]
        sport, dport = struct.unpack(">HH", udp[:4])
        if port in (sport, dport):
            yield udp[8:]


def pcap(packets):
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101)
    for n, (port, p) in enumerate(packets):
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 28 + len(p), 0, 0x4000, 64, 17, 0,
                         bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
        udp = struct.pack(">HHHH", port, port, 8 + len(p), 0)
        frame = ip + udp + p
        out += struct.pack("<IIII", n + 1, 0, len(frame), len(frame)) + frame
    return out


class Pairs(list):
    """A JSON object as its (key, value) pairs: tshark repeats keys inside one object."""

    def get(self, key):
        return next((v for k, v in self if k == key), None)


def find(node, key):
    """Every value of key anywhere below node, in document order."""
    found = []
    if isinstance(node, Pairs):
        for k, v in node:
            if k == key:
                found.extend(v if isinstance(v, list) else [v])
            else:
                found.extend(find(v, key))
    elif isinstance(node, list):
        for v in node:
            found.extend(find(v, key))
    return found


def main():
    path, port = sys.argv[1], int(sys.argv[2])
    packets = []
    for d in datagrams(path, port):
        if len(d) < 2 or d[0] != 5:  # pkg data units only
            continue
        kind, body = d[1], d[2:]
        if kind in (1, 5) and len(body) > 9:
            packets.append((5004, body[9:]))
        elif kind in (2, 6):
            packets.append((5005, body))
    with tempfile.NamedTemporaryFile(suffix=".pcap") as f:
        f.write(pcap(packets))
        f.flush()
        out = subprocess.run(["tshark", "-n", "-r", f.name, "-d", "udp.port==5004,rtp",
                              "-d", "udp.port==5005,rtcp", "-T", "json"],
                             capture_output=True, check=True).stdout
    for frame in json.loads(out or b"[]", object_pairs_hook=Pairs):
        layers = frame.get("_source").get("layers")
        r = layers.get("rtp")
        if r is not None:
            ids = find(r, "rtp.ext.rfc5285.id")
            datas = [d.replace(":", "") for d in find(r, "rtp.ext.rfc5285.data")]
            print("rtp", int(r.get("rtp.ssrc"), 16), r.get("rtp.seq"), r.get("rtp.timestamp"),
                  r.get("rtp.p_type"), ",".join(ids) or "-", ",".join(datas) or "-")
        rtcp = layers.get("rtcp")
        if rtcp is not None:
            for pt, ssrc in zip(find(rtcp, "rtcp.pt"), find(rtcp, "rtcp.senderssrc")):
                print("rtcp", pt, int(ssrc, 16))


if __name__ == "__main__":
    main()
