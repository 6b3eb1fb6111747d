// The client library against a scripted fetch: headers, CSRF, retries,
// paging and change polling.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createClient, VorlanError } from '../../assets/web/sdk.mjs';

const BASE = 'http://127.0.0.1:4000';

function scripted(handler) {
  const calls = [];
  const fetch = async (url, init) => {
    calls.push({ url, init, body: init.body === undefined ? undefined : JSON.parse(init.body) });
    const out = await handler(url, init, calls.length);
    if (out instanceof Error) throw out;
    const [status, body] = out;
    return new Response(typeof body === 'string' ? body : JSON.stringify(body), { status });
  };
  return { calls, client: createClient({ baseURL: BASE, fetch }) };
}

test('baseURL must be a bare HTTP(S) origin', () => {
  for (const good of ['http://127.0.0.1:4000', 'https://example.com/', 'http://EXAMPLE.com']) {
    assert.doesNotThrow(() => createClient({ baseURL: good, fetch: async () => {} }), good);
  }
  for (const bad of ['ftp://example.com/', 'http://u:p@example.com/', 'http://example.com/app/', 'http://example.com/?',
    'http://example.com/?a=1', 'http://example.com/#x', 'not a url', '']) {
    assert.throws(() => createClient({ baseURL: bad, fetch: async () => {} }), { message: 'baseURL must be an HTTP(S) origin' }, bad);
  }
});

test('POST carries the client, origin and CSRF headers; 401 forgets the CSRF value', async () => {
  const { calls, client } = scripted((url, init, n) => {
    if (url.endsWith('/auth/login')) return [200, { ok: true, csrf: 'c1', user: { id: '1', username: 'alice', role: 'user' } }];
    if (n === 3) return [401, { ok: false, error: 'AUTH: login required' }];
    return [200, { ok: true, result: null, steps: 1 }];
  });
  await client.login('alice', 'secret');
  assert.equal(calls[0].init.method, 'POST');
  assert.equal(calls[0].init.credentials, 'same-origin');
  assert.deepEqual(calls[0].init.headers, { 'Content-Type': 'application/json', 'X-Vorlan-Client': '1', Origin: BASE });
  assert.deepEqual(calls[0].body, { username: 'alice', password: 'secret' });
  await client.call('list', []);
  assert.equal(calls[1].url, BASE + '/api/list');
  assert.equal(calls[1].init.headers['X-Vorlan-CSRF'], 'c1');
  await assert.rejects(client.call('list', [], { requestId: 'r-1' }), (error) =>
    error instanceof VorlanError && error.status === 401 && error.message === 'AUTH: login required' && error.requestId === 'r-1');
  await client.call('list', []);
  assert.equal(calls[3].init.headers['X-Vorlan-CSRF'], undefined);
});

test('GETs carry no body and no client header; errors without text read HTTP status', async () => {
  const { calls, client } = scripted(() => [502, 'gateway down']);
  await assert.rejects(client.schema(), { message: 'HTTP 502', status: 502 });
  assert.equal(calls[0].url, BASE + '/api/schema');
  assert.equal(calls[0].init.method, 'GET');
  assert.equal(calls[0].init.body, undefined);
  assert.equal(calls[0].init.headers['X-Vorlan-Client'], undefined);
  const ok = scripted(() => [200, { ok: false, error: 'INPUT: nope' }]);
  await assert.rejects(ok.client.ui(), { message: 'INPUT: nope', status: 200 });
});

test('a transport failure is retried once with the identical body; replies never are', async () => {
  const flaky = scripted((url, init, n) => (n === 1 ? new TypeError('fetch failed') : [200, { ok: true, result: '1', steps: 3 }]));
  const reply = await flaky.client.call('create', ['x']);
  assert.equal(reply.result, '1');
  assert.equal(flaky.calls.length, 2);
  assert.equal(flaky.calls[0].init.body, flaky.calls[1].init.body);
  assert.match(flaky.calls[0].body.request_id, /^[0-9a-f-]{36}$/);

  const down = scripted(() => new TypeError('fetch failed'));
  await assert.rejects(down.client.call('create', ['x']), TypeError);
  assert.equal(down.calls.length, 2);

  const refused = scripted(() => [503, { ok: false, error: 'DATABASE: storage unavailable; retry the same request id' }]);
  await assert.rejects(refused.client.call('create', ['x']), { status: 503 });
  assert.equal(refused.calls.length, 1);

  const other = scripted(() => new RangeError('not transport'));
  await assert.rejects(other.client.call('create', ['x']), RangeError);
  assert.equal(other.calls.length, 1);
});

test('route and connector ids are checked before any request', async () => {
  const { calls, client } = scripted(() => [200, { ok: true }]);
  for (const bad of ['', 'a/b', '../x', 'x?y', 'a'.repeat(65), 'é', 7]) {
    await assert.rejects(client.call(bad, []), { message: 'invalid route' });
    await assert.rejects(client.connect(bad), { message: 'invalid connector' });
  }
  assert.equal(calls.length, 0);
  await client.connect('weather_1');
  assert.equal(calls[0].url, BASE + '/ext/connect/weather_1');
  assert.deepEqual(calls[0].body, {});
});

