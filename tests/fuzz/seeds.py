#!/usr/bin/env python3
"""Writes the starting corpus of each fuzz target from the string literals of the unit tests
that exercise the same decoder, shaped the way the target reads its input.

usage: seeds.py SOURCE_ROOT OUT_DIR   (one sub-folder of OUT_DIR per target)
"""
import hashlib
import os
import re
import struct
import sys
import zlib

# target -> (test files whose literals are the seeds, shape of one seed)
TARGETS = {
    "json": (["libs/drel-utils/json_test.cpp"], "plain"),
    "core_frames": (["libs/drel-sync-ipc/messages_test.cpp", "apps/sync/core/frame_io_test.cpp"], "frame"),
    "settings": (["libs/drel-sync-ipc/settings_test.cpp", "libs/drel-sync-ipc/messages_test.cpp"], "plain"),
    "state_json": (["apps/sync/local/state_file_test.cpp"], "plain"),
    "usage_json": (["apps/sync/local/usage_cache_test.cpp"], "plain"),
    "manifest": (["libs/drel-sync/manifest_test.cpp", "libs/drel-sync/lane_index_test.cpp",
                  "libs/drel-sync/remote/meta_test.cpp", "libs/drel-sync/remote/header_test.cpp"], "selector3"),
    "sealed": (["libs/drel-sync/crypto/seal_test.cpp", "libs/drel-sync/crypto/deflate_test.cpp",
                "libs/drel-sync/merge/dict_merge_test.cpp"], "sealed"),
    "webdav_listing": (["libs/drel-sync/net/webdav_multistatus_test.cpp"], "plain"),
    "s3_listing": (["libs/drel-sync/net/s3_list_parse_test.cpp"], "plain"),
    "time": (["libs/drel-sync/net/time_parse_test.cpp"], "plain"),
    "callback_target": (["libs/drel-sync/net/login/callback_target_test.cpp"], "plain"),
    "dict_merge": (["libs/drel-sync/merge/dict_merge_test.cpp"], "parts"),
    "toml_merge": (["libs/drel-sync/merge/toml_merge_test.cpp"], "parts"),
    "ext_frames": (["apps/extension_host/protocol/msg_codec_test.cpp",
                    "apps/extension_host/protocol/frame_io_test.cpp",
                    "apps/extension_host/link/extension_link_test.cpp"], "frame"),
    "core_frame_decoder": (["apps/extension_host/protocol/core_frame_decoder_test.cpp",
                            "apps/extension_host/protocol/msg_codec_test.cpp"], "plain"),
    "extension_toml": (["apps/extension_host/manifest/manifest_test.cpp",
                        "apps/extension_host/manifest/options_test.cpp"], "plain"),
}

SIMPLE_ESCAPES = {"n": b"\n", "t": b"\t", "r": b"\r", "0": b"\0", "\\": b"\\", '"': b'"', "'": b"'",
                  "?": b"?", "a": b"\a", "b": b"\b", "f": b"\f", "v": b"\v"}


def unescape(body):
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out += c.encode()
            i += 1
            continue
        e = body[i + 1]
        if e == "x":
            m = re.match(r"[0-9a-fA-F]+", body[i + 2:])
            out.append(int(m.group(0), 16) & 0xFF)
            i += 2 + len(m.group(0))
        elif e in "01234567":
            m = re.match(r"[0-7]{1,3}", body[i + 1:])
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + len(m.group(0))
        elif e in "uU":
            n = 4 if e == "u" else 8
            out += chr(int(body[i + 2:i + 2 + n], 16)).encode()
            i += 2 + n
        else:
            out += SIMPLE_ESCAPES.get(e, e.encode())
            i += 2
    return bytes(out)


TOKEN = re.compile(r'//[^\n]*|/\*.*?\*/|(?:u8)?R"([^(\s]*)\((.*?)\)\1"|(?:u8)?"((?:[^"\\\n]|\\.)*)"|'
                   r"'(?:[^'\\\n]|\\.)*'|\s+|.", re.S)


def literals(source):
    """Adjacent literals joined, as the compiler joins them."""
    found, current = [], None
    for m in TOKEN.finditer(source):
        text = m.group(0)
        if m.group(2) is not None or m.group(3) is not None:
            piece = m.group(2).encode() if m.group(2) is not None else unescape(m.group(3))
            current = piece if current is None else current + piece
        elif text.isspace() or text.startswith("//") or text.startswith("/*"):
            continue
        else:
            if current is not None:
                found.append(current)
            current = None
    if current is not None:
        found.append(current)
    return found


def shaped(shape, texts):
    if shape == "plain":
        return texts
    if shape == "frame":
        bodies = [t for t in texts if t.lstrip().startswith(b"{")]
        seeds = [struct.pack(">I", len(b)) + b for b in bodies]
        # A few frames in a row, as a link carries them.
        for i in range(0, len(seeds), 3):
            seeds.append(b"".join(seeds[i:i + 3]))
        return seeds
    if shape == "selector3":
        return [bytes([k]) + t for t in texts for k in range(3)]
    if shape == "sealed":
        return ([b"\x01" + t for t in texts] + [b"\x02" + raw_deflate(t) for t in texts] +
                [raw_deflate(t) for t in texts])
    if shape == "parts":
        seeds = []
        for i in range(len(texts)):
            seeds.append(b"\0".join(texts[i:i + 3]))
            seeds.append(b"\0".join(texts[i:i + 2]))
        return seeds
    raise ValueError(shape)


def raw_deflate(data):
    z = zlib.compressobj(6, zlib.DEFLATED, -15)
    return z.compress(data) + z.flush()


def main():
    root, out = sys.argv[1], sys.argv[2]
    for target, (files, shape) in TARGETS.items():
        texts = []
        for name in files:
            path = os.path.join(root, name)
            if os.path.exists(path):
                with open(path, encoding="utf-8") as f:
                    texts += literals(f.read())
        folder = os.path.join(out, target)
        os.makedirs(folder, exist_ok=True)
        count = 0
        for seed in shaped(shape, [t for t in texts if t]):
            name = hashlib.sha1(seed).hexdigest()
            with open(os.path.join(folder, name), "wb") as f:
                f.write(seed)
            count += 1
        print(f"{target}: {count} seeds")


if __name__ == "__main__":
    main()
