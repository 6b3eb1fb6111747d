// The page and renderer in Chromium against the fixture server.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { launch, signUpAndIn, act } from './browser.mjs';
import { startFixture, FLAT_UI } from './fixture.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

async function open(t, options) {
  const fixture = await startFixture(options);
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  t.after(async () => { await context.close(); await fixture.close(); });
  await page.goto(fixture.url + '/');
  await page.waitForFunction(() => document.getElementById('title').textContent !== 'Loading…');
  return { fixture, page, problems };
}

const cells = (page, table) => page.$$eval(`${table} tbody tr`, (rows) => rows.map((row) => [...row.cells].map((c) => c.textContent)));

test('signed out: page texts are shown as text, sign-in and registration work', async (t) => {
  const { page, problems } = await open(t);
  assert.equal(await page.title(), 'Fixture board · VORLAN');
  assert.equal(await page.textContent('#description'), 'Plain <b>text</b> only');
  assert.equal(await page.$('#description b'), null);
  assert.equal(await page.isVisible('#auth'), true);
  assert.equal(await page.isHidden('#app'), true);
  assert.equal(await page.textContent('#auth-intro'), '사용자마다 데이터가 따로 보관됩니다.');

  await page.fill('#login input[name=username]', 'alice');
  await page.fill('#login input[name=password]', 'wrong password 1');
  const refused = await act(page, () => page.click('#login button[type=submit]'));
  assert.deepEqual(refused, { text: 'AUTH: invalid username or password', error: true });

  await signUpAndIn(page, 'alice', 'long enough password');
  assert.match(await page.textContent('#identity'), /alice/);
  assert.equal(await page.isHidden('#auth'), true);
  assert.deepEqual(problems, []);

  // A reload keeps the session through the cookie; logout ends it.
  await page.reload();
  await page.waitForSelector('#app:not([hidden])');
  const out = await act(page, () => page.click('#identity button'));
  assert.equal(out.text, '로그아웃했습니다.');
  assert.equal(await page.isVisible('#auth'), true);
  assert.equal(await page.textContent('#app'), '');
});

test('forms, tables and actions: data stays text, values are converted by type', async (t) => {
  const { fixture, page, problems } = await open(t);
  await signUpAndIn(page, 'bob', 'long enough password');
  assert.deepEqual(await page.$$eval('.view-nav a', (links) => links.map((a) => [a.textContent, a.getAttribute('aria-current')])),
    [['Tasks', 'page'], ['Paged', null], ['Files', null]]);
  // The admin-only form is not offered to a user; its input neither.
  assert.equal(await page.$('input[name=title] >> nth=1'), null);
  assert.equal(await page.locator('text=Admin only').count(), 0);
  assert.deepEqual(await cells(page, '#app table'), [['데이터가 없습니다.']]);

  const markup = '<img src=x onerror="window.pwned=1">';
  await page.fill('#app form input[name=title]', markup);
  const saved = await act(page, () => page.click('#app form button[type=submit] >> nth=0'));
  assert.deepEqual(saved, { text: '완료했습니다.', error: false });
  await page.waitForFunction(() => document.querySelectorAll('#app table tbody tr').length === 1 &&
    document.querySelector('#app table tbody td').textContent === '1');
  assert.deepEqual(await cells(page, '#app table'), [['1', markup, '아니오', 'ToggleRenameDelete']]);
  assert.equal(await page.$('#app img'), null);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.equal(await page.inputValue('#app form input[name=title]'), '');

  await act(page, () => page.click('button:text-is("Toggle")'));
  await page.waitForFunction(() => document.querySelector('#app table tbody td:nth-child(3)')?.textContent === '예');

  page.once('dialog', (dialog) => { assert.equal(dialog.message(), 'Rename · title'); dialog.accept('renamed'); });
  await act(page, () => page.click('button:text-is("Rename")'));
  await page.waitForFunction(() => document.querySelector('#app table tbody td:nth-child(2)')?.textContent === 'renamed');
  page.once('dialog', (dialog) => dialog.dismiss());
  assert.deepEqual(await act(page, () => page.click('button:text-is("Rename")')), { text: '취소했습니다.', error: false });

  // Int fields: canonical decimal text only, sent as a string; -0 goes out as 0.
  for (const [entered, message] of [['01', '정수를 입력하세요.'], ['1.5', '정수를 입력하세요.'], ['9223372036854775808', '정수 범위를 초과했습니다.']]) {
    await page.fill('input[name=amount]', entered);
    assert.deepEqual(await act(page, () => page.click('form:has(input[name=amount]) button[type=submit]')), { text: message, error: true });
  }
  await page.fill('input[name=amount]', '-0');
  await act(page, () => page.click('form:has(input[name=amount]) button[type=submit]'));
  await page.fill('input[name=amount]', '-9223372036854775808');
  await act(page, () => page.click('form:has(input[name=amount]) button[type=submit]'));
  assert.deepEqual(fixture.state.bumps, ['0', '-9223372036854775808']);
  assert.deepEqual(problems, []);
});

