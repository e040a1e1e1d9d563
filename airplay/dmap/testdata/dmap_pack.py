#!/usr/bin/env python3
"""Packs the DMAP fixture used by dmap_parser_test: a now-playing tree as senders send it,
plus elements of every reported kind."""
import struct
import sys


def el(code, payload):
    if isinstance(code, str):
        code = code.encode("latin-1")
    assert len(code) == 4
    return code + struct.pack(">I", len(payload)) + payload


def tree():
    now_playing = el("mlit",
                     el("asal", "Blue Train".encode()) +
                     el("asar", "John Coltrane".encode()) +
                     el("minm", "Moment’s Notice".encode()) +   # UTF-8, not ASCII
                     el("astm", struct.pack(">I", 546000)) +
                     el("asrv", struct.pack(">b", -3)) +
                     el("aeNV", struct.pack(">H", 0xBEEF)) +
                     el("mper", struct.pack(">Q", 0x0123456789ABCDEF)) +
                     el("msto", struct.pack(">q", -7200)) +
                     el("asda", struct.pack(">I", 1700000000)) +
                     el("apro", struct.pack(">HH", 3, 12)) +
                     el("aeCD", bytes([0, 1, 2])) +
                     el("astn", bytes([0, 0, 9])))
    listing = el("mlcl", el("mlit", el("miid", struct.pack(">I", 42))))
    artists = el("abar", el("mlit", b"Alice") + el("mlit", b"Bob"))
    unknown = el("zzzz", b"plain text") + el("yyyy", el("asal", b"Nested")) + el("xxxx", bytes([1, 0xFF]))
    return now_playing + listing + artists + unknown


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as out:
        out.write(tree())
