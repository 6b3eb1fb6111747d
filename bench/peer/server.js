'use strict';
// Benchmark twin of the project server for `make bench-web`: the taskboard
// routes (list, create, complete) or the community board's (create_post,
// feed; --routes community), the change cursor and two assets, served
// by Node.js with better-sqlite3. It is measured against the real server and
// never used by the product.
//
//   node server.js --db FILE --assets DIR --sha PROJECT_SHA256 [--shared]
//                  [--users N] [--port P] [--routes taskboard|community]
//
// Prints one JSON line once listening: the URL and, per generated user, a
// session token and its CSRF value (the twin has no login: sessions are
// made at start-up, stored by token hash like the real ones).

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const Database = require('better-sqlite3');

function options(argv) {
  const out = { port: 0, users: 16, shared: false, routes: 'taskboard' };
  for (let i = 2; i < argv.length; i++) {
    const name = argv[i];
    if (name === '--shared') out.shared = true;
    else if (name === '--db') out.db = argv[++i];
    else if (name === '--assets') out.assets = argv[++i];
    else if (name === '--sha') out.sha = argv[++i];
    else if (name === '--users') out.users = Number(argv[++i]);
    else if (name === '--port') out.port = Number(argv[++i]);
    else if (name === '--routes') out.routes = argv[++i];
    else throw new Error('unknown option ' + name);
  }
  if (!out.db || !out.assets || !out.sha) throw new Error('--db, --assets and --sha are required');
  return out;
}

const opts = options(process.argv);
const SHARED_OWNER = 'vorlan:shared';
const SESSION_SECONDS = 43200;
const RECEIPT_SECONDS = 3600;
const BODY_LIMIT = 65536;
const CSP = "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; base-uri 'none'; " +
  "frame-ancestors 'none'; form-action 'self'";
const TASK_TYPE = 'List(Record("taskboard.models::Task"))';
const POST_TYPE = 'List(Record("community.models::Post"))';
const REASONS = { 200: 'OK', 400: 'Bad Request', 401: 'Unauthorized', 403: 'Forbidden', 404: 'Not Found',
  409: 'Conflict', 422: 'Unprocessable Content', 429: 'Too Many Requests', 503: 'Service Unavailable' };

const sha256 = (text) => crypto.createHash('sha256').update(text).digest('hex');
const csrfOf = (token) => sha256('vorlan-csrf-v01\0' + token);
const now = () => Math.floor(Date.now() / 1000);

// ---------------------------------------------------------------- database

const db = new Database(opts.db);
db.pragma('journal_mode = WAL');
db.pragma('synchronous = FULL');
db.pragma('foreign_keys = ON');
db.exec(`
CREATE TABLE IF NOT EXISTS users(id TEXT PRIMARY KEY,username TEXT NOT NULL UNIQUE,password_hash TEXT NOT NULL,
  role TEXT NOT NULL CHECK(role IN ('user','admin')),created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sessions(token_hash TEXT PRIMARY KEY,user_id TEXT NOT NULL REFERENCES users(id),
  expires INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS sessions_user ON sessions(user_id);
CREATE TABLE IF NOT EXISTS kv(owner TEXT NOT NULL REFERENCES users(id),key TEXT NOT NULL,value TEXT NOT NULL,
  PRIMARY KEY(owner,key));
CREATE TABLE IF NOT EXISTS requests(owner TEXT NOT NULL REFERENCES users(id),request_id TEXT NOT NULL,
  request_hash TEXT NOT NULL,response TEXT NOT NULL,expires INTEGER NOT NULL,PRIMARY KEY(owner,request_id));
CREATE TABLE IF NOT EXISTS web_revisions(owner TEXT PRIMARY KEY REFERENCES users(id),revision INTEGER NOT NULL);
`);
db.prepare("INSERT OR IGNORE INTO users VALUES(?,'$vorlan:shared','','user',0)").run(SHARED_OWNER);

