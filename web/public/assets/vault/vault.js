// The vault's formats in the browser, for pages of people outside the workspace (public chat,
// signing of sealed documents, portal requests): open and seal link-key fields ("ksl1.") and
// seal fields to the workspace's inbox key ("ksm1."), on WebCrypto. The C++ library writes and
// reads the same bytes; both take their labels from labels.json next to this file.
//
//   import { keyFromLink, openLinkField, sealLinkField, sealField } from '/assets/vault/vault.js';
//   const key = keyFromLink(location.href);                      // null when the link has none
//   const body = await openLinkField(tenantId, key, 'conversations/' + id, 'body', text);
//   const reply = await sealLinkField(tenantId, key, 'conversations/' + id, 'body', 'Thanks');
//   const request = await sealField(tenantId, inboxJwk, { table: 'portal_requests',
//                                                         column: 'message' }, message);
//
// Failures throw VaultError with a `code` ("bad-encoding", "bad-link-key", "decrypt-failed",
// "bad-public-key", …) and `sealed` set for sealed values; pages show texts by code. Keys are
// imported non-extractable; a JWK is imported only after its members passed our own check.
import labels from './labels.json' with { type: 'json' };

export class VaultError extends Error {
  constructor(code, { sealed = false, message = code } = {}) {
    super(message);
    this.name = sealed ? 'SealError' : 'VaultError';
    this.code = code;
    this.sealed = sealed;
  }
}

const subtle = globalThis.crypto.subtle;
const utf8 = new TextEncoder();
const IV_BYTES = 12;
const TAG_BYTES = 16;
const POINT_BYTES = 65;

// ---- codecs ----

export function base64url(bytes) {
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// Letters, digits, "-" and "_" only, and never a length that leaves 1 on division by 4.
export function fromBase64url(text, sealed = false) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) {
    throw new VaultError('bad-encoding', { sealed });
  }
  const padded = text.replace(/-/g, '+').replace(/_/g, '/') + '='.repeat((4 - (text.length % 4)) % 4);
  const binary = atob(padded);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

function allFinite(value) {
  if (typeof value === 'number') return Number.isFinite(value);
  if (value && typeof value === 'object') return Object.values(value).every(allFinite);
  return true;
}

// The JSON text of a value ("bad-value" for values without one and numbers not finite).
function jsonText(value, sealed) {
  const text = allFinite(value) ? JSON.stringify(value) : undefined;
  if (typeof text !== 'string') throw new VaultError('bad-value', { sealed });
  return text;
}

// 32 up to 32 bytes, the next multiple of 64 up to 256, of 256 above.
export function paddedLength(n) {
  if (n <= 32) return 32;
  if (n <= 256) return Math.ceil(n / 64) * 64;
  return Math.ceil(n / 256) * 256;
}

// ---- public keys ----

// Exactly kty "EC", crv "P-256", x and y of 32 bytes each; a copy with only those members.
export function checkPublicJwk(jwk) {
  const bad = () => new VaultError('bad-public-key', { sealed: true });
  if (!jwk || typeof jwk !== 'object' || Array.isArray(jwk)) throw bad();
  const names = Object.keys(jwk).sort();
  if (names.join(',') !== 'crv,kty,x,y') throw bad();
  if (jwk.kty !== 'EC' || jwk.crv !== 'P-256') throw bad();
  for (const c of ['x', 'y']) {
    let bytes;
    try {
      bytes = fromBase64url(jwk[c]);
    } catch {
      throw bad();
    }
    if (bytes.length !== 32) throw bad();
  }
  return { kty: 'EC', crv: 'P-256', x: jwk.x, y: jwk.y };
}

// Base64url of the SHA-256 of {"crv","kty","x","y"} in that order.
export async function publicKeyId(jwk) {
  const canonical = JSON.stringify({ crv: jwk.crv, kty: jwk.kty, x: jwk.x, y: jwk.y });
  return base64url(new Uint8Array(await subtle.digest('SHA-256', utf8.encode(canonical))));
}

async function importPublic(jwk) {
  const clean = checkPublicJwk(jwk);
  try {
    return await subtle.importKey('jwk', clean, { name: 'ECDH', namedCurve: 'P-256' }, false, []);
  } catch {
    throw new VaultError('bad-public-key', { sealed: true }); // the point is not on the curve
  }
}

async function aesKey(ikm, salt, info, usages) {
  const base = await subtle.importKey('raw', ikm, 'HKDF', false, ['deriveKey']);
  return subtle.deriveKey({ name: 'HKDF', hash: 'SHA-256', salt: utf8.encode(salt), info: utf8.encode(info) },
    base, { name: 'AES-GCM', length: 256 }, false, usages);
}

// ---- link keys ----

export function makeLinkKey() {
  return base64url(crypto.getRandomValues(new Uint8Array(32)));
}

// The address with any fragment cut and "#k=<key>" appended.
export function linkWithKey(address, key) {
  const hash = address.indexOf('#');
  return `${hash < 0 ? address : address.slice(0, hash)}#k=${key}`;
}

