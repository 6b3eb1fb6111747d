// A small stand-in for the project server: the real page assets, and the
// same JSON API over an in-memory task list, enough to drive the renderer.
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { randomUUID } from 'node:crypto';

const web = new URL('../../assets/web/', import.meta.url);
const ASSETS = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/app.js': ['app.js', 'text/javascript; charset=utf-8'],
  '/sdk.mjs': ['sdk.mjs', 'text/javascript; charset=utf-8'],
  '/app.css': ['app.css', 'text/css; charset=utf-8'],
};

const T = 'Record("models::Task")';
const route = (id, access, write, parameters, result) =>
  ({ id, entry: id, access, write, actor: false, parameters: parameters.map(([name, type]) => ({ name, type })), result });

export const SCHEMA = {
  ok: true, schema: 'vorlan.web-api/0.2', name: 'Fixture', module: 'fixture.main', project_sha256: 'f'.repeat(64),
  storage_scope: 'personal', storage_version: 1,
  extensions: { files: true, changes: true, connectors: [], webhooks: [] },
  records: { 'models::Task': { done: 'Bool', id: 'Int', title: 'String' } },
  routes: [
    route('list', 'user', false, [], `List(${T})`),
    route('create', 'user', true, [['title', 'String']], 'Result(Int)'),
    route('complete', 'user', true, [['id', 'Int'], ['done', 'Bool']], 'Result(Bool)'),
    route('rename', 'user', true, [['id', 'Int'], ['title', 'String']], 'Result(Bool)'),
    route('remove', 'user', true, [['id', 'Int']], 'Result(Bool)'),
    route('bump', 'user', true, [['amount', 'Int']], 'Int'),
    route('search', 'user', false, [['query', 'String'], ['offset', 'Int'], ['limit', 'Int']], 'Record("models::Page")'),
    route('admin_add', 'admin', true, [['title', 'String']], 'Result(Int)'),
    route('note', 'user', true, [['text', 'String'], ['flag', 'Bool'], ['kind', 'String'], ['task', 'Int']], 'Unit'),
  ],
};

export const UI = [
  ['page', 'Fixture board', 'Plain <b>text</b> only'],
  ['view', 'tasks', 'Tasks', 'Everything to do'],
  ['form', 'new', 'New task', 'create'],
  ['input', 'new', 'title', 'Title', ''],
  ['table', 'tasks', 'list'],
  ['column', 'tasks', 'id', 'ID'],
  ['column', 'tasks', 'title', 'Title'],
  ['column', 'tasks', 'done', 'Done'],
  ['action', 'tasks', 'complete', 'Toggle', 'id=@id', 'done=!@done'],
  ['action', 'tasks', 'rename', 'Rename', 'id=@id', 'title=?'],
  ['action', 'tasks', 'remove', 'Delete', 'id=@id'],
  ['form', 'admin', 'Admin only', 'admin_add'],
  ['input', 'admin', 'title', 'Admin title', ''],
  ['form', 'bumper', 'Bump', 'bump'],
  ['number', 'bumper', 'amount', 'Amount', '1'],
  ['changes', 'updates'],
  ['endview'],
  ['view', 'paged', 'Paged', 'Two per page'],
  ['group', 'box', 'Box', 'columns'],
  ['text', 'Inside the group'],
  ['collection', 'pages', 'search', '2'],
  ['column', 'pages', 'title', 'Title'],
  ['action', 'pages', 'remove', 'Delete', 'id=@id'],
  ['endgroup'],
  ['endview'],
  ['view', 'files', 'Files', 'Attachments'],
  ['files', 'attach', 'Attachments'],
  ['endview'],
];

// A screen without views, with every kind of form field.
export const FLAT_UI = [
  ['page', 'Flat board', 'No views'],
  ['text', 'Hello there'],
  ['form', 'n', 'Note', 'note'],
  ['textarea', 'n', 'text', 'Text', 'first line'],
  ['checkbox', 'n', 'flag', 'Flag', 'true'],
  ['select', 'n', 'kind', 'Kind', 'b', 'a', 'Option A', 'b', 'Option B'],
  ['lookup', 'n', 'task', 'Task', 'list', 'id', 'title'],
  ['table', 'tasks', 'list'],
  ['column', 'tasks', 'title', 'Title'],
  ['connector', 'wx', 'Weather <now>', 'weather'],
];