test('two quick clicks start one action; a business error shows in red', async (t) => {
  const { fixture, page } = await open(t);
  await signUpAndIn(page, 'carol', 'long enough password');
  fixture.state.tasks.push({ id: '7', title: 'seven', done: false });
  await page.evaluate(() => window.dispatchEvent(new HashChangeEvent('hashchange')));
  await page.waitForSelector('text=seven');
  await page.evaluate(() => { const b = [...document.querySelectorAll('#app button')].find((x) => x.textContent === 'Toggle'); b.click(); b.click(); });
  await page.waitForFunction(() => document.querySelector('#app table tbody td:nth-child(3)')?.textContent === '예');
  assert.equal(fixture.state.calls.filter((path) => path === '/api/complete').length, 1);

  await page.fill('#app form input[name=title]', '   ');
  const blank = await act(page, () => page.click('#app form button[type=submit] >> nth=0'));
  assert.deepEqual(blank, { text: 'Title must contain 1-200 characters.', error: true });
  // The entered value stays pending after a failed submit and survives a re-render.
  await page.fill('#app form input[name=title]', 'draft');
  await page.evaluate(() => window.dispatchEvent(new HashChangeEvent('hashchange')));
  await page.waitForFunction(() => document.querySelector('#app form input[name=title]')?.value === 'draft');
});

test('views select rows by fragment; a collection pages and steps back when its last page empties', async (t) => {
  const { fixture, page } = await open(t);
  await signUpAndIn(page, 'dave', 'long enough password');
  for (const title of ['a1', 'a2', 'a3']) fixture.state.tasks.push({ id: title.slice(1), title, done: false });
  await page.evaluate(() => { location.hash = '#paged'; });
  await page.waitForSelector('.pagination span');
  assert.equal(await page.$('text=New task'), null);
  assert.equal(await page.textContent('#app h2'), 'Paged');
  assert.equal(await page.textContent('.layout-columns p'), 'Inside the group');
  assert.deepEqual(await cells(page, '#app table'), [['a1', 'Delete'], ['a2', 'Delete']]);
  assert.equal(await page.textContent('.pagination span'), '총 3개 · 1페이지');
  assert.equal(await page.isDisabled('.pagination button >> nth=0'), true);

  await act(page, () => page.click('.pagination button >> nth=1'));
  await page.waitForFunction(() => document.querySelector('.pagination span')?.textContent === '총 3개 · 2페이지');
  assert.deepEqual(await cells(page, '#app table'), [['a3', 'Delete']]);
  assert.equal(await page.isDisabled('.pagination button >> nth=1'), true);

  await act(page, () => page.click('button:text-is("Delete")'));
  await page.waitForFunction(() => document.querySelector('.pagination span')?.textContent === '총 2개 · 1페이지');
  assert.deepEqual(await cells(page, '#app table'), [['a1', 'Delete'], ['a2', 'Delete']]);

  await page.fill('.search-bar input', 'A2');
  await act(page, () => page.click('.search-bar button'));
  await page.waitForFunction(() => document.querySelector('.pagination span')?.textContent === '총 1개 · 1페이지');
  assert.deepEqual(await cells(page, '#app table'), [['a2', 'Delete']]);
});

