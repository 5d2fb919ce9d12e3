// The browser module's formats under Node's WebCrypto, against the vectors of the independent
// implementation that the C++ library is also checked against (tests/vault/vectors.json).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import {
  checkPublicJwk, fromBase64url, keyFromLink, linkWithKey, openLinkField, publicKeyId,
  sealField, sealLinkField,
} from '../../web/public/assets/vault/vault.js';

const vectors = JSON.parse(readFileSync(new URL('../vault/vectors.json', import.meta.url), 'utf8'));

async function codeOf(promise) {
  try {
    await promise;
  } catch (e) {
    return e.code;
  }
  return 'no error';
}

test('link-key fields: exact texts with fixed IVs, and they open', async () => {
  const { key, scope, fields } = vectors.link;
  for (const f of fields) {
    const text = await sealLinkField(vectors.tenantId, key, scope, f.field, f.value, fromBase64url(f.iv));
    assert.equal(text, f.text);
    assert.deepEqual(await openLinkField(vectors.tenantId, key, scope, f.field, f.text), f.value);
    // Fresh IVs: a second text, and it opens too.
    const fresh = await sealLinkField(vectors.tenantId, key, scope, f.field, f.value);
    assert.notEqual(fresh, f.text);
    assert.deepEqual(await openLinkField(vectors.tenantId, key, scope, f.field, fresh), f.value);
  }
  const f = fields[0];
  assert.equal(await codeOf(openLinkField(vectors.tenantId, key, 'conversations/other', f.field, f.text)),
    'decrypt-failed');
  assert.equal(await codeOf(openLinkField(vectors.tenantId, key.slice(0, 42), scope, f.field, f.text)),
    'bad-link-key');
  assert.equal(await codeOf(openLinkField(vectors.tenantId, key, scope, f.field, vectors.fields[0].text)),
    'not-encrypted');
});

test('link addresses carry the key in the fragment', () => {
  for (const a of vectors.linkAddresses) assert.equal(linkWithKey(a.address, vectors.link.key), a.withKey);
  for (const a of vectors.linkFragments) assert.equal(keyFromLink(a.address), a.key, a.address);
});

test('sealed fields: exact texts with a fixed ephemeral key and IV', async () => {
  const { recipient, fields } = vectors.sealed;
  const { d, ...recipientJwk } = recipient;
  assert.ok(d);
  for (const f of fields) {
    const where = { table: f.table, column: f.column, rowId: f.rowId };
    const text = await sealField(vectors.tenantId, recipientJwk, where, f.value,
      { ephemeral: f.ephemeral, iv: fromBase64url(f.iv) });
    assert.equal(text, f.text);
    const fresh = await sealField(vectors.tenantId, recipientJwk, where, f.value);
    assert.equal(fromBase64url(fresh.slice(5))[0], 4); // an uncompressed ephemeral point first
  }
});

test('public keys: ids, and every refused JWK', async () => {
  for (const k of vectors.publicKeys) assert.equal(await publicKeyId(k.jwk), k.keyId);
  for (const { name, jwk } of vectors.errors.publicJwks) {
    assert.equal(await codeOf(sealField(vectors.tenantId, jwk, { table: 't', column: 'c' }, 1)),
      'bad-public-key', name);
  }
  for (const text of vectors.errors.base64url) {
    assert.throws(() => fromBase64url(text), { code: 'bad-encoding' }, JSON.stringify(text));
  }
  assert.deepEqual(checkPublicJwk(vectors.publicKeys[0].jwk), vectors.publicKeys[0].jwk);
});