export async function startFixture({ ui = UI } = {}) {
  const users = new Map();  // username -> {password, user}
  const sessions = new Map();  // token -> user
  const state = { tasks: [], next: 1, files: [], revision: 0, calls: [], bumps: [], notes: [] };
  const reply = (res, status, body, headers = {}) => {
    res.writeHead(status, { 'content-type': 'application/json', connection: 'close', ...headers });
    res.end(JSON.stringify(body));
  };
  const fail = (res, status, error) => reply(res, status, { ok: false, error });
  const ok = (value) => ({ ok: true, value });

  function run(id, args) {
    const find = (key) => state.tasks.find((task) => task.id === key);
    switch (id) {
      case 'list': return state.tasks.map((task) => ({ ...task }));
      case 'create': {
        const title = args[0].trim();
        if (title === '') return { ok: false, error: 'Title must contain 1-200 characters.' };
        state.tasks.push({ id: String(state.next), title, done: false });
        state.next += 1;
        return ok(String(state.next - 1));
      }
      case 'complete': { const task = find(args[0]); if (!task) return { ok: false, error: 'Task not found.' }; task.done = args[1]; return ok(true); }
      case 'rename': { const task = find(args[0]); if (!task) return { ok: false, error: 'Task not found.' }; task.title = args[1]; return ok(true); }
      case 'remove': {
        const before = state.tasks.length;
        state.tasks = state.tasks.filter((task) => task.id !== args[0]);
        return before === state.tasks.length ? { ok: false, error: 'Task not found.' } : ok(true);
      }
      case 'bump': state.bumps.push(args[0]); return args[0];
      case 'search': {
        const [query, offset, limit] = args;
        const matches = state.tasks.filter((task) => task.title.toLowerCase().includes(query.toLowerCase()));
        const items = matches.slice(Number(offset), Number(offset) + Number(limit));
        return { items, total: String(matches.length), offset, limit };
      }
      case 'admin_add': return ok('0');
      case 'note': state.notes.push(args); return null;
      default: throw new Error(id);
    }
  }

  const server = http.createServer((req, res) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size <= 1 << 20) chunks.push(chunk);
    });
    req.on('end', () => {
      const path = req.url;
      if (req.method === 'GET' && ASSETS[path]) {
        const [file, type] = ASSETS[path];
        res.writeHead(200, { 'content-type': type, connection: 'close' });
        res.end(readFileSync(new URL(file, web)));
        return;
      }
      const cookie = /(?:^|;\s*)sid=([^;]*)/.exec(req.headers.cookie ?? '')?.[1];
      const user = cookie ? sessions.get(cookie) : undefined;
      if (req.method === 'GET') {
        if (path === '/api/schema') return reply(res, 200, SCHEMA);
        if (path === '/api/ui') return reply(res, 200, { ok: true, ui });
        if (path === '/api/session') {
          if (!user) return fail(res, 401, 'AUTH: login required');
          return reply(res, 200, { ok: true, user, csrf: 'csrf-' + cookie });
        }
        return fail(res, 404, 'NOT_FOUND: unknown route');
      }
      if (req.headers['x-vorlan-client'] !== '1' || req.headers['content-type'] !== 'application/json') {
        return fail(res, 403, 'FORBIDDEN: client header required');
      }
      let body;
      try { body = JSON.parse(Buffer.concat(chunks).toString('utf8')); } catch { return fail(res, 422, 'INPUT: JSON'); }
      if (path === '/auth/register') {
        if (users.has(body.username)) return fail(res, 409, 'CONFLICT: username already exists');
        const created = { id: String(users.size + 1), username: body.username, role: 'user' };
        users.set(body.username, { password: body.password, user: created });
        return reply(res, 200, { ok: true, user: created });
      }
      if (path === '/auth/login') {
        const entry = users.get(body.username);
        if (!entry || entry.password !== body.password) return fail(res, 401, 'AUTH: invalid username or password');
        const token = randomUUID();
        sessions.set(token, entry.user);
        return reply(res, 200, { ok: true, user: entry.user, csrf: 'csrf-' + token }, { 'set-cookie': `sid=${token}; Path=/; HttpOnly; SameSite=Strict` });
      }
      if (cookie && !user) return fail(res, 401, 'AUTH: login required');
      if (user && req.headers['x-vorlan-csrf'] !== 'csrf-' + cookie) return fail(res, 403, 'FORBIDDEN: CSRF token mismatch');
      if (!user) return fail(res, 401, 'AUTH: login required');
      state.calls.push(path);
      if (path === '/auth/logout') {
        sessions.delete(cookie);
        return reply(res, 200, { ok: true }, { 'set-cookie': 'sid=; Path=/; Max-Age=0' });
      }
      if (path === '/ext/connect/weather') return reply(res, 200, { ok: true, data: { sky: '<i>clear</i>', temp: '21' } });
      if (path === '/ext/changes') return reply(res, 200, { ok: true, cursor: 'rev-' + state.revision });
      if (path === '/ext/files/list') {
        return reply(res, 200, { ok: true, files: state.files.map(({ base64, ...info }) => info) });
      }
      if (path === '/ext/files/put') {
        const bytes = Buffer.from(body.base64, 'base64').length;
        state.files.push({ id: body.id, name: body.name, mime: body.mime, bytes, sha256: 'x', created: 1, base64: body.base64 });
        state.revision += 1;
        return reply(res, 200, { ok: true, id: body.id, bytes, sha256: 'x', replayed: false });
      }
      if (path === '/ext/files/get') {
        const file = state.files.find((f) => f.id === body.id);
        if (!file) return fail(res, 404, 'NOT_FOUND: file not found');
        return reply(res, 200, { ok: true, file: { name: file.name, mime: file.mime, sha256: file.sha256, base64: file.base64 } });
      }
      if (path === '/ext/files/delete') {
        state.files = state.files.filter((f) => f.id !== body.id);
        state.revision += 1;
        return reply(res, 200, { ok: true, deleted: true });
      }
      const id = path.startsWith('/api/') ? path.slice(5) : '';
      const found = SCHEMA.routes.find((r) => r.id === id);
      if (!found) return fail(res, 404, 'NOT_FOUND: unexported route');
      if (found.access === 'admin' && user.role !== 'admin') return fail(res, 403, 'FORBIDDEN: administrator required');
      if (typeof body.request_id !== 'string' || !Array.isArray(body.args)) return fail(res, 422, 'INPUT: bad call');
      const result = run(id, body.args);
      if (found.write) state.revision += 1;
      return reply(res, 200, { ok: true, result, steps: 1 });
    });
  });
  server.requestTimeout = 5000;
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    state,
    sessions,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