test('files upload, list and delete; change polling reveals the reload button', async (t) => {
  const { fixture, page } = await open(t);
  await signUpAndIn(page, 'erin', 'long enough password');
  const button = page.locator('button[data-changes]');
  assert.equal(await button.isHidden(), true);
  fixture.state.revision += 1;  // a change made elsewhere
  await button.waitFor({ state: 'visible', timeout: 5000 });
  await act(page, () => button.click());

  await page.evaluate(() => { location.hash = '#files'; });
  await page.waitForSelector('.files input[type=file]');
  assert.equal(await act(page, () => page.click('button:text-is("올리기")')).then((r) => r.text), '파일을 선택하세요.');
  await page.setInputFiles('.files input[type=file]', { name: 'note.txt', mimeType: 'text/plain', buffer: Buffer.from('hello files') });
  await act(page, () => page.click('button:text-is("올리기")'));
  await page.waitForSelector('.file-list li');
  assert.equal(await page.textContent('.file-list li span'), 'note.txt · 11 바이트');
  assert.equal(Buffer.from(fixture.state.files[0].base64, 'base64').toString(), 'hello files');
  assert.equal(fixture.state.files[0].mime, 'text/plain');

  await page.setInputFiles('.files input[type=file]', { name: 'big.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(262145) });
  assert.deepEqual(await act(page, () => page.click('button:text-is("올리기")')), { text: '파일은 최대 256 KiB입니다.', error: true });

  const download = page.waitForEvent('download');
  await act(page, () => page.click('button:text-is("내려받기")'));
  assert.equal((await download).suggestedFilename(), 'note.txt');
  await act(page, () => page.click('.file-list >> text=삭제'));
  await page.waitForFunction(() => document.querySelectorAll('.file-list li').length === 0);
  assert.equal(fixture.state.files.length, 0);

  // The session ends on the server: the next poll's 401 signs the page out.
  fixture.sessions.clear();
  await page.waitForSelector('#auth:not([hidden])', { timeout: 5000 });
  assert.equal(await page.isHidden('#app'), true);
  assert.equal(await page.textContent('#identity'), '');
});

test('a screen without views shows every row; every field kind renders and submits typed values', async (t) => {
  const { fixture, page, problems } = await open(t, { ui: FLAT_UI });
  fixture.state.tasks.push({ id: '4', title: 'four', done: false }, { id: '9', title: 'nine', done: true });
  await signUpAndIn(page, 'frank', 'long enough password');
  await page.waitForSelector('#app table');
  assert.equal(await page.$('.view-nav'), null);
  assert.equal(await page.textContent('#app > p'), 'Hello there');
  assert.equal(await page.inputValue('textarea[name=text]'), 'first line');
  assert.equal(await page.isChecked('input[name=flag]'), true);
  assert.equal(await page.inputValue('select[name=kind]'), 'b');
  assert.deepEqual(await page.$$eval('select[name=task] option', (options) => options.map((o) => [o.value, o.textContent, o.disabled])),
    [['', '선택하세요', true], ['4', 'four', false], ['9', 'nine', false]]);
  assert.deepEqual(await page.$$eval('#app table tbody td', (cells) => cells.map((c) => c.textContent)), ['four', 'nine']);

  // The required lookup keeps the form from submitting until a choice is made.
  await page.click('#app form button[type=submit]');
  assert.deepEqual(fixture.state.notes, []);
  await page.selectOption('select[name=task]', '9');
  await page.uncheck('input[name=flag]');
  await page.selectOption('select[name=kind]', 'a');
  await act(page, () => page.click('#app form button[type=submit]'));
  assert.deepEqual(fixture.state.notes, [['first line', false, 'a', '9']]);
  // After a successful submit the pending values are gone: defaults again.
  await page.waitForFunction(() => document.querySelector('select[name=kind]')?.value === 'b');
  assert.equal(await page.isChecked('input[name=flag]'), true);

  await act(page, () => page.click('button:text-is("Weather <now>")'));
  assert.equal(await page.textContent('.connector pre'), '{\n  "sky": "<i>clear</i>",\n  "temp": "21"\n}');
  assert.equal(await page.$('.connector i'), null);
  assert.deepEqual(problems, []);
});

test('the last message is cleared when the browser\'s own validation stops the next action', async (t) => {
  const { fixture, page } = await open(t, { ui: FLAT_UI });
  fixture.state.tasks.push({ id: '4', title: 'four', done: false });
  const status = () => page.evaluate(() => {
    const line = document.getElementById('status');
    return { text: line.textContent, error: line.classList.contains('error') };
  });
  await page.fill('#login input[name=username]', 'gail');
  await page.fill('#login input[name=password]', 'wrong password 1');
  assert.equal((await act(page, () => page.click('#login button[type=submit]'))).error, true);
  await page.fill('#login input[name=password]', '');
  await page.click('#login button[type=submit]');
  assert.deepEqual(await status(), { text: '', error: false });

  await signUpAndIn(page, 'gail', 'long enough password');
  await page.waitForSelector('select[name=task] option[value="4"]', { state: 'attached' });
  await page.selectOption('select[name=task]', '4');
  assert.deepEqual(await act(page, () => page.click('#app form button[type=submit]')), { text: '완료했습니다.', error: false });
  // The re-rendered form starts again with no task chosen: the browser refuses it.
  await page.waitForFunction(() => document.querySelector('select[name=task]')?.value === '');
  await page.click('#app form button[type=submit]');
  assert.deepEqual(await status(), { text: '', error: false });
  assert.equal(fixture.state.notes.length, 1);
});
