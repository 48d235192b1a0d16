// The note payload exactly as the command-line client makes and reads it:
// a key from PBKDF2-HMAC-SHA256 (the browser's WebCrypto), the text sealed
// with XChaCha20-Poly1305 (ciphertext followed by the 16-byte tag, no
// associated data), and the sealed bytes, salt and nonce as padded Base64.
// WebCrypto exists only in a secure context (HTTPS or loopback).

import { xchacha20poly1305 } from "./chacha.js";

export const PASSWORD_LENGTH = 24;
export const PASSWORD_ALPHABET =
  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
export const SALT_LENGTH = 16;
export const NONCE_LENGTH = 24;
export const KEY_LENGTH = 32;
export const TAG_LENGTH = 16;
export const PBKDF2_ITERATIONS = 100000;

// A failure whose message is meant for the person using the page.
export class NoteError extends Error {}

export const WRONG_PASSWORD = "Failed to decrypt note. Wrong password or corrupted data.";

export function hasWebCrypto() {
  return globalThis.isSecureContext === true && globalThis.crypto?.subtle !== undefined;
}

// 24 symbols of the alphabet from the browser's secure random source. 256 is
// a multiple of 64, so the low six bits of a uniform byte are a uniform
// symbol index: no symbol is more likely than another.
export function generatePassword() {
  const bytes = crypto.getRandomValues(new Uint8Array(PASSWORD_LENGTH));
  let password = "";
  for (const byte of bytes) {
    password += PASSWORD_ALPHABET[byte & 63];
  }
  bytes.fill(0);
  return password;
}

export async function pbkdf2Sha256(passwordBytes, salt, iterations, length) {
  const material = await crypto.subtle.importKey("raw", passwordBytes, "PBKDF2", false, [
    "deriveBits",
  ]);
  const bits = await crypto.subtle.deriveBits(
    { name: "PBKDF2", hash: "SHA-256", salt, iterations },
    material,
    length * 8,
  );
  return new Uint8Array(bits);
}

// The password's UTF-8 bytes exactly as given: no trimming, no normalisation.
export function deriveKey(password, salt) {
  return pbkdf2Sha256(new TextEncoder().encode(password), salt, PBKDF2_ITERATIONS, KEY_LENGTH);
}

export function sealBytes(key, nonce, plaintext, aad = new Uint8Array(0)) {
  return xchacha20poly1305(key, nonce, aad).encrypt(plaintext);
}

// The sealed bytes opened, or null when the tag does not match.
export function openBytes(key, nonce, sealed, aad = new Uint8Array(0)) {
  if (sealed.length < TAG_LENGTH) {
    return null;
  }
  try {
    return xchacha20poly1305(key, nonce, aad).decrypt(sealed);
  } catch {
    return null;
  }
}

// Standard Base64 (RFC 4648 section 4) with "=" padding.
export function encodeBase64(bytes) {
  let binary = "";
  const CHUNK = 0x8000;
  for (let i = 0; i < bytes.length; i += CHUNK) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + CHUNK));
  }
  return btoa(binary);
}

const CANONICAL_BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

// Strict reading: only the canonical padded form is accepted (no white
// space, no URL-safe symbols, no missing padding, no stray bits in the last
// symbol); anything else gives null.
export function decodeBase64(text) {
  if (typeof text !== "string" || !CANONICAL_BASE64.test(text)) {
    return null;
  }
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) {
    bytes[i] = binary.charCodeAt(i);
  }
  // A last symbol with non-zero unused bits decodes, but does not encode
  // back to itself.
  if (encodeBase64(bytes) !== text) {
    return null;
  }
  return bytes;
}

// Seals a text with a password: { encrypted_content, salt, nonce }.
export async function encryptContent(text, password) {
  const salt = crypto.getRandomValues(new Uint8Array(SALT_LENGTH));
  const nonce = crypto.getRandomValues(new Uint8Array(NONCE_LENGTH));
  const key = await deriveKey(password, salt);
  const plaintext = new TextEncoder().encode(text);
  const sealed = sealBytes(key, nonce, plaintext);
  key.fill(0);
  plaintext.fill(0);
  return {
    encrypted_content: encodeBase64(sealed),
    salt: encodeBase64(salt),
    nonce: encodeBase64(nonce),
  };
}

// Opens the three Base64 texts of a note with a password and returns the
// text, byte for byte (a leading byte order mark included); throws a
// NoteError with the client's messages, in the client's order of checks.
export async function decryptContent(payload, password) {
  const sealed = decodeBase64(payload.encrypted_content);
  if (sealed === null) throw new NoteError("Failed to decode encrypted content");
  const salt = decodeBase64(payload.salt);
  if (salt === null) throw new NoteError("Failed to decode salt");
  const nonce = decodeBase64(payload.nonce);
  if (nonce === null) throw new NoteError("Failed to decode nonce");
  if (salt.length !== SALT_LENGTH) throw new NoteError("Invalid salt length");
  if (nonce.length !== NONCE_LENGTH) throw new NoteError("Invalid nonce length");
  const key = await deriveKey(password, salt);
  const plaintext = openBytes(key, nonce, sealed);
  key.fill(0);
  if (plaintext === null) throw new NoteError(WRONG_PASSWORD);
  try {
    return new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(plaintext);
  } catch {
    throw new NoteError("Decrypted content is not valid UTF-8");
  } finally {
    plaintext.fill(0);
  }
}
