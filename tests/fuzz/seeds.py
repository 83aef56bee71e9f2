#!/usr/bin/env python3
"""Writes the starting corpus of each fuzz target from the string literals of the unit tests
that exercise the same decoder, shaped the way the target reads its input.

usage: seeds.py SOURCE_ROOT OUT_DIR   (one sub-folder of OUT_DIR per target)
"""
import hashlib
import json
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
    "vendor_replies": (["libs/drel-sync/net/official/signed_transfers_test.cpp",
                        "libs/drel-sync/net/official/service_client_test.cpp",
                        "libs/drel-sync/net/official/service_error_test.cpp",
                        "libs/drel-sync/net/official/account_check_test.cpp",
                        "tests/e2e/storage/vendor_test.cpp", "tests/e2e/storage/vendor_usage_test.cpp"], "vendor"),
    "callback_connection": (["libs/drel-sync/net/login/callback_server_test.cpp",
                             "libs/drel-sync/net/login/callback_target_test.cpp"], "connections"),
    "collection_memo": (["libs/drel-sync/engine/collection_memo_test.cpp"], "plain"),
    "core_replies": (["libs/drel-sync-ipc/messages_test.cpp", "apps/sync/local/batch_apply_test.cpp",
                      "libs/drel-sync/learn/start_modes_test.cpp"], "replies"),
    "command_args": (["apps/sync/commands/" + name for name in (
        "config_commands_test.cpp", "conflict_commands_test.cpp", "group_commands_test.cpp",
        "identity_commands_test.cpp", "link_commands_test.cpp", "login_flow_test.cpp", "roster_commands_test.cpp",
        "round_commands_test.cpp", "storage_key_commands_test.cpp")], "args"),
    "file_hash_cache": (["apps/sync/local/file_hash_cache_test.cpp", "apps/sync/local/change_scan_test.cpp"],
                        "hash_cache"),
    "ext_options": (["apps/extension_host/manifest/manifest_test.cpp", "apps/extension_host/manifest/options_test.cpp",
                     "apps/extension_host/protocol/msg_codec_test.cpp",
                     "apps/extension_host/host/core_loop_test.cpp"], "manifest_and_frame"),
}

# The names the commands read from their args (tests/fuzz/command_args_fuzz.cpp).
ARG_NAMES = ["auto", "password", "create_base", "key", "confirm", "dev", "id", "name", "group", "mode", "device",
             "passphrase", "link", "path", "action", "method", "expect_account", "url"]
# The root the hash-cache target loads its caches for, and a stamp its lookups use.
HASH_ROOT = b"/home/user/folder"
HASH_T = 1_700_000_000 * 1_000_000_000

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
    if shape == "vendor":
        # The operation, then replies: a status selector (1: 200) and a body each.
        bodies = [t for t in texts if t.lstrip().startswith((b"{", b"["))]
        seeds = []
        for i, body in enumerate(bodies):
            pair = b"\x01" + body + b"\x00\x01" + bodies[(i + 1) % len(bodies)]
            for op in range(10):
                seeds.append(bytes([op]) + (b"\x01" + body if op % 2 else pair))
        return seeds
    if shape == "connections":
        requests = []
        for t in texts:
            if t.startswith((b"GET ", b"POST ", b"HEAD ")):
                requests.append(t)
            elif t.startswith((b"/", b"?")):
                requests.append(b"GET " + t + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        seeds = []
        for i, request in enumerate(requests):
            seeds.append(b"\x00" + request)
            seeds.append(b"\x07" + request + b"\x00" + requests[(i + 1) % len(requests)])
        return seeds
    if shape == "replies":
        bodies = [t for t in texts if t.lstrip().startswith(b"{")]
        bodies += [b'{"type":"reply","id":1,"result":[{"file":"build/a.yaml"},{"file":"data/pinyin/freq.table.yaml"}]}',
                   b'{"type":"reply","id":2,"result":[]}', b'{"type":"reply","id":3,"error":"busy"}',
                   b'{"type":"reply","id":4,"result":{}}']
        seeds = []
        for i in range(len(bodies)):
            for scenario in range(3):
                seeds.append(bytes([scenario]) + b"\x00".join(bodies[i:i + 4]))
        return seeds
    if shape == "args":
        values = [t.decode() for t in texts if len(t) <= 64 and valid_utf8(t)]
        seeds = []
        for op in range(26):
            for plain in (b"null", b"[]", b"{}", b'"x"'):
                seeds.append(bytes([op]) + plain)
            for value in (True, False, None, 1, "", " x "):
                seeds.append(bytes([op]) + json.dumps({n: value for n in ARG_NAMES}).encode())
        for i, value in enumerate(values):
            args = json.dumps({n: value for n in ARG_NAMES}, ensure_ascii=False).encode()
            seeds.append(bytes([i % 26]) + args)
            seeds.append(bytes([(i * 7 + 3) % 26]) + args)
        return seeds
    if shape == "hash_cache":
        paths = [t for t in texts if len(t) <= 100 and b"\n" not in t]
        seeds = []
        for i in range(0, len(paths) + 1, 3):
            chosen = [b"a.txt"] + paths[i:i + 2]
            body = b"drel-hashes 1\n" + struct.pack("<I", len(HASH_ROOT)) + HASH_ROOT + struct.pack("<Q", len(chosen))
            for n, path in enumerate(chosen):
                stamp = (100, HASH_T, 42, HASH_T) if n == 0 else (n, HASH_T, n, HASH_T)
                body += struct.pack("<5Q", *stamp, HASH_T + 10_000_000_000) + bytes([n]) * 32
                body += struct.pack("<I", len(path)) + path
            seeds.append(body)
        return seeds
    if shape == "manifest_and_frame":
        manifests = [t for t in texts if b"[[option]]" in t]
        frames = [t for t in texts if t.startswith(b"{") and (b'"config"' in t or b'"options"' in t)]
        frames.append(b'{"t":"options","values":{"a":true,"b":"x","n":3.5}}')
        return [m + b"\x00" + f for m in manifests for f in frames]
    raise ValueError(shape)


def valid_utf8(data):
    try:
        data.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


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