const sql = {
  session: db.prepare('SELECT u.id,u.username,u.role FROM sessions s JOIN users u ON u.id=s.user_id ' +
    'WHERE s.token_hash=? AND s.expires>?'),
  expire: db.prepare('DELETE FROM requests WHERE expires<=?'),
  receipt: db.prepare('SELECT request_hash,response FROM requests WHERE owner=? AND request_id=?'),
  rows: db.prepare('SELECT key,value FROM kv WHERE owner=? ORDER BY key'),
  clear: db.prepare('DELETE FROM kv WHERE owner=?'),
  put: db.prepare('INSERT INTO kv(owner,key,value) VALUES(?,?,?)'),
  receipts: db.prepare('SELECT count(*) AS n FROM requests WHERE owner=?').pluck(),
  store: db.prepare('INSERT INTO requests(owner,request_id,request_hash,response,expires) VALUES(?,?,?,?,?)'),
  bump: db.prepare('INSERT INTO web_revisions(owner,revision) VALUES(?,1) ' +
    'ON CONFLICT(owner) DO UPDATE SET revision=revision+1'),
  revision: db.prepare('SELECT revision FROM web_revisions WHERE owner=?').pluck(),
};

class Failure extends Error {}
const fail = (message) => { throw new Failure(message); };

// ---------------------------------------------------------------- routes

function loadStorage(owner) {
  const storage = new Map();
  for (const row of sql.rows.all(owner)) storage.set(row.key, JSON.parse(row.value));
  return storage;
}
const items = (storage) => (storage.has('items') ? storage.get('items').value : []);
const position = (list, id) => list.findIndex((task) => task.id === id);
const intText = (value) => {
  if (typeof value === 'string' && /^(0|-?[1-9][0-9]*)$/.test(value)) return value;
  if (Number.isSafeInteger(value)) return String(value);
  fail('INPUT: argument must be Int');
};

// Each route: the number of client arguments and a function of (storage,
// args, user) giving [result, changed storage or null]. An actor route gets
// the caller's record in front of its arguments for the request hash.
const boardRoutes = {
  list: { write: false, arity: 0, run: (storage) => [items(storage), null] },
  create: {
    write: true, arity: 1,
    run(storage, [title]) {
      if (typeof title !== 'string') fail('INPUT: argument must be String');
      const clean = title.trim();
      if (clean.length < 1 || clean.length > 200) return [{ error: 'Title must contain 1-200 characters.', ok: false }, null];
      const list = items(storage);
      if (list.length >= 500) return [{ error: 'Task limit 500 reached.', ok: false }, null];
      const id = storage.has('next') ? storage.get('next').value : '1';
      const next = new Map(storage);
      next.set('items', { type: TASK_TYPE, value: [...list, { done: false, id, title: clean }] });
      next.set('next', { type: 'Int', value: String(BigInt(id) + 1n) });
      return [{ ok: true, value: id }, next];
    },
  },
  complete: {
    write: true, arity: 2,
    run(storage, [idArg, done]) {
      const id = intText(idArg);
      if (typeof done !== 'boolean') fail('INPUT: argument must be Bool');
      const list = items(storage);
      const at = position(list, id);
      if (at < 0) return [{ error: 'Task not found.', ok: false }, null];
      const changed = list.slice();
      changed[at] = { done, id: list[at].id, title: list[at].title };
      const next = new Map(storage);
      next.set('items', { type: TASK_TYPE, value: changed });
      return [{ ok: true, value: true }, next];
    },
  },
};

const posts = (storage) => (storage.has('posts') ? storage.get('posts').value : []);
const textArg = (value) => (typeof value === 'string' ? value : fail('INPUT: argument must be String'));
const communityRoutes = {
  feed: {
    write: false, arity: 3, actor: true,
    run(storage, [queryArg, offsetArg, limitArg]) {
      const query = textArg(queryArg);
      const offset = Number(intText(offsetArg));
      const limit = Number(intText(limitArg));
      const items = [];
      if (limit < 1 || limit > 100 || offset < 0 || query.length > 100) {
        return [{ items, limit: String(limit), offset: String(offset), total: '0' }, null];
      }
      const wanted = query.trim().toLowerCase();
      let total = 0;
      for (const post of posts(storage)) {
        if (post.status === 'published' && post.title.toLowerCase().includes(wanted)) {
          if (total >= offset && items.length < limit) items.push(post);
          total += 1;
        }
      }
      return [{ items, limit: String(limit), offset: String(offset), total: String(total) }, null];
    },
  },
  create_post: {
    write: true, arity: 3, actor: true,
    run(storage, [titleArg, bodyArg, category], user) {
      const title = textArg(titleArg).trim();
      const body = textArg(bodyArg).trim();
      if (title.length < 1 || title.length > 100 || body.length < 1 || body.length > 2000 ||
          !['general', 'question', 'news'].includes(category)) {
        return [{ error: 'Invalid post.', ok: false }, null];
      }
      const list = posts(storage);
      if (list.length >= 500) return [{ error: 'Post limit reached.', ok: false }, null];
      const id = storage.has('post_next') ? storage.get('post_next').value : '1';
      const post = { author: user.username, body, category, id, owner: user.id, status: 'published', title };
      const next = new Map(storage);
      next.set('post_next', { type: 'Int', value: String(BigInt(id) + 1n) });
      next.set('posts', { type: POST_TYPE, value: [...list, post] });
      return [{ ok: true, value: id }, next];
    },
  },
};
const routes = opts.routes === 'community' ? communityRoutes : boardRoutes;

