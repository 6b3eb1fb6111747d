// VORLAN renderer: draws the project's screen rows with a fixed vocabulary.
// Every text from the server goes through textContent or a property; none is
// ever parsed as markup.
import { createClient, VorlanError } from '/sdk.mjs';

const INT = /^-?(0|[1-9][0-9]*)$/;
const INT_MIN = -9223372036854775808n;
const INT_MAX = 9223372036854775807n;
const FILE_LIMIT = 262144;

function unauthorized(error) {
  return error instanceof VorlanError && error.status === 401;
}

export function convert(type, raw) {
  if (type === 'Int') {
    const text = String(raw);
    if (!INT.test(text)) throw new Error('정수를 입력하세요.');
    const value = BigInt(text);
    if (value < INT_MIN || value > INT_MAX) throw new Error('정수 범위를 초과했습니다.');
    return value.toString();
  }
  if (type === 'Bool') {
    if (raw === true || raw === 'true') return true;
    if (raw === false || raw === 'false') return false;
    throw new Error('true 또는 false를 입력하세요.');
  }
  return raw;
}

export function mountApplication({ document, window, client, prompt } = {}) {
  client ??= createClient({ baseURL: window.location.origin, fetch: window.fetch.bind(window) });
  prompt ??= (message) => window.prompt(message);
  const $ = (id) => document.getElementById(id);
  const ui = {
    identity: $('identity'), title: $('title'), description: $('description'), status: $('status'),
    auth: $('auth'), intro: $('auth-intro'), app: $('app'), login: $('login'), register: $('register'),
  };
  const routes = new Map();
  let rows = [];
  let session = null;
  let busy = false;
  let revision = 0;
  const collections = new Map();
  const pending = new Map();
  let changesOn = false;
  let stopPolling = null;

  function el(tag, props = {}, children = []) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props)) {
      if (key === 'text') node.textContent = value;
      else if (key === 'class') node.className = value;
      else if (key === 'role' || key.startsWith('aria-') || key.startsWith('data-')) node.setAttribute(key, value);
      else node[key] = value;
    }
    for (const child of children) if (child) node.append(child);
    return node;
  }

  function say(message, error = false) {
    ui.status.textContent = message;
    ui.status.classList.toggle('error', error);
  }

  function fail(error) {
    say(error instanceof Error ? error.message : String(error), true);
  }

  // The browser's own validation stops a submit before any action starts; the
  // previous action's message would otherwise stand beside its bubble.
  function onInvalid() {
    if (!busy) say('');
  }

  function callable(route) {
    if (!route) return false;
    if (route.access === 'public') return true;
    return session !== null && (route.access !== 'admin' || session.role === 'admin');
  }

  async function invoke(route, args) {
    const { result } = await client.call(route.id, args);
    if (route.result.startsWith('Result(')) {
      if (result.ok !== true) throw new Error(String(result.error));
      return result.value;
    }
    return result;
  }

  // One user action at a time; every button is held while it runs.
  async function act(work) {
    if (busy) return;
    busy = true;
    const buttons = [...document.querySelectorAll('button')];
    const before = buttons.map((button) => button.disabled);
    for (const button of buttons) button.disabled = true;
    say('처리 중…');
    try {
      const message = await work();
      say(typeof message === 'string' ? message : '완료했습니다.');
    } catch (error) {
      fail(error);
      if (session !== null && unauthorized(error)) await showSession(null);
    } finally {
      buttons.forEach((button, i) => { button.disabled = before[i]; });
      busy = false;
    }
  }

  function stop() {
    if (stopPolling) stopPolling();
    stopPolling = null;
  }

  function showSession(user) {
    session = user;
    revision += 1;
    stop();
    collections.clear();
    pending.clear();
    ui.auth.hidden = user !== null;
    ui.app.hidden = user === null;
    ui.identity.replaceChildren();
    if (user !== null) {
      const logout = el('button', { type: 'button', class: 'secondary', text: '로그아웃' });
      logout.addEventListener('click', () => act(async () => {
        await client.logout();
        await showSession(null);
        return '로그아웃했습니다.';
      }));
      ui.identity.append(el('span', { text: user.username }), logout);
      if (changesOn) {
        stopPolling = client.watchChanges(() => {
          for (const button of ui.app.querySelectorAll('button[data-changes]')) button.hidden = false;
        }, {
          onError(error) {
            if (unauthorized(error) && session !== null) {
              fail(error);
              showSession(null);
            }
          },
        });
      }
    }
    return render();
  }

  function field(form, parameter, control) {
    const values = pending.get(form.id);
    if (values?.has(parameter)) {
      if (control.type === 'checkbox') control.checked = values.get(parameter) === 'true';
      else control.value = values.get(parameter);
    }
    const remember = () => {
      if (!pending.has(form.id)) pending.set(form.id, new Map());
      pending.get(form.id).set(parameter, control.type === 'checkbox' ? String(control.checked) : control.value);
    };
    control.addEventListener('input', remember);
    control.addEventListener('change', remember);
    form.fields.set(parameter, () => (control.type === 'checkbox' ? String(control.checked) : control.value));
  }

  function cell(value) {
    if (value === true) return '예';
    if (value === false) return '아니오';
    if (value === null || value === undefined) return '';
    return typeof value === 'string' ? value : JSON.stringify(value);
  }

  async function runAction(action, item) {
    const route = routes.get(action.route);
    const bindings = new Map();
    for (const binding of action.bindings) {
      const at = binding.indexOf('=');
      bindings.set(binding.slice(0, at), binding.slice(at + 1));
    }
    const args = [];
    for (const parameter of route.parameters) {
      const binding = bindings.get(parameter.name) ?? '';
      if (binding === '?') {
        const answer = prompt(action.label + ' · ' + parameter.name);
        if (answer === null || answer === undefined) return '취소했습니다.';
        args.push(convert(parameter.type, answer));
      } else if (binding.startsWith('!@')) {
        args.push(!item[binding.slice(2)]);
      } else if (binding.startsWith('@')) {
        args.push(item[binding.slice(1)]);
      } else {
        throw new Error('invalid action binding');
      }
    }
    await invoke(route, args);
    await render();
  }

  async function loadFiles(list) {
    const files = await client.files.list();
    for (const file of files) {
      const download = el('button', { type: 'button', class: 'secondary', text: '내려받기', 'aria-label': '내려받기 (' + file.name + ')' });
      const remove = el('button', { type: 'button', class: 'secondary', text: '삭제', 'aria-label': '삭제 (' + file.name + ')' });
      download.addEventListener('click', () => act(async () => {
        const stored = await client.files.download(file.id);
        const url = window.URL.createObjectURL(new window.Blob([stored.bytes], { type: stored.mime }));
        const link = el('a', { href: url, download: stored.name });
        document.body.append(link);
        link.click();
        link.remove();
        window.setTimeout(() => window.URL.revokeObjectURL(url), 1000);
        await render();
      }));
      remove.addEventListener('click', () => act(async () => {
        await client.files.remove(file.id);
        await render();
      }));
      list.append(el('li', {}, [el('span', { text: file.name + ' · ' + file.bytes + ' 바이트' }), download, remove]));
    }
  }

  function filesSection(row, later) {
    const chooser = el('input', { type: 'file' });
    const upload = el('button', { type: 'button', text: '올리기' });
    const list = el('ul', { class: 'file-list' });
    upload.addEventListener('click', () => act(async () => {
      const file = chooser.files?.[0];
      if (!file) throw new Error('파일을 선택하세요.');
      if (file.size > FILE_LIMIT) throw new Error('파일은 최대 256 KiB입니다.');
      const bytes = new Uint8Array(await file.arrayBuffer());
      await client.files.upload({ name: file.name, mime: file.type || 'application/octet-stream', bytes });
      await render();
    }));
    later.push(() => loadFiles(list));
    return el('section', { class: 'files' }, [
      el('h3', { text: row[2] }), el('p', { class: 'note', text: '파일은 하나에 최대 256 KiB까지 올릴 수 있습니다.' }),
      el('div', { class: 'buttons' }, [chooser, upload]), list,
    ]);
  }

  function connectorSection(row) {
    const button = el('button', { type: 'button', text: row[2] });
    const output = el('pre', { hidden: true });
    button.addEventListener('click', () => act(async () => {
      const reply = await client.connect(row[3]);
      output.textContent = JSON.stringify(reply.data, null, 2);
      output.hidden = false;
    }));
    return el('section', { class: 'connector' }, [button, output]);
  }

  function formSection(row, forms) {
    const route = routes.get(row[3]);
    if (!callable(route)) return null;
    const node = el('form', { class: 'form' });
    const form = { id: row[1], node, route, fields: new Map() };
    forms.set(form.id, form);
    node.addEventListener('submit', (event) => {
      event.preventDefault();
      act(async () => {
        const args = route.parameters.map((parameter) => {
          const read = form.fields.get(parameter.name);
          return convert(parameter.type, read ? read() : '');
        });
        await invoke(route, args);
        pending.delete(form.id);
        await render();
      });
    });
    return el('section', { class: 'form-section' }, [el('h3', { text: row[2] }), node]);
  }

  function inputField(row, forms, later) {
    const form = forms.get(row[1]);
    if (!form) return;
    const [kind, , parameter, label] = row;
    let control;
    if (kind === 'textarea') {
      control = el('textarea', { name: parameter, value: row[4] });
    } else if (kind === 'checkbox') {
      control = el('input', { type: 'checkbox', name: parameter, checked: row[4] === 'true' });
    } else if (kind === 'select') {
      control = el('select', { name: parameter });
      for (let i = 5; i + 1 < row.length; i += 2) {
        control.append(el('option', { value: row[i], text: row[i + 1] }));
      }
      control.value = row[4];
    } else if (kind === 'lookup') {
      control = el('select', { name: parameter, required: true });
      control.append(el('option', { value: '', text: '선택하세요', disabled: true, selected: true }));
      const route = routes.get(row[4]);
      if (callable(route)) {
        later.push(async () => {
          const records = await invoke(route, []);
          for (const record of Array.isArray(records) ? records : []) {
            control.append(el('option', { value: cell(record[row[5]]), text: cell(record[row[6]]) }));
          }
          const saved = pending.get(form.id)?.get(parameter);
          if (saved !== undefined) control.value = saved;
        });
      }
    } else {
      control = el('input', { type: 'text', name: parameter, value: row[4] });
      if (kind === 'number') control.inputMode = 'numeric';
    }
    field(form, parameter, control);
    const wrap = el('label', { class: kind === 'checkbox' ? 'check' : '' });
    if (kind === 'checkbox') wrap.append(control, el('span', { text: label }));
    else wrap.append(el('span', { text: label }), control);
    form.node.append(wrap);
  }

  // The table's name is the heading of the part of the page it sits in. The
  // explicit roles keep it a table for screen readers when narrow screens
  // lay its rows out as cards.
  function sourceSection(row, sources, heading) {
    const route = routes.get(row[2]);
    if (!callable(route)) return null;
    const table = el('table', { role: 'table', 'aria-labelledby': heading });
    const source = { id: row[1], kind: row[0], route, table, columns: [], actions: [], bar: null };
    sources.set(source.id, source);
    const children = [];
    if (row[0] === 'collection') {
      if (!collections.has(source.id)) {
        collections.set(source.id, { query: '', offset: '0', limit: String(Number.parseInt(row[3], 10)) });
      }
      const state = collections.get(source.id);
      const search = el('input', { type: 'search', name: 'query', maxLength: 100, value: state.query, placeholder: '검색어' });
      const bar = el('form', { class: 'search-bar' }, [search, el('button', { type: 'submit', text: '검색' })]);
      bar.addEventListener('submit', (event) => {
        event.preventDefault();
        act(async () => {
          state.query = search.value;
          state.offset = '0';
          await render();
        });
      });
      children.push(bar);
      source.bar = el('div', { class: 'pagination' });
    }
    children.push(el('div', { class: 'table-scroll' }, [table]));
    if (source.bar) children.push(source.bar);
    return el('section', { class: 'table-section' }, children);
  }

  async function fillSource(source) {
    const { table, columns, actions } = source;
    const head = el('tr', { role: 'row' }, columns.map((column) => el('th', { scope: 'col', role: 'columnheader', text: column.label })));
    if (actions.length > 0) head.append(el('th', { scope: 'col', role: 'columnheader', text: '작업' }));
    // Narrow screens show each cell with its heading; buttons name their row.
    const labels = [...head.cells].map((th) => th.textContent);
    let items;
    let page = null;
    if (source.kind === 'collection') {
      const state = collections.get(source.id);
      page = await client.page(source.route.id, state);
      const total = BigInt(page.total);
      const limit = BigInt(state.limit);
      if (state.offset !== '0' && BigInt(state.offset) >= total) {
        // The last page emptied (e.g. its only entry was deleted): go to the
        // start of the page that is now last.
        state.offset = (total === 0n ? 0n : ((total - 1n) / limit) * limit).toString();
        page = await client.page(source.route.id, state);
      }
      items = page.items;
    } else {
      items = await invoke(source.route, []);
      if (!Array.isArray(items)) items = [];
    }
    const body = [el('thead', { role: 'rowgroup' }, [head])];
    const rowsOut = el('tbody', { role: 'rowgroup' });
    for (const item of items) {
      const texts = columns.map((column) => cell(item[column.field]));
      const tr = el('tr', { role: 'row' }, texts.map((text, i) => el('td', { role: 'cell', 'data-label': labels[i], text })));
      if (actions.length > 0) {
        const buttons = el('div', { class: 'buttons' });
        const which = ' (' + (labels[0] + ' ' + texts[0]).trim() + ')';
        for (const action of actions) {
          const button = el('button', { type: 'button', class: 'secondary', text: action.label, 'aria-label': action.label + which });
          button.addEventListener('click', () => act(() => runAction(action, item)));
          buttons.append(button);
        }
        tr.append(el('td', { role: 'cell', class: 'actions', 'data-label': labels[columns.length] }, [buttons]));
      }
      rowsOut.append(tr);
    }
    if (items.length === 0) {
      rowsOut.append(el('tr', { role: 'row' }, [el('td', { role: 'cell', class: 'empty', colSpan: labels.length, text: '데이터가 없습니다.' })]));
    }
    body.push(rowsOut);
    table.replaceChildren(...body);
    if (page !== null) pager(source, page);
  }

  function pager(source, page) {
    const state = collections.get(source.id);
    const offset = BigInt(state.offset);
    const limit = BigInt(state.limit);
    const total = BigInt(page.total);
    const previous = el('button', { type: 'button', class: 'secondary', text: '이전', disabled: offset === 0n });
    const next = el('button', { type: 'button', class: 'secondary', text: '다음', disabled: offset + limit >= total });
    previous.addEventListener('click', () => act(async () => {
      state.offset = (offset > limit ? offset - limit : 0n).toString();
      await render();
    }));
    next.addEventListener('click', () => act(async () => {
      state.offset = (offset + limit).toString();
      await render();
    }));
    const pageNumber = offset / limit + 1n;
    source.bar.replaceChildren(previous, el('span', { text: '총 ' + page.total + '개 · ' + pageNumber + '페이지' }), next);
  }

  async function render() {
    revision += 1;
    const ticket = revision;
    ui.app.replaceChildren();
    if (session === null) return;
    const user = session;
    const views = rows.filter((row) => row[0] === 'view');
    const selected = views.find((view) => '#' + view[1] === window.location.hash) ?? views[0];
    const root = el('div');
    let heading = null;
    // Each block remembers the id of the heading that names what it holds.
    const named = new Map([[root, 'title']]);
    if (views.length > 0) {
      const nav = el('nav', { class: 'view-nav' });
      for (const view of views) {
        const link = el('a', { href: '#' + view[1], text: view[2] });
        if (view === selected) link.setAttribute('aria-current', 'page');
        nav.append(link);
      }
      heading = el('h2', { id: 'view-' + selected[1], text: selected[2], tabIndex: -1 });
      named.set(root, heading.id);
      root.append(nav, heading, el('p', { class: 'note', text: selected[3] }));
    }
    const forms = new Map();
    const sources = new Map();
    const later = [];
    const stack = [root];
    let inside = views.length === 0;
    for (const [index, row] of rows.entries()) {
      const kind = row[0];
      if (index === 0 || kind === 'page') continue;
      if (kind === 'view') { inside = row === selected; continue; }
      if (kind === 'endview') { inside = false; continue; }
      if (!inside) continue;
      const block = stack[stack.length - 1];
      if (kind === 'group') {
        const content = el('div', { class: 'layout-' + row[3] });
        const title = el('h3', { id: 'group-' + row[1], text: row[2] });
        block.append(el('section', { class: 'group' }, [title, content]));
        named.set(content, title.id);
        stack.push(content);
      } else if (kind === 'endgroup') {
        if (stack.length > 1) stack.pop();
      } else if (kind === 'text') {
        block.append(el('p', { text: row[1] }));
      } else if (kind === 'changes') {
        const button = el('button', { type: 'button', class: 'secondary', text: '새 변경사항 불러오기', hidden: true, 'data-changes': row[1] });
        button.addEventListener('click', () => act(() => render()));
        block.append(button);
      } else if (kind === 'connector') {
        block.append(connectorSection(row));
      } else if (kind === 'files') {
        block.append(filesSection(row, later));
      } else if (kind === 'form') {
        const section = formSection(row, forms);
        if (section) block.append(section);
      } else if (['input', 'textarea', 'number', 'checkbox', 'select', 'lookup'].includes(kind)) {
        inputField(row, forms, later);
      } else if (kind === 'table' || kind === 'collection') {
        const section = sourceSection(row, sources, named.get(block));
        if (section) block.append(section);
      } else if (kind === 'column') {
        sources.get(row[1])?.columns.push({ field: row[2], label: row[3] });
      } else if (kind === 'action') {
        const source = sources.get(row[1]);
        if (source && callable(routes.get(row[2]))) {
          source.actions.push({ route: row[2], label: row[3], bindings: row.slice(4) });
        }
      }
    }
    for (const form of forms.values()) form.node.append(el('button', { type: 'submit', text: '저장' }));
    for (const source of sources.values()) later.push(() => fillSource(source));
    await Promise.all(later.map((work) => work()));
    if (ticket !== revision || session !== user) return;
    ui.app.replaceChildren(...root.childNodes);
    heading?.focus();
  }

  function onHash() {
    render().catch(async (error) => {
      fail(error);
      if (session !== null && unauthorized(error)) await showSession(null);
    });
  }

  function credentials() {
    return [ui.login.elements.username.value, ui.login.elements.password.value];
  }

  function onLogin(event) {
    event.preventDefault();
    act(async () => {
      const reply = await client.login(...credentials());
      ui.login.reset();
      await showSession(reply.user);
    });
  }

  function onRegister() {
    act(async () => {
      await client.register(...credentials());
      return '가입했습니다. 같은 정보로 로그인하세요.';
    });
  }

  async function start() {
    try {
      const [schema, screen] = await Promise.all([client.schema(), client.ui()]);
      for (const route of schema.routes) routes.set(route.id, route);
      changesOn = schema.extensions?.changes === true;
      rows = screen.ui;
      ui.intro.textContent = schema.storage_scope === 'shared'
        ? '여러 사용자가 함께 쓰는 공유 서비스입니다. 각 기능의 권한은 서버가 확인합니다.'
        : '사용자마다 데이터가 따로 보관됩니다.';
      const page = rows[0];
      ui.title.textContent = page[1];
      ui.description.textContent = page[2];
      document.title = page[1] + ' · VORLAN';
      let user = null;
      try {
        user = (await client.session()).user;
      } catch (error) {
        if (!unauthorized(error)) fail(error);
      }
      await showSession(user);
    } catch (error) {
      fail(error);
    }
  }

  document.addEventListener('invalid', onInvalid, true);
  ui.login.addEventListener('submit', onLogin);
  ui.register.addEventListener('click', onRegister);
  window.addEventListener('hashchange', onHash);
  const ready = start();
  return {
    ready,
    render,
    dispose() {
      revision += 1;
      stop();
      window.removeEventListener('hashchange', onHash);
      document.removeEventListener('invalid', onInvalid, true);
      ui.login.removeEventListener('submit', onLogin);
      ui.register.removeEventListener('click', onRegister);
    },
  };
}

if (typeof document !== 'undefined' && document.getElementById('app')) {
  mountApplication({ document, window });
}
