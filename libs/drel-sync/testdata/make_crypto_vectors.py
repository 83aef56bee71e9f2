#!/usr/bin/env python3
"""Writes crypto_vectors.json: values computed here with Python's standard library only,
independently of the C++ code, for the sync library's tests to compare against."""
import base64
import hashlib
import hmac
import json
import zlib

FILES_LABEL = b"drelinput-sync/files"
DEVICE_RECORD_LABEL = b"drelinput-sync/devices"
KEY_CHECK_LABEL = b"drelinput-sync/key-check-v1"


def hkdf_sha256(ikm, salt, info, length):
    prk = hmac.new(salt or bytes(32), ikm, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def key_text(key):
    b32 = base64.b32encode(key).decode().rstrip("=").lower()
    return "-".join(b32[i:i + 4] for i in range(0, len(b32), 4))


def object_name(files_key, content_hash):
    try:
        data = bytes.fromhex(content_hash) if content_hash == content_hash.lower() and len(content_hash) % 2 == 0 else None
    except ValueError:
        data = None
    if data is None:
        data = content_hash.encode()
    tag = hmac.new(files_key, data, hashlib.sha256).digest()
    return base64.b32encode(tag).decode().rstrip("=").lower()


def b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def main():
    vectors = []
    for master_hex in ["00" * 32, "".join(f"{i:02x}" for i in range(32)), "ff" * 32]:
        master = bytes.fromhex(master_hex)
        files_key = hkdf_sha256(master, b"", FILES_LABEL, 32)
        record_key = hkdf_sha256(master, b"", DEVICE_RECORD_LABEL, 32)
        content = b"hello, drel\n" + master
        chash = hashlib.sha256(content).hexdigest()
        vectors.append({
            "master_hex": master_hex,
            "master_base64": base64.b64encode(master).decode(),
            "files_subkey_hex": files_key.hex(),
            "device_record_subkey_hex": record_key.hex(),
            "key_check": base64.b64encode(hmac.new(master, KEY_CHECK_LABEL, hashlib.sha256).digest()).decode(),
            "key_text": key_text(master),
            "content_hex": content.hex(),
            "content_hash": chash,
            "object_name": object_name(files_key, chash),
            "object_name_of_upper_hex": object_name(files_key, chash.upper()),
            "object_name_of_empty": object_name(files_key, ""),
        })
    verifier = b64url(bytes(range(32)))
    text = ("测试 deflate " * 40).encode()
    comp = zlib.compressobj(6, zlib.DEFLATED, -15)
    raw = comp.compress(text) + comp.flush()
    doc = {
        "keys": vectors,
        "pkce": {"verifier": verifier, "challenge": b64url(hashlib.sha256(verifier.encode()).digest())},
        "raw_deflate": {"plain_hex": text.hex(), "deflated_hex": raw.hex()},
    }
    with open("crypto_vectors.json", "w") as out:
        json.dump(doc, out, indent=1, ensure_ascii=False)
        out.write("\n")


if __name__ == "__main__":
    main()