const writeCall = db.transaction((owner, id, args, user, requestId, requestHash) => {
  sql.expire.run(now());
  const found = sql.receipt.get(owner, requestId);
  if (found) {
    if (found.request_hash === requestHash) return JSON.parse(found.response);
    fail('CONFLICT: request id was used for another operation');
  }
  const [result, changed] = routes[id].run(loadStorage(owner), args, user);
  if (changed) {
    sql.clear.run(owner);
    for (const key of [...changed.keys()].sort()) sql.put.run(owner, key, JSON.stringify(changed.get(key)));
  }
  const reply = { committed: changed !== null, ok: true, result, steps: 0 };
  if (sql.receipts.get(owner) >= 1024) fail('RATE_LIMIT: idempotency receipt limit; retry later');
  sql.store.run(owner, requestId, requestHash, JSON.stringify(reply), now() + RECEIPT_SECONDS);
  if (changed) sql.bump.run(owner);
  return reply;
});

function invoke(id, body, user) {
  const route = Object.hasOwn(routes, id) ? routes[id] : fail('NOT_FOUND: unexported route');
  if (!body || typeof body !== 'object' || Array.isArray(body)) fail('INPUT: JSON object required');
  const keys = Object.keys(body);
  if (!keys.includes('args') || keys.some((k) => k !== 'args' && k !== 'request_id')) {
    fail('INPUT: missing or unexpected field');
  }
  if (body.request_id !== undefined && typeof body.request_id !== 'string') fail('INPUT: request_id must be String');
  if (!user) fail('AUTH: login required');
  const args = body.args;
  if (!Array.isArray(args)) fail('INPUT: arguments must be an array');
  if (args.length !== route.arity) fail('INPUT: wrong number of client arguments');
  const owner = opts.shared ? SHARED_OWNER : user.id;
  if (!route.write) {
    const [result] = route.run(loadStorage(owner), args, user);
    return { committed: false, ok: true, result, steps: 0 };
  }
  const requestId = body.request_id ?? '';
  if (!/^[A-Za-z0-9_-]{1,64}$/.test(requestId)) fail('INPUT: an idempotency request id is required');
  const actor = { id: user.id, role: user.role, username: user.username };
  const hash = sha256(JSON.stringify([opts.sha, id, route.actor ? [actor, ...args] : args]));
  return writeCall.immediate(owner, id, args, user, requestId, hash);
}

function changes(body, user) {
  if (!user) fail('AUTH: login required');
  if (!body || typeof body !== 'object' || Array.isArray(body) || Object.keys(body).length) {
    fail('INPUT: missing or unexpected field');
  }
  const own = sql.revision.get(user.id) ?? 0;
  const shared = opts.shared ? sql.revision.get(SHARED_OWNER) ?? 0 : 0;
  return { cursor: sha256(`${opts.sha}:${user.id}:${own}:${shared}`), ok: true };
}

// ---------------------------------------------------------------- HTTP

const assets = new Map([
  ['/', ['text/html; charset=utf-8', fs.readFileSync(path.join(opts.assets, 'index.html'))]],
  ['/app.js', ['text/javascript; charset=utf-8', fs.readFileSync(path.join(opts.assets, 'app.js'))]],
]);
let cookieName = '';
let hostText = '';
let originText = '';

function send(res, status, type, body) {
  res.writeHead(status, REASONS[status] ?? 'Internal Server Error', [
    ['Content-Type', type], ['Content-Length', String(body.length)], ['Connection', 'close'],
    ['Cache-Control', 'no-store'], ['X-Content-Type-Options', 'nosniff'], ['Referrer-Policy', 'no-referrer'],
    ['Content-Security-Policy', CSP]]);
  res.end(body);
}
const sendJson = (res, status, value) => send(res, status, 'application/json; charset=utf-8', Buffer.from(JSON.stringify(value)));

function statusOf(message) {
  for (const [prefix, status] of [['AUTH:', 401], ['FORBIDDEN:', 403], ['CONFLICT:', 409], ['RATE_LIMIT:', 429],
    ['NOT_FOUND:', 404], ['DATABASE:', 503]]) {
    if (message.startsWith(prefix)) return status;
  }
  return 422;
}