// The first `k` of the fragment's "&"-separated pairs that decodes to 32 bytes, else null.
export function keyFromLink(address) {
  const hash = address.indexOf('#');
  if (hash < 0) return null;
  for (const pair of address.slice(hash + 1).split('&')) {
    if (!pair.startsWith('k=')) continue;
    try {
      if (fromBase64url(pair.slice(2)).length === 32) return pair.slice(2);
    } catch {
      // not this one
    }
  }
  return null;
}

function linkKeyBytes(linkKey) {
  let bytes;
  try {
    bytes = fromBase64url(linkKey ?? '');
  } catch {
    bytes = null;
  }
  if (!bytes || bytes.length !== 32) {
    throw new VaultError('bad-link-key', {
      message: 'Der Schluessel im Link fehlt oder ist unvollstaendig.',
    });
  }
  return bytes;
}

function checkParts(parts, sealed) {
  for (const [name, value] of Object.entries(parts)) {
    if (typeof value !== 'string' || value === '') {
      throw new VaultError('bad-context', { sealed, message: `${name} fehlt.` });
    }
  }
}

// The link key used as a master key of the tenant, in the place (link, scope, field).
async function linkFieldKey(tenantId, linkKey, scope, field, usages) {
  checkParts({ tenantId, rowId: scope, column: field }, false);
  const key = await aesKey(linkKeyBytes(linkKey), labels.tenantSalt + tenantId,
    labels.field + JSON.stringify(['link', field]), usages);
  return { key, aad: utf8.encode(JSON.stringify(['ks', 1, tenantId, 'link', scope, field])) };
}

// Null stays null; anything else becomes "ksl1." text. `iv` is for fixed test vectors only.
export async function sealLinkField(tenantId, linkKey, scope, field, value, iv = undefined) {
  if (value === null || value === undefined) return null;
  const text = jsonText(value, false);
  const { key, aad } = await linkFieldKey(tenantId, linkKey, scope, field, ['encrypt']);
  const plain = utf8.encode(text);
  const padded = new Uint8Array(paddedLength(plain.length)).fill(0x20);
  padded.set(plain);
  const nonce = iv ?? crypto.getRandomValues(new Uint8Array(IV_BYTES));
  const sealed = new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv: nonce, additionalData: aad },
    key, padded));
  return `ksl1.${base64url(concat(nonce, sealed))}`;
}

export async function openLinkField(tenantId, linkKey, scope, field, text) {
  if (text === null || text === undefined) return null;
  if (typeof text !== 'string' || !text.startsWith('ksl1.') || text.length <= 5) {
    throw new VaultError('not-encrypted', { message: 'Das Feld ist nicht verschluesselt.' });
  }
  const bytes = fromBase64url(text.slice(5));
  const { key, aad } = await linkFieldKey(tenantId, linkKey, scope, field, ['decrypt']);
  if (bytes.length < IV_BYTES + TAG_BYTES) throw new VaultError('decrypt-failed');
  let plain;
  try {
    plain = await subtle.decrypt({ name: 'AES-GCM', iv: bytes.slice(0, IV_BYTES), additionalData: aad },
      key, bytes.slice(IV_BYTES));
    return JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(plain));
  } catch {
    throw new VaultError('decrypt-failed');
  }
}

// ---- sealed fields ----

// `where`: { table, column, rowId? }. `fixed` ({ ephemeral: private JWK, iv }) is for test
// vectors only; otherwise the ephemeral pair and the IV are fresh.
export async function sealField(tenantId, recipientJwk, where, value, fixed = undefined) {
  checkParts({ tenantId, table: where?.table, column: where?.column }, true);
  const text = jsonText(value, true);
  const recipient = await importPublic(recipientJwk);
  const recipientId = await publicKeyId(recipientJwk);
  let ephemeral;
  let point;
  if (fixed?.ephemeral) {
    const { kty, crv, x, y, d } = fixed.ephemeral;
    ephemeral = await subtle.importKey('jwk', { kty, crv, x, y, d },
      { name: 'ECDH', namedCurve: 'P-256' }, false, ['deriveBits']);
    point = concat(new Uint8Array([4]), fromBase64url(x), fromBase64url(y));
  } else {
    const pair = await subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, false, ['deriveBits']);
    ephemeral = pair.privateKey;
    point = new Uint8Array(await subtle.exportKey('raw', pair.publicKey));
  }
  if (point.length !== POINT_BYTES) throw new VaultError('bad-envelope', { sealed: true });
  const shared = new Uint8Array(await subtle.deriveBits({ name: 'ECDH', public: recipient }, ephemeral, 256));
  const key = await aesKey(shared, labels.seal,
    JSON.stringify(['ks', 1, 'seal', tenantId, recipientId, base64url(point)]), ['encrypt']);
  shared.fill(0);
  const aad = ['ks', 1, 'seal', 'field', tenantId, where.table, where.column, recipientId];
  if (where.rowId !== undefined && where.rowId !== null) aad.push(where.rowId);
  const iv = fixed?.iv ?? crypto.getRandomValues(new Uint8Array(IV_BYTES));
  const sealed = new Uint8Array(await subtle.encrypt(
    { name: 'AES-GCM', iv, additionalData: utf8.encode(JSON.stringify(aad)) }, key, utf8.encode(text)));
  return `ksm1.${base64url(concat(point, iv, sealed))}`;
}
