// VORLAN client: the only code that talks HTTP to a VORLAN project server.
const ID = /^[A-Za-z0-9_-]{1,64}$/;
const DECIMAL = /^(0|[1-9][0-9]*)$/;
const INT_MAX = 9223372036854775807n;
const FILE_LIMIT = 262144;

export class VorlanError extends Error {
  constructor(message, status, requestId) {
    super(message);
    this.name = 'VorlanError';
    this.status = status;
    if (requestId !== undefined) this.requestId = requestId;
  }
}

function baseOrigin(baseURL) {
  let url;
  try {
    url = new URL(String(baseURL));
  } catch {
    throw new Error('baseURL must be an HTTP(S) origin');
  }
  // The normalised text must be exactly origin + "/": no user, password,
  // path, query (even an empty one) or fragment.
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.href !== url.origin + '/') {
    throw new Error('baseURL must be an HTTP(S) origin');
  }
  return url.origin;
}

function decimal(text) {
  return typeof text === 'string' && DECIMAL.test(text) && BigInt(text) <= INT_MAX;
}

function plainObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function toBase64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

function fromBase64(text) {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i += 1) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

export function createClient(options = {}) {
  const base = baseOrigin(options.baseURL ?? globalThis.location?.origin);
  const fetcher = options.fetch ?? globalThis.fetch.bind(globalThis);
  let csrf = '';
  let epoch = 0;

  async function request(path, body, retry = false) {
    let url;
    try {
      url = typeof path === 'string' && path.startsWith('/') && !path.startsWith('//') ? new URL(path, base + '/') : null;
    } catch {
      url = null;
    }
    if (url === null || url.origin !== base || url.hash !== '' || path.includes('#')) {
      throw new Error('same-origin API path required');
    }
    const init = { method: 'GET', credentials: 'same-origin', headers: {} };
    if (body !== undefined) {
      init.method = 'POST';
      init.headers = { 'Content-Type': 'application/json', 'X-Vorlan-Client': '1', Origin: base };
      if (csrf !== '') init.headers['X-Vorlan-CSRF'] = csrf;
      init.body = JSON.stringify(body);
    }
    let response;
    try {
      response = await fetcher(url.href, init);
    } catch (error) {
      // Only a transport failure is retried, with the identical body: the
      // server's receipt for the request id makes the repeat harmless.
      if (!retry || !(error instanceof TypeError)) throw error;
      response = await fetcher(url.href, init);
    }
    let reply = null;
    try {
      reply = await response.json();
    } catch {
      reply = null;
    }
    if (!response.ok || !plainObject(reply) || reply.ok !== true) {
      if (response.status === 401) csrf = '';
      const message = plainObject(reply) && typeof reply.error === 'string' ? reply.error : 'HTTP ' + response.status;
      throw new VorlanError(message, response.status, body?.request_id);
    }
    if (typeof reply.csrf === 'string') csrf = reply.csrf;
    return reply;
  }

  const client = {
    schema: () => request('/api/schema'),
    ui: () => request('/api/ui'),
    session: () => request('/api/session'),
    register: (username, password) => request('/auth/register', { username, password }),
    login(username, password) {
      epoch += 1;
      return request('/auth/login', { username, password });
    },
    async logout() {
      epoch += 1;
      try {
        return await request('/auth/logout', {});
      } finally {
        csrf = '';
      }
    },
    files: {
      list: async () => (await request('/ext/files/list', {})).files,
      upload({ name, mime, bytes } = {}, { id } = {}) {
        if (!(bytes instanceof Uint8Array) || bytes.length > FILE_LIMIT) {
          return Promise.reject(new Error('file requires Uint8Array, maximum 256 KiB'));
        }
        return request('/ext/files/put', {
          id: id ?? crypto.randomUUID(),
          name,
          mime: mime ?? 'application/octet-stream',
          base64: toBase64(bytes),
        });
      },
      async download(id) {
        const file = (await request('/ext/files/get', { id })).file;
        return { ...file, bytes: fromBase64(file.base64) };
      },
      remove: (id) => request('/ext/files/delete', { id }),
    },
    connect(id) {
      if (typeof id !== 'string' || !ID.test(id)) return Promise.reject(new Error('invalid connector'));
      return request('/ext/connect/' + id, {});
    },
    changes: () => request('/ext/changes', {}),
    watchChanges(onChange, { intervalMs = 1000, onError } = {}) {
      if (typeof onChange !== 'function' || !Number.isInteger(intervalMs) || intervalMs < 500 || intervalMs > 60000 ||
          (onError !== undefined && typeof onError !== 'function')) {
        throw new Error('invalid watch options');
      }
      const started = epoch;
      let stopped = false;
      let timer;
      let seen = false;
      let cursor;
      const live = () => !stopped && epoch === started;
      const poll = async () => {
        timer = undefined;
        if (!live()) return;
        try {
          const reply = await client.changes();
          if (!live()) return;
          if (!seen) {
            seen = true;
            cursor = reply.cursor;
          } else if (reply.cursor !== cursor) {
            cursor = reply.cursor;
            onChange(reply);
          }
        } catch (error) {
          if (!live()) return;
          if (error instanceof VorlanError && error.status === 401) stopped = true;
          onError?.(error);
          if (stopped) return;
        }
        if (live()) timer = setTimeout(poll, intervalMs);
      };
      poll();
      return () => {
        stopped = true;
        if (timer !== undefined) clearTimeout(timer);
      };
    },
    async page(route, { query = '', offset = '0', limit = '20' } = {}) {
      if (typeof query !== 'string' || [...query].length > 100 || !decimal(offset) || !decimal(limit) ||
          BigInt(limit) < 1n || BigInt(limit) > 100n) {
        throw new Error('invalid page query, offset or limit');
      }
      const page = (await client.call(route, [query, offset, limit])).result;
      if (!plainObject(page) || Object.keys(page).sort().join() !== 'items,limit,offset,total' ||
          !Array.isArray(page.items) || !page.items.every(plainObject) || !decimal(page.total) ||
          page.offset !== offset || page.limit !== limit || page.items.length > Number(limit)) {
        throw new Error('invalid page response');
      }
      const total = BigInt(page.total);
      const start = BigInt(offset);
      const rest = start >= total ? 0n : total - start;
      const expected = rest < BigInt(limit) ? rest : BigInt(limit);
      if (BigInt(page.items.length) !== expected) throw new Error('inconsistent page count');
      return page;
    },
    call(route, args, { requestId } = {}) {
      if (typeof route !== 'string' || !ID.test(route)) return Promise.reject(new Error('invalid route'));
      return request('/api/' + route, { args, request_id: requestId ?? crypto.randomUUID() }, true);
    },
  };
  return client;
}
