"""An independent implementation of the note payload: PBKDF2-HMAC-SHA256 from
Python's hashlib, ChaCha20-Poly1305 from python3-cryptography, and a small
HChaCha20, so that notes sealed by the program can be opened here and the
other way round."""

import base64
import hashlib
import os
import struct

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

ITERATIONS = 100000


def _rotl(value: int, count: int) -> int:
    return ((value << count) & 0xFFFFFFFF) | (value >> (32 - count))


def _quarter_round(state, a, b, c, d):
    state[a] = (state[a] + state[b]) & 0xFFFFFFFF
    state[d] = _rotl(state[d] ^ state[a], 16)
    state[c] = (state[c] + state[d]) & 0xFFFFFFFF
    state[b] = _rotl(state[b] ^ state[c], 12)
    state[a] = (state[a] + state[b]) & 0xFFFFFFFF
    state[d] = _rotl(state[d] ^ state[a], 8)
    state[c] = (state[c] + state[d]) & 0xFFFFFFFF
    state[b] = _rotl(state[b] ^ state[c], 7)


def hchacha20(key: bytes, nonce16: bytes) -> bytes:
    state = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    state += list(struct.unpack("<8I", key))
    state += list(struct.unpack("<4I", nonce16))
    for _ in range(10):
        _quarter_round(state, 0, 4, 8, 12)
        _quarter_round(state, 1, 5, 9, 13)
        _quarter_round(state, 2, 6, 10, 14)
        _quarter_round(state, 3, 7, 11, 15)
        _quarter_round(state, 0, 5, 10, 15)
        _quarter_round(state, 1, 6, 11, 12)
        _quarter_round(state, 2, 7, 8, 13)
        _quarter_round(state, 3, 4, 9, 14)
    return struct.pack("<8I", *(state[0:4] + state[12:16]))


def _aead(key: bytes, nonce: bytes):
    subkey = hchacha20(key, nonce[:16])
    return ChaCha20Poly1305(subkey), b"\x00\x00\x00\x00" + nonce[16:24]


def derive_key(password: str, salt: bytes) -> bytes:
    return hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, ITERATIONS, 32)


def seal(content: bytes, password: str):
    """Returns (encrypted_content, salt, nonce) as Base64 texts."""
    salt = os.urandom(16)
    nonce = os.urandom(24)
    cipher, short_nonce = _aead(derive_key(password, salt), nonce)
    sealed = cipher.encrypt(short_nonce, content, b"")
    return tuple(base64.b64encode(part).decode("ascii") for part in (sealed, salt, nonce))


def open_sealed(encrypted_content: str, salt: str, nonce: str, password: str) -> bytes:
    salt_bytes = base64.b64decode(salt, validate=True)
    nonce_bytes = base64.b64decode(nonce, validate=True)
    cipher, short_nonce = _aead(derive_key(password, salt_bytes), nonce_bytes)
    return cipher.decrypt(short_nonce, base64.b64decode(encrypted_content, validate=True), b"")
