// Every template served by the real binary, filled through its own forms, then
// measured in Chromium on a 375 px phone and a 1280 px desktop: nothing runs
// off the side, no Korean word is broken, and a screen reader can tell the
// rows' buttons apart.
import test, { after, before, describe } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { launch, signUpAndIn, act, until } from './browser.mjs';
import { binary, run, scratch, serve } from './server.mjs';

const skip = !binary || !existsSync(binary) ? 'VORLAN_APP names no binary' : false;
const WIDTHS = [375, 1280];
const PASSWORD = 'a long enough password';
let browser;
let space;
before(async () => {
  if (skip) return;
  browser = await launch();
  space = scratch();
});
after(async () => {
  await browser?.close();
  space?.remove();
});

// Fills one form, found by the name of its first field, and submits it.
async function submit(page, values) {
  const names = Object.keys(values);
  const form = page.locator(`#app form:not(.search-bar):has([name="${names[0]}"])`);
  for (const [name, value] of Object.entries(values)) {
    const control = form.locator(`[name="${name}"]`);
    if (await control.evaluate((node) => node.tagName === 'SELECT')) await control.selectOption(value);
    else await control.fill(value);
  }
  const out = await act(page, () => form.locator('button[type=submit]').click());
  assert.equal(out.error, false, `${names.join(', ')}: ${out.text}`);
}

// Re-renders the page on a view (or the whole screen when id is null) and
// waits until the new content has replaced the old.
async function show(page, id) {
  await page.evaluate(() => { for (const node of document.getElementById('app').children) node.setAttribute('data-old', ''); });
  await page.evaluate((hash) => {
    if (hash !== null && location.hash !== hash) location.hash = hash;
    else window.dispatchEvent(new HashChangeEvent('hashchange'));
  }, id === null ? null : '#' + id);
  await until(page, () => {
    const app = document.getElementById('app');
    return app.children.length > 0 && app.querySelector(':scope > [data-old]') === null;
  });
}

async function upload(page, name, text) {
  await page.setInputFiles('.files input[type=file]', { name, mimeType: 'text/plain', buffer: Buffer.from(text) });
  const out = await act(page, () => page.click('.files > .buttons button'));
  assert.equal(out.error, false, out.text);
}

// Each template: its views (null: a screen without views), whether it needs an
// administrator, and how to fill it with a few rows, view by view.
const TEMPLATES = {
  taskboard: {
    views: [null],
    async fill(page) {
      for (const title of ['장보기 목록 정리', '주간 보고서 쓰기', '회의실 예약 확인']) await submit(page, { title });
    },
  },
  inventory: {
    views: [null],
    async fill(page) {
      for (const [name, quantity] of [['복사 용지', '120'], ['볼펜', '45'], ['스테이플러 심', '8']]) await submit(page, { name, quantity });
    },
  },
  booking: {
    views: [null],
    async fill(page) {
      for (const [title, resource, start, end] of [['주간 회의', 'room-a', '9', '10'], ['고객 상담', 'room-b', '9', '11'], ['팀 점심', 'room-a', '12', '13']]) {
        await submit(page, { title, resource, start, end });
      }
    },
  },
  operations: {
    views: ['products', 'customers', 'orders'],
    async fill(page) {
      await show(page, 'products');
      for (const [name, price, stock] of [['무선 키보드', '45000', '20'], ['모니터 받침대', '32000', '15'], ['USB 허브', '18000', '30']]) {
        await submit(page, { name, price, stock });
      }
      await show(page, 'customers');
      for (const [name, note] of [['김민지', '매주 월요일 오전 배송을 원합니다.'], ['박서준', '세금계산서 발행 필요']]) await submit(page, { name, note });
      await show(page, 'orders');
      for (const [customer, product, quantity] of [['1', '1', '2'], ['2', '3', '1'], ['1', '2', '1']]) await submit(page, { customer, product, quantity });
    },
  },
  commerce: {
    admin: true,
    views: ['catalog', 'purchases', 'booking'],
    async fill(page) {
      await show(page, 'catalog');
      for (const [name, price, stock] of [['여행용 가방', '89000', '5'], ['접이식 우산', '12000', '40']]) await submit(page, { name, price, stock });
      for (const [product, quantity] of [['1', '1'], ['2', '3']]) await submit(page, { product, quantity });
      await show(page, 'booking');
      for (const name of ['대회의실', '상담실']) await submit(page, { name });
      for (const [resource, start, end] of [['1', '9', '10'], ['2', '9', '11'], ['1', '10', '12']]) await submit(page, { resource, start, end });
    },
  },
  community: {
    admin: true,
    views: ['feed', 'comments', 'moderation'],
    async fill(page) {
      await show(page, 'feed');
      for (const [title, body, category] of [['첫 모임 안내', '이번 주 금요일 저녁에 모입니다.', 'news'], ['질문 있습니다', '회비는 어디로 보내나요?', 'question']]) {
        await submit(page, { title, body, category });
      }
      await show(page, 'comments');
      for (const [post, body] of [['1', '참석하겠습니다.'], ['2', '총무에게 보내면 됩니다.']]) await submit(page, { post, body });
    },
  },
  integrations: {
    admin: true,
    views: ['invoices', 'files'],
    async fill(page) {
      await show(page, 'invoices');
      for (const [owner, amount] of [['1', '15000'], ['2', '27000']]) await submit(page, { owner, amount });
      await show(page, 'files');
      await upload(page, '견적서.txt', 'estimate');
      await upload(page, '영수증.txt', 'receipt');
    },
  },
};

