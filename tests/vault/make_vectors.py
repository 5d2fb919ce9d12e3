#!/usr/bin/python3
"""Writes tests/vault/vectors.json: fixed keys, IVs and contexts with the exact outputs of the
vault's formats, plus inputs that must be refused. It is an independent implementation (Python's
`cryptography`, Debian's python3-cryptography) of the same formats; the C++ tests, the Node
WebCrypto test and the browser test all check themselves against its output.

Run by hand after a format changes:  /usr/bin/python3 tests/vault/make_vectors.py
Every "random" value is derived from a name, so running it again gives the same file.
"""
import base64
import hashlib
import json
import os
import unicodedata

from cryptography.hazmat.primitives import hashes, hmac, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
with open(os.path.join(ROOT, "web/public/assets/vault/labels.json"), encoding="utf-8") as f:
    LABELS = json.load(f)
P256_ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


def fixed(name, n):
    out = b""
    counter = 0
    while len(out) < n:
        out += hashlib.sha256(f"corvanta vault vectors/{name}/{counter}".encode()).digest()
        counter += 1
    return out[:n]


def b64u(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def compact(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False, sort_keys=True)


def hkdf(ikm, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


def hmac256(key, data):
    h = hmac.HMAC(key, hashes.SHA256())
    h.update(data)
    return h.finalize()


def ec_key(name):
    scalar = int.from_bytes(fixed(name, 32), "big") % (P256_ORDER - 1) + 1
    return ec.derive_private_key(scalar, ec.SECP256R1())


def public_jwk(key):
    n = key.public_key().public_numbers()
    return {"kty": "EC", "crv": "P-256", "x": b64u(n.x.to_bytes(32, "big")),
            "y": b64u(n.y.to_bytes(32, "big"))}


def private_jwk(key):
    jwk = public_jwk(key)
    jwk["d"] = b64u(key.private_numbers().private_value.to_bytes(32, "big"))
    return jwk


def point(key):
    return key.public_key().public_bytes(serialization.Encoding.X962,
                                         serialization.PublicFormat.UncompressedPoint)


def key_hash(jwk):
    canonical = compact({"crv": jwk["crv"], "kty": jwk["kty"], "x": jwk["x"], "y": jwk["y"]})
    return hashlib.sha256(canonical.encode()).digest()


def hex_groups(b, groups):
    h = b[: 2 * groups].hex().upper()
    return "-".join(h[i:i + 4] for i in range(0, len(h), 4))


TENANT = "3f2c9a1e-7b4d-4e21-9c55-0a6b7d8e9f10"
MASTER = fixed("master key", 32)


def derived(master, label, rest=""):
    return hkdf(master, (LABELS["tenantSalt"] + TENANT).encode(), (label + rest).encode())


def padded(text):
    n = len(text.encode())
    size = 32 if n <= 32 else (n + 63) // 64 * 64 if n <= 256 else (n + 255) // 256 * 256
    return text.encode() + b" " * (size - n)


def field(master, prefix, table, row, column, value, iv):
    key = derived(master, LABELS["field"], compact([table, column]))
    aad = compact(["ks", 1, TENANT, table, row, column]).encode()
    return prefix + b64u(iv + AESGCM(key).encrypt(iv, padded(compact(value)), aad))


def main():
    out = {"tenantId": TENANT, "masterKey": b64u(MASTER)}
    key_id = derived(MASTER, LABELS["keyId"])
    out["keyId"] = b64u(key_id)
    out["vaultCode"] = hex_groups(key_id, 8)

    values = [
        "x" * 30,  # JSON text of 32 bytes: one bucket of 32
        "x" * 31,  # 33 bytes: 64
        "y" * 255,  # 257 bytes: 512
        1,
        {"amount": 125000, "notes": ["Geigenbau – Cremona ♪", True, None]},
    ]
    out["fields"] = []
    for i, value in enumerate(values):
        iv = fixed(f"field iv {i}", 12)
        row = f"row-{i}"
        out["fields"].append({"table": "contacts", "rowId": row, "column": "notes",
                              "value": value, "iv": b64u(iv),
                              "text": field(MASTER, "ks1.", "contacts", row, "notes", value, iv)})

    out["files"] = []
    for i, size in enumerate([0, 1000]):
        data = fixed(f"file bytes {i}", size)
        file_key, wrap_iv, iv = fixed(f"file key {i}", 32), fixed(f"wrap iv {i}", 12), fixed(
            f"file iv {i}", 12)
        aad = compact(["ks", 1, TENANT, "documents", f"doc-{i}", "file"]).encode()
        kek = derived(MASTER, LABELS["fileKek"])
        blob = (b"KSF1" + wrap_iv + AESGCM(kek).encrypt(wrap_iv, file_key, aad) + iv +
                AESGCM(file_key).encrypt(iv, data, aad))
        out["files"].append({"table": "documents", "rowId": f"doc-{i}", "column": "file",
                             "bytes": b64u(data), "fileKey": b64u(file_key),
                             "wrapIv": b64u(wrap_iv), "iv": b64u(iv), "out": b64u(blob)})

    out["blindIndex"] = []
    for label, value in [("email", "ada@example.org"), ("phone", "+41441234567"),
                         ("name", "müller")]:
        mac = hmac256(derived(MASTER, LABELS["blindIndex"], label), value.encode())
        out["blindIndex"].append({"label": label, "value": value, "out": b64u(mac[:16])})

    member = ec_key("member")
    member_id = b64u(key_hash(public_jwk(member)))
    att = hmac256(derived(MASTER, LABELS["attest"]),
                  compact(["ks", "member-attest", 1, TENANT, "user-7", member_id]).encode())
    out["attestation"] = {"userId": "user-7", "publicKeyId": member_id,
                          "text": "va1." + b64u(att)}
    tables = ["documents", "contacts", "documents", "approvals"]
    tag = hmac256(derived(MASTER, LABELS["tablesTag"]),
                  compact(["ks", "tables-tag", 1, TENANT, sorted(set(tables))]).encode())
    out["tablesTag"] = {"tables": tables, "text": "vt1." + b64u(tag)}

    out["publicKeys"] = []
    for name in ["member", "inbox", "other"]:
        jwk = public_jwk(ec_key(name))
        h = key_hash(jwk)
        out["publicKeys"].append({"jwk": jwk, "keyId": b64u(h), "securityCode": hex_groups(h, 8),
                                  "fingerprint": hex_groups(h, 5)})

    link_key = fixed("link key", 32)
    scope = "conversations/5d1e7c44-0b7a-4a39-8f0e-2d9c1b6a7e30"
    out["link"] = {"key": b64u(link_key), "scope": scope, "fields": []}
    for i, (name, value) in enumerate([("body", "Is the 1734 cello still available?"),
                                       ("sender", {"name": "Zoë", "lang": "de"})]):
        iv = fixed(f"link iv {i}", 12)
        out["link"]["fields"].append({"field": name, "value": value, "iv": b64u(iv),
                                      "text": field(link_key, "ksl1.", "link", scope, name, value,
                                                    iv)})
    k = b64u(link_key)
    out["linkAddresses"] = [
        {"address": "https://x.corvanta.app/c/abc", "withKey": f"https://x.corvanta.app/c/abc#k={k}"},
        {"address": "https://x.corvanta.app/c/abc#old=1&k=zz",
         "withKey": f"https://x.corvanta.app/c/abc#k={k}"},
    ]
    out["linkFragments"] = [
        {"address": f"https://x/c#a=1&k={k}&k=other", "key": k},
        {"address": f"https://x/c#k=short&k={k}", "key": k},
        {"address": "https://x/c#k=short", "key": None},
        {"address": "https://x/c", "key": None},
        {"address": f"https://x/c?k={k}", "key": None},
    ]

    inbox = ec_key("inbox")
    inbox_jwk = public_jwk(inbox)
    inbox_id = b64u(key_hash(inbox_jwk))
    out["sealed"] = {"recipient": private_jwk(inbox), "fields": [], "files": []}

    def envelope(kind, table, column, row, plain, name):
        eph = ec_key(f"ephemeral {name}")
        iv = fixed(f"sealed iv {name}", 12)
        shared = eph.exchange(ec.ECDH(), inbox.public_key())
        key = hkdf(shared, LABELS["seal"].encode(),
                   compact(["ks", 1, "seal", TENANT, inbox_id, b64u(point(eph))]).encode())
        aad = ["ks", 1, "seal", kind, TENANT, table, column, inbox_id]
        if row is not None:
            aad.append(row)
        body = point(eph) + iv + AESGCM(key).encrypt(iv, plain, compact(aad).encode())
        return private_jwk(eph), iv, body

    for i, (table, column, row, value) in enumerate([
            ("portal_requests", "message", None, "Bitte rufen Sie mich an."),
            ("signatures", "signer", "sig-12", {"name": "Ada", "consent": True})]):
        eph, iv, body = envelope("field", table, column, row, compact(value).encode(), f"f{i}")
        entry = {"table": table, "column": column, "value": value, "ephemeral": eph,
                 "iv": b64u(iv), "text": "ksm1." + b64u(body)}
        if row is not None:
            entry["rowId"] = row
        out["sealed"]["fields"].append(entry)
    data = fixed("sealed file", 300)
    eph, iv, body = envelope("file", "portal_uploads", "file", "up-3", data, "file")
    out["sealed"]["files"].append({"table": "portal_uploads", "column": "file", "rowId": "up-3",
                                   "bytes": b64u(data), "ephemeral": eph, "iv": b64u(iv),
                                   "out": b64u(b"KSM1" + body)})

    # Protected private keys of both kinds, for the member key above.
    member_jwk = public_jwk(member)
    pkcs8 = member.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                 serialization.NoEncryption())
    user_aad = compact(["ks", 1, "user-key", member_id]).encode()
    passphrase = "Ｇeigen＿Cremona２０２６"  # full-width forms: NFKC gives "Geigen_Cremona2026"
    salt, iv, iterations = fixed("passphrase salt", 16), fixed("passphrase iv", 12), 200000
    wrap = PBKDF2HMAC(hashes.SHA256(), 32, salt, iterations).derive(
        unicodedata.normalize("NFKC", passphrase).encode())
    pass_record = {"v": 1, "kdf": "pbkdf2-sha256", "iter": iterations, "salt": b64u(salt),
                   "iv": b64u(iv), "ct": b64u(AESGCM(wrap).encrypt(iv, pkcs8, user_aad))}
    secret = fixed("passkey secret", 32)
    salt, iv = fixed("passkey salt", 16), fixed("passkey iv", 12)
    wrap = hkdf(secret, salt, LABELS["passkey"].encode())
    passkey_record = {"v": 1, "kdf": "prf-hkdf-sha256", "credentialId": "cred-1",
                      "rpId": "corvanta.app", "salt": b64u(salt), "iv": b64u(iv),
                      "ct": b64u(AESGCM(wrap).encrypt(iv, pkcs8, user_aad))}
    out["memberKeys"] = {"publicJwk": member_jwk, "privateJwk": private_jwk(member),
                         "passphrase": passphrase, "passphraseRecord": pass_record,
                         "passkeySecret": b64u(secret), "passkeyRecord": passkey_record}

    eph = ec_key("wrap ephemeral")
    eph_id = b64u(key_hash(public_jwk(eph)))
    info = compact(["ks", 1, "ecies", TENANT, member_id, eph_id]).encode()
    key = hkdf(eph.exchange(ec.ECDH(), member.public_key()), LABELS["wrap"].encode(), info)
    iv = fixed("wrap iv", 12)
    out["wrapped"] = {"ephemeral": private_jwk(eph), "iv": b64u(iv),
                      "record": {"v": 1, "epk": public_jwk(eph), "iv": b64u(iv),
                                 "ct": b64u(AESGCM(key).encrypt(iv, MASTER, info))}}

    recovery = fixed("recovery key", 20)
    letters = base64.b32encode(recovery).decode()
    salt, iv = fixed("recovery salt", 16), fixed("recovery iv", 12)
    info = compact(["ks", 1, "recovery", TENANT]).encode()
    key = hkdf(recovery, salt, info)
    out["recovery"] = {"bytes": b64u(recovery),
                       "text": "-".join(letters[i:i + 4] for i in range(0, 32, 4)),
                       "salt": b64u(salt), "iv": b64u(iv),
                       "record": {"v": 1, "salt": b64u(salt), "iv": b64u(iv),
                                  "ct": b64u(AESGCM(key).encrypt(iv, MASTER, info))}}

    previous = fixed("previous master key", 32)
    iv = fixed("history iv", 12)
    out["history"] = {"epoch": 3, "previousKey": b64u(previous), "iv": b64u(iv),
                      "text": field(MASTER, "ks1.", "vault_key_history", f"{TENANT}/3",
                                    "prev_key", b64u(previous), iv)}

    # Inputs every implementation refuses, with the code it answers.
    good = public_jwk(ec_key("member"))
    off_curve = dict(good, y=b64u((int.from_bytes(base64.urlsafe_b64decode(good["y"] + "="),
                                                  "big") ^ 1).to_bytes(32, "big")))
    sealed_text = out["sealed"]["fields"][0]["text"]
    body = base64.urlsafe_b64decode(sealed_text[5:] + "=" * (-len(sealed_text[5:]) % 4))
    x = body[1:33]
    compressed = bytes([2 + (body[64] & 1)]) + x + b"\0" * 32 + body[65:]
    out["errors"] = {
        "base64url": ["YWJj=", "YW+j", "YW/j", "YWJjZ", "YW Jj", "YWJj\n"],
        "publicJwks": [
            {"name": "private member d", "jwk": private_jwk(ec_key("member"))},
            {"name": "extra member", "jwk": dict(good, use="enc")},
            {"name": "31-byte x", "jwk": dict(good, x=b64u(base64.urlsafe_b64decode(
                good["x"] + "=")[1:]))},
            {"name": "point off the curve", "jwk": off_curve},
            {"name": "other curve", "jwk": dict(good, crv="P-384")},
            {"name": "missing y", "jwk": {k: v for k, v in good.items() if k != "y"}},
            {"name": "x not a text", "jwk": dict(good, x=12)},
        ],
        "sealedFields": [
            {"name": "compressed ephemeral key", "text": "ksm1." + b64u(compressed),
             "code": "bad-envelope"},
            {"name": "envelope of 92 bytes", "text": "ksm1." + b64u(body[:92]),
             "code": "bad-envelope"},
            {"name": "padded base64url", "text": sealed_text + "=", "code": "bad-encoding"},
        ],
        "passphraseIterations": [199999, 10000001, "600000", 600000.5],
    }

    path = os.path.join(ROOT, "tests/vault/vectors.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(out, f, indent=1, ensure_ascii=False, sort_keys=True)
        f.write("\n")
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
