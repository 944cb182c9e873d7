import { webcrypto } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { base64url, challengeOf, chooseToken, newState, newVerifier } from './auth';

const c = webcrypto as unknown as Crypto;

describe('PKCE', () => {
  it('makes a 43-character verifier and a 22-character state in unpadded base64url', () => {
    for (let i = 0; i < 20; i++) {
      const v = newVerifier(c);
      const s = newState(c);
      expect(v).toMatch(/^[A-Za-z0-9_-]{43}$/);
      expect(s).toMatch(/^[A-Za-z0-9_-]{22}$/);
    }
    expect(newVerifier(c)).not.toBe(newVerifier(c));
  });

  it('derives the S256 challenge of a known verifier', async () => {
    expect(await challengeOf('dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk', c)).toBe('E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM');
  });

  it('encodes the characters that differ from plain base64', () => {
    expect(base64url(new Uint8Array([0xfb, 0xff, 0xbf]))).toBe('-_-_');
    expect(base64url(new Uint8Array([0xff]))).toBe('_w');
  });
});

describe('token choice', () => {
  it.each([
    [{ access_token: 'a', id_token: 'i' }, false, 'a'],
    [{ access_token: 'a', id_token: 'i' }, true, 'i'],
    [{ id_token: 'i' }, true, 'i'],
  ])('%j prefer_id_token=%s → %s', (answer, prefer, token) => {
    expect(chooseToken(answer, prefer).token).toBe(token);
  });

  it('fails without the tokens it needs', () => {
    expect(() => chooseToken({ access_token: 'a' }, true)).toThrow('This IdP requires an id_token (prefer_id_token) but none was returned.');
    expect(() => chooseToken({}, false)).toThrow('OIDC token exchange succeeded but returned no access_token/id_token.');
  });
});