// Everything that can be measured inside the page; returns the faults found.
function measure() {
  const faults = [];
  const width = window.innerWidth;
  const root = document.documentElement;
  if (root.scrollWidth > width) faults.push(`document is ${root.scrollWidth} px wide`);
  const what = (node) => `${node.tagName.toLowerCase()} "${node.textContent.trim().slice(0, 40)}"`;

  // A button must be whole inside the viewport and inside every box that
  // could clip or scroll it sideways.
  for (const button of document.querySelectorAll('button')) {
    if (!button.checkVisibility()) continue;
    const box = button.getBoundingClientRect();
    if (box.left < -0.5 || box.right > width + 0.5) faults.push(`${what(button)} spans ${box.left}..${box.right}`);
    for (let up = button.parentElement; up; up = up.parentElement) {
      if (getComputedStyle(up).overflowX === 'visible') continue;
      const clip = up.getBoundingClientRect();
      if (box.left < clip.left - 0.5 || box.right > clip.right + 0.5) faults.push(`${what(button)} is cut off by its ${up.className || up.tagName} box`);
    }
  }

  // A label, heading or cell laid out on more lines than it has words has
  // broken inside a word.
  const lines = (node) => {
    const range = document.createRange();
    range.selectNodeContents(node);
    const height = Number.parseFloat(getComputedStyle(node).fontSize);
    const centres = [...range.getClientRects()].filter((r) => r.width > 0).map((r) => (r.top + r.bottom) / 2).sort((a, b) => a - b);
    let count = 0;
    let last = -Infinity;
    for (const centre of centres) {
      if (centre - last > height / 2) count += 1;
      last = centre;
    }
    return count;
  };
  const shown = [...document.querySelectorAll('#app th, #app td:not(.actions), button, .view-nav a')]
    .filter((node) => node.checkVisibility() && node.getBoundingClientRect().width > 2 && node.textContent.trim() !== '');
  for (const node of shown) {
    const words = node.textContent.trim().split(/\s+/).length;
    const used = lines(node);
    if (used > words) faults.push(`${what(node)} takes ${used} lines for ${words} words`);
  }

  // Narrow: each row is a card of stacked cells, each showing its column's
  // heading. Wide: a row's cells stand side by side under the header.
  const tables = [...document.querySelectorAll('#app table')];
  for (const table of tables) {
    const headings = [...table.tHead.rows[0].cells].map((th) => th.textContent);
    for (const row of table.tBodies[0].rows) {
      const cells = [...row.cells];
      if (cells.length === 1 && cells[0].classList.contains('empty')) continue;
      const tops = cells.map((td) => td.getBoundingClientRect().top);
      cells.forEach((td, i) => {
        const label = getComputedStyle(td, '::before').content;
        if (width < 620 && label !== JSON.stringify(headings[i])) faults.push(`${what(td)} shows heading ${label}, not ${headings[i]}`);
        if (width >= 620 && label !== 'none') faults.push(`${what(td)} shows heading ${label} inside a table`);
        if (width < 620 && i > 0 && !(tops[i] > tops[i - 1])) faults.push(`${what(td)} is not stacked below its neighbour`);
        if (width >= 620 && Math.abs(tops[i] - tops[0]) > 0.5) faults.push(`${what(td)} is not in line with its row`);
      });
    }
    if (width >= 620 && !(table.tHead.getBoundingClientRect().height > 2)) faults.push('table header hidden on a wide screen');
  }
  return faults;
}

