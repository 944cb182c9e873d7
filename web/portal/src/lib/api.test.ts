import { describe, expect, it, vi } from 'vitest';
import { adminCall, getOptional, UNAUTHORIZED_TEXT, UnauthorizedError } from './api';

function answer(status: number, body: string, statusText = '') {
  return new Response(status === 204 ? null : body, { status, statusText });
}

function deps(res: Response, token: string | null = 'zt_admin_x') {
  const fetch = vi.fn(async (_p: RequestInfo | URL, _i?: RequestInit) => res.clone());
  return { fetch: fetch as unknown as typeof globalThis.fetch, token: () => token, calls: fetch };
}

describe('admin call errors', () => {
  it.each([
    [400, '{"error":{"code":"bad_request","message":"name is required","type":"invalid_request_error"}}', 'Bad Request', 'name is required'],
    [409, '{"message":"already exists"}', 'Conflict', 'already exists'],
    [404, '404 page not found\n', 'Not Found', 'HTTP 404 Not Found — is zanto-ai up to date? Run make restart-ai (missing admin route or bad path).'],
    [405, '', 'Method Not Allowed', 'HTTP 405 Method Not Allowed — zanto-ai is stale. Run make restart-ai and reload.'],
    [404, '{"error":{"message":"provider \\"x\\" does not exist"}}', 'Not Found', 'provider "x" does not exist'],
    [500, 'boom', 'Internal Server Error', 'Internal Server Error'],
    [502, '{"error":{}}', '', 'HTTP 502'],
    [503, '', '', 'HTTP 503'],
  ])('%i %j → %s', async (status, body, statusText, text) => {
    const d = deps(answer(status, body, statusText));
    await expect(adminCall('/admin/v1/x', {}, d)).rejects.toThrow(text);
  });

  it('turns 401 into the unauthorized condition', async () => {
    const d = deps(answer(401, '{"error":{"message":"invalid bearer token"}}'));
    const err = await adminCall('/admin/v1/x', {}, d).catch((e) => e);
    expect(err).toBeInstanceOf(UnauthorizedError);
    expect(err.message).toBe(UNAUTHORIZED_TEXT);
    expect(UNAUTHORIZED_TEXT).toBe(
      'This server has auth.enabled: true. Paste a valid bearer token (OIDC access token or admin API key) and click "Use token".',
    );
  });
});

describe('routes an older gateway lacks', () => {
  it('reads a 404 as "not there" and passes every other failure on', async () => {
    expect(await getOptional('/admin/v1/prices', deps(answer(404, '404 page not found\n', 'Not Found')))).toBeNull();
    expect(await getOptional('/admin/v1/prices', deps(answer(200, '{"currency":"USD"}')))).toEqual({ currency: 'USD' });
    await expect(getOptional('/admin/v1/prices', deps(answer(500, 'boom', 'Internal Server Error')))).rejects.toThrow('Internal Server Error');
    await expect(getOptional('/admin/v1/prices', deps(answer(401, '')))).rejects.toBeInstanceOf(UnauthorizedError);
  });
});

describe('admin call success', () => {
  it('yields nothing for 204', async () => {
    const d = deps(answer(204, ''));
    await expect(adminCall('/admin/v1/x', { method: 'DELETE' }, d)).resolves.toBeUndefined();
  });

  it('parses JSON answers', async () => {
    const d = deps(answer(200, '{"providers":null}'));
    await expect(adminCall('/admin/v1/providers', {}, d)).resolves.toEqual({ providers: null });
  });

  it('adds the bearer token and the JSON type, but keeps headers already set', async () => {
    const d = deps(answer(200, '{}'));
    await adminCall('/admin/v1/x', { method: 'POST', body: '{}' }, d);
    let h = new Headers(d.calls.mock.calls[0][1]!.headers);
    expect(h.get('Authorization')).toBe('Bearer zt_admin_x');
    expect(h.get('Content-Type')).toBe('application/json');

    await adminCall('/admin/v1/x', { method: 'POST', body: 'a=b', headers: { Authorization: 'Bearer other', 'Content-Type': 'text/plain' } }, d);
    h = new Headers(d.calls.mock.calls[1][1]!.headers);
    expect(h.get('Authorization')).toBe('Bearer other');
    expect(h.get('Content-Type')).toBe('text/plain');
  });

  it('sends no token and no type when there is none to send', async () => {
    const d = deps(answer(200, '{}'), null);
    await adminCall('/admin/v1/x', {}, d);
    const h = new Headers(d.calls.mock.calls[0][1]!.headers);
    expect(h.has('Authorization')).toBe(false);
    expect(h.has('Content-Type')).toBe(false);
  });
});