function sessionOf(req) {
  const header = req.headers.cookie;
  if (header === undefined) return null;
  let token = null;
  for (const piece of header.split(';')) {
    const part = piece.trim();
    const eq = part.indexOf('=');
    if (eq < 0 || part.slice(0, eq) !== cookieName) continue;
    if (token !== null) fail('AUTH: duplicate session cookie');
    token = part.slice(eq + 1);
  }
  if (token === null) return null;
  if (!/^[0-9a-fA-F]{64}$/.test(token)) fail('AUTH: login required');
  const user = sql.session.get(sha256(token), now());
  if (!user) fail('AUTH: login required');
  const given = Buffer.from(req.headers['x-vorlan-csrf'] ?? '');
  const wanted = Buffer.from(csrfOf(token));
  if (given.length !== wanted.length || !crypto.timingSafeEqual(given, wanted)) fail('FORBIDDEN: CSRF token mismatch');
  return user;
}

function handle(req, res, body) {
  try {
    let json = null;
    if (req.method === 'POST') {
      try {
        json = JSON.parse(body.toString('utf8'));
      } catch (error) {
        return sendJson(res, 400, { error: 'JSON: ' + error.message, ok: false });
      }
    }
    if (req.method === 'GET') {
      const asset = assets.get(req.url);
      if (asset) return send(res, 200, asset[0], asset[1]);
      fail('NOT_FOUND: unknown route');
    }
    const user = sessionOf(req);
    if (req.url === '/ext/changes') return sendJson(res, 200, changes(json, user));
    if (req.url.startsWith('/api/')) return sendJson(res, 200, invoke(req.url.slice(5), json, user));
    fail('NOT_FOUND: unknown route');
  } catch (error) {
    let message = error instanceof Failure ? error.message : 'DATABASE: ' + error.message;
    const status = statusOf(message);
    if (status === 503) message = 'DATABASE: storage unavailable; retry the same request id';
    sendJson(res, status, { error: message, ok: false });
  }
}

function badRequest(res, text) {
  sendJson(res, 400, { error: text, ok: false });
}

const server = http.createServer((req, res) => {
  res.sendDate = false;
  const h = req.headers;
  if (req.httpVersion !== '1.1' || (req.method !== 'GET' && req.method !== 'POST')) {
    return badRequest(res, 'only GET/POST HTTP/1.1 supported');
  }
  if (h.host !== hostText || h['transfer-encoding'] !== undefined) {
    return badRequest(res, 'Host mismatch or unsupported Transfer-Encoding');
  }
  if (h.origin !== undefined && h.origin !== originText) return badRequest(res, 'cross-origin request denied');
  const length = h['content-length'] === undefined ? 0 : Number(h['content-length']);
  if (length > BODY_LIMIT || (req.method === 'GET' && length !== 0)) {
    return badRequest(res, 'body limit 64 KiB; GET bodies unsupported');
  }
  if (req.method === 'GET') return handle(req, res, null);
  if (h.origin === undefined || h['x-vorlan-client'] !== '1' || h['content-type'] !== 'application/json' || length === 0) {
    return badRequest(res, 'POST requires matching Origin, JSON and X-Vorlan-Client: 1');
  }
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => handle(req, res, Buffer.concat(chunks)));
});
server.headersTimeout = 3000;
server.requestTimeout = 3000;

server.listen(opts.port, '127.0.0.1', () => {
  const { port } = server.address();
  hostText = `127.0.0.1:${port}`;
  originText = `http://${hostText}`;
  cookieName = 'vorlan_bench';
  const sessions = [];
  const addUser = db.prepare("INSERT INTO users(id,username,password_hash,role,created) VALUES(?,?,'','user',?)");
  const addSession = db.prepare('INSERT INTO sessions(token_hash,user_id,expires) VALUES(?,?,?)');
  for (let i = 0; i < opts.users; i++) {
    const user = { id: crypto.randomBytes(32).toString('hex'), role: 'user', username: `peer-${i}` };
    const token = crypto.randomBytes(32).toString('hex');
    addUser.run(user.id, user.username, now());
    addSession.run(sha256(token), user.id, now() + SESSION_SECONDS);
    sessions.push({ cookie: `${cookieName}=${token}`, csrf: csrfOf(token), user });
  }
  process.stdout.write(JSON.stringify({ ok: true, sessions, url: originText }) + '\n');
});