// What a screen reader is told, from Chromium's own accessibility tree.
async function spoken(cdp, expression, role) {
  const { result } = await cdp.send('Runtime.evaluate', { expression });
  if (!result.objectId) return [];
  const { nodes } = await cdp.send('Accessibility.queryAXTree', { objectId: result.objectId, role });
  return nodes.filter((node) => !node.ignored).map((node) => node.name?.value ?? '');
}

async function accessible(page, cdp) {
  const faults = [];
  const tables = await page.$$eval('#app table', (nodes) => nodes.map((table) => {
    const headings = [...document.querySelectorAll('h1, h2, h3')]
      .filter((h) => h.compareDocumentPosition(table) & Node.DOCUMENT_POSITION_FOLLOWING).map((h) => h.textContent);
    return { headings, rows: table.rows.length, buttons: [...table.tBodies[0].querySelectorAll('button')].map((b) => b.textContent) };
  }));
  const lists = await page.$$eval('.file-list', (nodes) => nodes.map((list) => [...list.querySelectorAll('button')].map((b) => b.textContent)));
  const checkButtons = (where, labels, names) => {
    if (names.length !== labels.length) faults.push(`${where}: ${names.length} named buttons for ${labels.length}`);
    if (new Set(names).size !== names.length) faults.push(`${where}: button names repeat: ${names.join(' | ')}`);
    names.forEach((name, i) => {
      if (!name.startsWith(labels[i]) || name === labels[i]) faults.push(`${where}: button "${labels[i]}" is named "${name}"`);
    });
  };
  for (const [i, table] of tables.entries()) {
    const at = `document.querySelectorAll('#app table')[${i}]`;
    const [name] = await spoken(cdp, at, 'table');
    if (!name || !table.headings.includes(name)) faults.push(`table ${i} is named "${name}", not by a heading before it`);
    const rows = await spoken(cdp, at, 'row');
    if (rows.length !== table.rows) faults.push(`table ${i}: ${rows.length} rows spoken of ${table.rows}`);
    checkButtons(`table ${i}`, table.buttons, await spoken(cdp, at + `.tBodies[0]`, 'button'));
  }
  for (const [i, labels] of lists.entries()) {
    checkButtons(`file list ${i}`, labels, await spoken(cdp, `document.querySelectorAll('.file-list')[${i}]`, 'button'));
  }
  return faults;
}

describe('every template on a phone and a desktop', { concurrency: 4 }, () => {
  for (const [template, { admin, views, fill }] of Object.entries(TEMPLATES)) {
    test(template, { skip }, async (t) => {
      const dir = join(space.dir, template);
      const made = run(['new', dir, '--template', template]);
      assert.equal(made.json?.ok, true, made.stdout + made.stderr);
      const data = join(dir, '.data');
      if (admin) {
        const added = run(['user-add', dir, '--data-dir', data, '--role', 'admin'], JSON.stringify({ username: 'boss', password: PASSWORD }));
        assert.equal(added.json?.ok, true, added.stdout + added.stderr);
      }
      const server = await serve(dir, data);
      t.after(() => server.stop());
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      t.after(() => context.close());
      const page = await context.newPage();
      const problems = [];
      page.on('pageerror', (error) => problems.push(error.message));
      await page.goto(server.url + '/');
      await until(page, () => document.getElementById('title').textContent !== 'Loading…');
      if (admin) {
        await page.fill('#login input[name=username]', 'boss');
        await page.fill('#login input[name=password]', PASSWORD);
        await page.click('#login button[type=submit]');
        await page.waitForSelector('#app:not([hidden])');
      } else {
        await signUpAndIn(page, 'jimin', PASSWORD);
      }
      await fill(page);
      const cdp = await context.newCDPSession(page);

      const faults = [];
      let rows = 0;
      for (const view of views) {
        await show(page, view);
        rows += await page.locator('#app tbody tr:not(:has(td.empty))').count();
        for (const width of WIDTHS) {
          await page.setViewportSize({ width, height: 800 });
          const where = `${view ?? template} at ${width} px: `;
          for (const fault of await page.evaluate(measure)) faults.push(where + fault);
          for (const fault of await accessible(page, cdp)) faults.push(where + fault);
          await page.screenshot({ path: join(process.env.VORLAN_SHOTS || space.dir, `${template}-${view ?? 'main'}-${width}.png`), fullPage: true });
        }
      }
      assert.deepEqual(faults, []);
      assert.ok(rows >= 2, `only ${rows} rows were filled in`);
      assert.deepEqual(problems, []);
    });
  }
});