test('page checks its query before sending and its reply after', async () => {
  const { calls, client } = scripted(() => [200, { ok: true }]);
  for (const options of [{ limit: '0' }, { limit: '101' }, { limit: '010' }, { limit: '+5' }, { offset: '-1' },
    { offset: '9223372036854775808' }, { offset: 5 }, { query: 'x'.repeat(101) }, { query: null }]) {
    await assert.rejects(client.page('search', options), { message: 'invalid page query, offset or limit' }, JSON.stringify(options));
  }
  assert.equal(calls.length, 0);

  const item = { id: '1' };
  const cases = [
    [{ items: [item, item], total: '5', offset: '0', limit: '2' }, null],
    [{ items: [item], total: '5', offset: '4', limit: '2' }, null],
    [{ items: [], total: '0', offset: '0', limit: '2' }, null],
    [{ items: [], total: '3', offset: '6', limit: '2' }, null],
    [{ items: [item, item, item], total: '5', offset: '0', limit: '2' }, 'invalid page response'],
    [{ items: [item], total: '5', offset: '0', limit: '2' }, 'inconsistent page count'],
    [{ items: [item, item], total: '5', offset: '4', limit: '2' }, 'inconsistent page count'],
    [{ items: [item], total: '3', offset: '6', limit: '2' }, 'inconsistent page count'],
    [{ items: [item, item], total: '5', offset: '1', limit: '2' }, 'invalid page response', '0'],
    [{ items: [item, item], total: '5', offset: '0', limit: '3' }, 'invalid page response', '0'],
    [{ items: [null], total: '1', offset: '0', limit: '2' }, 'invalid page response'],
    [{ items: [[1]], total: '1', offset: '0', limit: '2' }, 'invalid page response'],
    [{ items: [], total: 0, offset: '0', limit: '2' }, 'invalid page response'],
    [{ items: [], total: '0', offset: '0', limit: '2', extra: 1 }, 'invalid page response'],
    [{ total: '0', offset: '0', limit: '2' }, 'invalid page response'],
  ];
  for (const [page, error, sent = page.offset] of cases) {
    const run = scripted(() => [200, { ok: true, result: page, steps: 1 }]);
    const promise = run.client.page('search', { offset: sent, limit: '2' });
    if (error === null) assert.deepEqual(await promise, page);
    else await assert.rejects(promise, { message: error }, JSON.stringify(page));
    assert.deepEqual(run.calls[0].body.args, ['', sent, '2']);
  }
});

test('files travel as Base64 and are limited to 256 KiB', async () => {
  const bytes = new Uint8Array(300).map((_, i) => (i * 7) % 256);
  const stored = Buffer.from(bytes).toString('base64');
  const { calls, client } = scripted((url) => url.endsWith('/get')
    ? [200, { ok: true, file: { name: 'a.bin', mime: 'application/octet-stream', sha256: 'x', base64: stored } }]
    : [200, { ok: true, files: [] }]);
  await client.files.upload({ name: 'a.bin', bytes }, { id: 'file-1' });
  assert.deepEqual(calls[0].body, { id: 'file-1', name: 'a.bin', mime: 'application/octet-stream', base64: stored });
  const file = await client.files.download('file-1');
  assert.deepEqual(file.bytes, bytes);
  assert.equal(file.name, 'a.bin');
  assert.deepEqual(await client.files.list(), []);
  for (const bad of [new Uint8Array(262145), [1, 2], 'text', undefined]) {
    await assert.rejects(client.files.upload({ name: 'x', bytes: bad }), { message: 'file requires Uint8Array, maximum 256 KiB' });
  }
  await client.files.upload({ name: 'max', bytes: new Uint8Array(262144), mime: 'text/plain' });
  assert.equal(calls.at(-1).body.mime, 'text/plain');
  assert.match(calls.at(-1).body.id, /^[0-9a-f-]{36}$/);
});

test('watchChanges reports changed cursors and stops on stop, login and 401', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const { client: idle } = scripted(() => [200, { ok: true }]);
  for (const options of [{ intervalMs: 499 }, { intervalMs: 60001 }, { intervalMs: 1000.5 }, { onError: 3 }]) {
    assert.throws(() => idle.watchChanges(() => {}, options), { message: 'invalid watch options' });
  }
  assert.throws(() => idle.watchChanges(null), { message: 'invalid watch options' });

  const cursors = ['a', 'a', 'b', 'b', 'c'];
  const { calls, client } = scripted((url) => url.endsWith('/auth/login') ? [200, { ok: true, csrf: 'k' }]
    : [200, { ok: true, cursor: cursors.shift() ?? 'z' }]);
  const seen = [];
  const flush = async () => { for (let i = 0; i < 10; i += 1) await new Promise((r) => setImmediate(r)); };
  const stop = client.watchChanges((reply) => seen.push(reply.cursor), { intervalMs: 500 });
  await flush();
  for (let i = 0; i < 4; i += 1) { t.mock.timers.tick(500); await flush(); }
  assert.deepEqual(seen, ['b', 'c']);
  stop();
  const before = calls.length;
  t.mock.timers.tick(5000);
  await flush();
  assert.equal(calls.length, before);

  // A login moves the epoch: the running loop ends by itself.
  client.watchChanges(() => seen.push('late'), { intervalMs: 500 });
  await flush();
  await client.login('alice', 'pw');
  const afterLogin = calls.length;
  t.mock.timers.tick(5000);
  await flush();
  assert.equal(calls.length, afterLogin);

  const errors = [];
  let n = 0;
  const failing = scripted(() => (++n === 2 ? [401, { ok: false, error: 'AUTH: login required' }] : n === 1 ? [500, { ok: false, error: 'boom' }] : [200, { ok: true, cursor: 'q' }]));
  failing.client.watchChanges(() => {}, { intervalMs: 500, onError: (e) => errors.push(e.status) });
  await flush();
  t.mock.timers.tick(500);
  await flush();
  t.mock.timers.tick(5000);
  await flush();
  assert.deepEqual(errors, [500, 401]);
  assert.equal(failing.calls.length, 2);
});
