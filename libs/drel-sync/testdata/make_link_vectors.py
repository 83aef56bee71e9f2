#!/usr/bin/env python3
"""Writes link_vectors.json: plain configuration links built here with Python's standard
library only, independently of the C++ encoder, for the sync library's tests to compare
against (payload JSON byte for byte, the 4-byte check, base64url without padding)."""
import base64
import hashlib
import json

PREFIX = "drelinput-sync#"


def key_text(key):
    b32 = base64.b32encode(key).decode().rstrip("=").lower()
    return "-".join(b32[i:i + 4] for i in range(0, len(b32), 4))


def payload_json(backend, secret, skip_cert_verify, key):
    # Member order is part of the format: v, backend, skip_cert_verify, secret, key.
    doc = {"v": 1, "backend": backend}
    if skip_cert_verify:
        doc["skip_cert_verify"] = True
    if secret is not None:
        doc["secret"] = secret
    doc["key"] = key
    return json.dumps(doc, separators=(",", ":"), ensure_ascii=False)


def plain_link(text):
    data = text.encode("utf-8")
    checked = hashlib.sha256(data).digest()[:4] + data
    return PREFIX + base64.urlsafe_b64encode(checked).decode().rstrip("=")


CASES = [
    ({"type": "webdav", "url": "https://dav.example.com/dav/DrelInput", "user": "alice@example.com"},
     "app-password 1", False, bytes(range(32))),
    ({"type": "s3", "endpoint": "https://s3.example.com", "region": "", "bucket": "notes",
      "prefix": "phone/", "access_key_id": "AKIAEXAMPLE", "path_style": True},
     "wJalr/XUtnFEMI+K7MDENG", True, bytes([0xff] * 32)),
    ({"type": "official", "account_id": "u-42", "account": "小明"}, None, False, bytes(32)),
    # Quotes, back slashes, control characters and non-ASCII text in every escaping path.
    ({"type": "webdav", "url": "http://127.0.0.1:8080/a b/\u00e9", "user": "q\"uo\\te\t\n\x01\x7f"},
     "p\u00e4ss/\u4e2d\u6587\U0001F600", True, bytes((7 * i + 3) % 256 for i in range(32))),
    ({"type": "webdav", "url": "https://dav.example.com", "user": ""}, "", False, bytes([0x80] * 32)),
]


def main():
    vectors = []
    for backend, secret, skip, key in CASES:
        text = payload_json(backend, secret, skip, key_text(key))
        vectors.append({
            "backend": backend,
            "secret": secret,
            "skip_cert_verify": skip,
            "key_hex": key.hex(),
            "key_text": key_text(key),
            "json": text,
            "link": plain_link(text),
        })
    with open("link_vectors.json", "w", encoding="utf-8") as out:
        json.dump({"plain_links": vectors}, out, ensure_ascii=False, indent=1)
        out.write("\n")


if __name__ == "__main__":
    main()
