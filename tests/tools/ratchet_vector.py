#!/usr/bin/env python3
"""Recomputes the pinned first-message vector of the chat ratchet from its derivation alone.

Uses X25519, HKDF and ChaCha20-Poly1305 from the `cryptography` module, HMAC from the standard
library and its own HChaCha20 for the 24-byte-nonce variant. Prints the values the ratchet test pins.
"""
import base64
import hashlib
import hmac
import struct

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def public(secret):
    return X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def dh(secret, peer):
    return X25519PrivateKey.from_private_bytes(secret).exchange(X25519PublicKey.from_public_bytes(peer))


def hkdf(salt, ikm, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


def rotl(v, c):
    return ((v << c) & 0xffffffff) | (v >> (32 - c))


def quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & 0xffffffff; s[d] = rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & 0xffffffff; s[b] = rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & 0xffffffff; s[d] = rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & 0xffffffff; s[b] = rotl(s[b] ^ s[c], 7)


def hchacha20(key, nonce16):
    s = list(struct.unpack('<4I', b'expand 32-byte k')) + list(struct.unpack('<8I', key)) + \
        list(struct.unpack('<4I', nonce16))
    for _ in range(10):
        quarter(s, 0, 4, 8, 12); quarter(s, 1, 5, 9, 13); quarter(s, 2, 6, 10, 14); quarter(s, 3, 7, 11, 15)
        quarter(s, 0, 5, 10, 15); quarter(s, 1, 6, 11, 12); quarter(s, 2, 7, 8, 13); quarter(s, 3, 4, 9, 14)
    return struct.pack('<8I', *(s[0:4] + s[12:16]))


def xchacha_seal(key, nonce, plaintext, aad):
    sub = hchacha20(key, nonce[:16])
    return ChaCha20Poly1305(sub).encrypt(b'\0' * 4 + nonce[16:], plaintext, aad)


# Checks the HChaCha20 above against the draft's own test vector (section 2.2.1).
assert hchacha20(bytes(range(32)), bytes.fromhex('000000090000004a0000000031415927')).hex() == \
    '82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc'

# And the whole cipher against the draft's sealing example (appendix A.3.1).
_sunscreen = (b"Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
              b"sunscreen would be it.")
assert xchacha_seal(bytes(range(0x80, 0xa0)), bytes(range(0x40, 0x58)), _sunscreen,
                    bytes.fromhex('50515253c0c1c2c3c4c5c6c7')).hex().startswith('bd6d179d3e83d43b9576579493c0e939')

prekey_secret, ephemeral_secret, ratchet_secret = b'\x11' * 32, b'\x22' * 32, b'\x33' * 32
label = b'vumo conversation v1\nalice\nbob'
plaintext = b'hello bob'

P = public(prekey_secret)
E = public(ephemeral_secret)
R = public(ratchet_secret)
sk = hkdf(b'\0' * 32, dh(ephemeral_secret, P), b'vumo session v1', 32)
okm = hkdf(sk, dh(ratchet_secret, P), b'vumo ratchet root v1', 64)
chain = okm[32:]
seed = hmac.new(chain, b'\x01', hashlib.sha256).digest()
mk = hkdf(b'\0' * 32, seed, b'vumo message key v1', 56)
key, nonce = mk[:32], mk[32:]
aad = label + R + struct.pack('>II', 0, 0) + E + P
sealed = xchacha_seal(key, nonce, plaintext, aad)

print('prekey    ', P.hex())
print('ratchet   ', R.hex())
print('ephemeral ', E.hex())
print('root      ', okm[:32].hex())
print('ciphertext', sealed.hex())
print('body      ', base64.b64encode(sealed).decode())
