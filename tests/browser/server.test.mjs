// The real server: projects made by `new`, served by `serve`, used through
// Chromium and through the generated SDK in Node.
import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { launch, signUpAndIn, act, until } from './browser.mjs';
import { binary, run, scratch, serve, cookieFetch } from './server.mjs';

const skip = !binary || !existsSync(binary) ? 'VORLAN_APP names no binary' : false;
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

async function project(t, template) {
  const dir = join(space.dir, template + '-' + Math.random().toString(16).slice(2));
  const made = run(['new', dir, '--template', template]);
  assert.equal(made.json?.ok, true, made.stdout + made.stderr);
  const server = await serve(dir, join(dir, '.data'));
  t.after(() => server.stop());
  assert.equal(server.url, server.listen);
  assert.match(server.url, /^http:\/\/127\.0\.0\.1:\d+$/);
  return { dir, server };
}

async function openPage(t, url) {
  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  await page.goto(url + '/');
  await until(page, () => document.getElementById('title').textContent !== 'Loading…');
  return { page, problems };
}

test('taskboard in the browser: register, sign in, add, complete, rename and remove a task', { skip }, async (t) => {
  const { server } = await project(t, 'taskboard');
  const { page, problems } = await openPage(t, server.url);
  assert.equal(await page.title(), 'My taskboard · VORLAN');
  await page.fill('#login input[name=username]', 'alice');
  await page.fill('#login input[name=password]', 'short');
  assert.equal((await act(page, () => page.click('#register'))).error, true);
  await signUpAndIn(page, 'alice', 'a long enough password');

  const title = '<b>Learn</b> VORLAN';
  await page.fill('#app form input[name=title]', '  ' + title + '  ');
  assert.deepEqual(await act(page, () => page.click('#app form button[type=submit]')), { text: '완료했습니다.', error: false });
  await page.waitForSelector('#app table tbody tr td:text-is("1")');
  const row = () => page.$$eval('#app table tbody tr', (rows) => rows.map((r) => [...r.cells].slice(0, 3).map((c) => c.textContent)));
  assert.deepEqual(await row(), [['1', title, '아니오']]);
  assert.equal(await page.$('#app table b'), null);

  const [complete, rename, remove] = await page.$$eval('#app table tbody button', (buttons) => buttons.map((b) => b.textContent));
  await act(page, () => page.click(`#app table tbody button:text-is("${complete}")`));
  await until(page, () => document.querySelector('#app table tbody td:nth-child(3)')?.textContent === '예');
  page.once('dialog', (dialog) => dialog.accept('Renamed'));
  await act(page, () => page.click(`#app table tbody button:text-is("${rename}")`));
  await until(page, () => document.querySelector('#app table tbody td:nth-child(2)')?.textContent === 'Renamed');

  // A business error comes back as a value and shows in red.
  await page.fill('#app form input[name=title]', '   ');
  assert.deepEqual(await act(page, () => page.click('#app form button[type=submit]')),
    { text: 'Title must contain 1-200 characters.', error: true });

  await act(page, () => page.click(`#app table tbody button:text-is("${remove}")`));
  await page.waitForSelector('#app td.empty');

  // The session survives a reload and ends with logout.
  await page.reload();
  await page.waitForSelector('#app:not([hidden])');
  await act(page, () => page.click('#identity button'));
  assert.equal(await page.isVisible('#auth'), true);
  assert.deepEqual(problems, []);
});

test('integrations in the browser: files upload, list, download and delete', { skip }, async (t) => {
  const { server } = await project(t, 'integrations');
  const { page, problems } = await openPage(t, server.url);
  await signUpAndIn(page, 'bob', 'a long enough password');
  const files = await page.$$eval('.view-nav a', (links) => links.map((a) => a.getAttribute('href')));
  assert.deepEqual(files, ['#invoices', '#files']);
  await page.click('.view-nav a[href="#files"]');
  await page.waitForSelector('.files input[type=file]');
  await page.setInputFiles('.files input[type=file]', { name: 'receipt.txt', mimeType: 'text/plain', buffer: Buffer.from('paid in full\n') });
  const uploaded = await act(page, () => page.click('.files > .buttons button'));
  assert.equal(uploaded.error, false, uploaded.text);
  await page.waitForSelector('.file-list li');
  assert.match(await page.textContent('.file-list li span'), /^receipt\.txt · 13 /);
  const download = page.waitForEvent('download');
  await act(page, () => page.click('.file-list li button >> nth=0'));
  assert.equal((await download).suggestedFilename(), 'receipt.txt');
  await act(page, () => page.click('.file-list li button >> nth=1'));
  await until(page, () => document.querySelectorAll('.file-list li').length === 0);
  assert.deepEqual(problems, []);
});

test('the generated SDK talks to the server from Node and refuses another project', { skip }, async (t) => {
  const { dir, server } = await project(t, 'taskboard');
  const out = join(space.dir, 'sdk-' + Math.random().toString(16).slice(2));
  const made = run(['sdk', dir, '--output', out]);
  assert.equal(made.json?.ok, true, made.stdout + made.stderr);
  assert.equal(made.json.project_sha256, server.project_sha256);
  const inspected = run(['inspect', dir]);
  assert.equal(readFileSync(join(out, 'schema.json'), 'utf8'), JSON.stringify(JSON.parse(inspected.stdout), null, 2));
  const served = await fetch(server.url + '/sdk.mjs');
  assert.equal(await served.text(), readFileSync(join(out, 'vorlan-client.mjs'), 'utf8'));
  const { createClient } = await import(pathToFileURL(join(out, 'vorlan-client.mjs')));
  const { connect, projectSha256 } = await import(pathToFileURL(join(out, 'project-client.mjs')));
  assert.equal(projectSha256, server.project_sha256);

  const client = createClient({ baseURL: server.url, fetch: cookieFetch() });
  await client.register('carol', 'a long enough password');
  const login = await client.login('carol', 'a long enough password');
  assert.equal(login.user.username, 'carol');
  const board = await connect(client);
  const created = await board.create(['From the SDK'], { requestId: 'sdk-create-1' });
  assert.deepEqual(created.result, { ok: true, value: '1' });
  // The same request id replays the stored reply instead of writing twice.
  assert.deepEqual((await board.create(['From the SDK'], { requestId: 'sdk-create-1' })).result, { ok: true, value: '1' });
  const listed = await board.list([]);
  assert.deepEqual(listed.result, [{ done: false, id: '1', title: 'From the SDK' }]);
  await assert.rejects(board.create(['Another'], { requestId: 'sdk-create-1' }),
    (error) => error.status === 409 && error.requestId === 'sdk-create-1');

  const stranger = { schema: async () => ({ project_sha256: '0'.repeat(64) }) };
  await assert.rejects(connect(stranger), { message: 'VORLAN SDK/project mismatch: regenerate the SDK' });

  await client.logout();
  await assert.rejects(board.list([]), { status: 401 });
});

test('operations in the browser: views, a column group, lookups, paged collections and an action', { skip }, async (t) => {
  const { server } = await project(t, 'operations');
  const { page, problems } = await openPage(t, server.url);
  await signUpAndIn(page, 'dana', 'a long enough password');
  assert.equal(await page.getAttribute('.view-nav a[aria-current=page]', 'href'), '#products');
  assert.equal(await page.locator('.layout-columns form:not(.search-bar)').count(), 1);
  const rows = () => page.$$eval('#app table tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));

  await page.fill('input[name=name]', 'Paper');
  await page.fill('input[name=price]', 'abc');
  assert.deepEqual(await act(page, () => page.click('#app form button[type=submit]')), { text: '정수를 입력하세요.', error: true });
  await page.fill('input[name=price]', '250');
  await page.fill('input[name=stock]', '5');
  assert.equal((await act(page, () => page.click('#app form:not(.search-bar) button[type=submit]'))).error, false);
  await until(page, () => document.querySelector('.pagination span')?.textContent === '총 1개 · 1페이지');
  assert.deepEqual(await rows(), [['1', 'Paper', '250', '5']]);

  await page.click('.view-nav a[href="#customers"]');
  await page.waitForSelector('textarea[name=note]');
  await page.fill('input[name=name]', 'Kim');
  await page.fill('textarea[name=note]', 'VIP <script>');
  await act(page, () => page.click('#app form:not(.search-bar) button[type=submit]'));
  await until(page, () => document.querySelector('#app table tbody td:nth-child(3)')?.textContent === 'VIP <script>');

  await page.click('.view-nav a[href="#orders"]');
  await page.waitForSelector('select[name=customer] option[value="1"]', { state: 'attached' });
  await page.waitForSelector('select[name=product] option[value="1"]', { state: 'attached' });
  assert.equal(await page.textContent('select[name=product] option[value="1"]'), 'Paper');
  await page.selectOption('select[name=customer]', '1');
  await page.selectOption('select[name=product]', '1');
  await page.fill('input[name=quantity]', '2');
  await act(page, () => page.click('#app form:not(.search-bar) button[type=submit]'));
  await until(page, () => document.querySelectorAll('#app table tbody tr td').length > 1);
  assert.deepEqual((await rows())[0].slice(0, 4), ['1', 'Kim', '500', 'placed']);
  await act(page, () => page.click('#app table tbody button'));
  await until(page, () => document.querySelector('#app table tbody td:nth-child(4)')?.textContent === 'cancelled');

  await page.click('.view-nav a[href="#products"]');
  await until(page, () => document.querySelector('#app table tbody td:nth-child(4)')?.textContent === '5');
  assert.deepEqual(problems, []);
});

test('the generated declarations of every template type-check in strict mode', { skip }, async () => {
  const tsc = fileURLToPath(new URL('../../node_modules/.bin/tsc', import.meta.url));
  const files = [];
  for (const template of ['taskboard', 'inventory', 'booking', 'operations', 'commerce', 'community', 'integrations']) {
    const dir = join(space.dir, 'types-' + template);
    assert.equal(run(['new', dir, '--template', template]).json?.ok, true, template);
    const made = run(['sdk', dir, '--output', join(dir, 'sdk')]);
    assert.equal(made.json?.ok, true, made.stdout);
    files.push(join(dir, 'sdk', 'project-client.d.mts'), join(dir, 'sdk', 'vorlan-client.d.mts'));
  }
  const checked = spawnSync(tsc, ['--noEmit', '--strict', ...files], { encoding: 'utf8', timeout: 120000 });
  assert.equal(checked.status, 0, checked.stdout + checked.stderr);
});

test('commerce in the browser: shared scope, admin-only forms shown only to an administrator', { skip }, async (t) => {
  const dir = join(space.dir, 'commerce-admin');
  assert.equal(run(['new', dir, '--template', 'commerce']).json?.ok, true);
  const data = join(dir, '.data');
  const added = run(['user-add', dir, '--data-dir', data, '--role', 'admin'],
    JSON.stringify({ username: 'boss', password: 'a long enough password' }));
  assert.equal(added.json?.ok, true, added.stdout + added.stderr);
  const server = await serve(dir, data);
  t.after(() => server.stop());

  const { page, problems } = await openPage(t, server.url);
  assert.equal(await page.textContent('#auth-intro'), '여러 사용자가 함께 쓰는 공유 서비스입니다. 각 기능의 권한은 서버가 확인합니다.');
  await signUpAndIn(page, 'erin', 'a long enough password');
  await page.waitForSelector('input[name=quantity]');
  assert.equal(await page.locator('input[name=price]').count(), 0);
  await act(page, () => page.click('#identity button'));

  await page.fill('#login input[name=username]', 'boss');
  await page.fill('#login input[name=password]', 'a long enough password');
  await page.click('#login button[type=submit]');
  await page.waitForSelector('input[name=price]');
  await page.fill('input[name=name]', 'Lamp');
  assert.equal((await act(page, () => page.click('form:has(input[name=price]) button[type=submit]'))).error, false);
  await until(page, () => [...document.querySelectorAll('#app table tbody td')].some((td) => td.textContent === 'Lamp'));
  assert.deepEqual(problems, []);
});

test('community in the browser: a select, two prompts for one action, paging over the server', { skip }, async (t) => {
  const { server } = await project(t, 'community');
  const { page, problems } = await openPage(t, server.url);
  await signUpAndIn(page, 'gina', 'a long enough password');
  await page.fill('input[name=title]', 'First');
  await page.fill('textarea[name=body]', 'Hello <em>all</em>');
  await page.selectOption('select[name=category]', 'question');
  assert.equal((await act(page, () => page.click('form:has(select[name=category]) button[type=submit]'))).error, false);
  await until(page, () => document.querySelector('.pagination span')?.textContent === '총 1개 · 1페이지');
  const first = await page.$$eval('#app table tbody tr td', (tds) => tds.map((td) => td.textContent));
  assert.deepEqual(first.slice(0, 5), ['1', 'gina', 'question', 'First', 'Hello <em>all</em>']);

  const answers = ['Edited', 'New body'];
  const asked = [];
  const onDialog = (dialog) => { asked.push(dialog.message()); dialog.accept(answers.shift()); };
  page.on('dialog', onDialog);
  await act(page, () => page.click('#app table tbody button'));
  page.off('dialog', onDialog);
  assert.equal(asked.length, 2);
  await until(page, () => document.querySelector('#app table tbody td:nth-child(4)')?.textContent === 'Edited');

  // Ten more posts through the client library, then page through them.
  const { createClient } = await import(pathToFileURL(fileURLToPath(new URL('../../assets/web/sdk.mjs', import.meta.url))));
  const client = createClient({ baseURL: server.url, fetch: cookieFetch() });
  await client.login('gina', 'a long enough password');
  for (let i = 2; i <= 11; i += 1) {
    const reply = await client.call('create_post', ['Post ' + i, 'Body ' + i, 'general']);
    assert.equal(reply.result.ok, true);
  }
  await page.reload();
  await until(page, () => document.querySelector('.pagination span')?.textContent === '총 11개 · 1페이지');
  assert.equal(await page.locator('#app table tbody tr').count(), 10);
  await act(page, () => page.click('.pagination button >> nth=1'));
  await until(page, () => document.querySelector('.pagination span')?.textContent === '총 11개 · 2페이지');
  assert.equal(await page.locator('#app table tbody tr').count(), 1);

  // The moderation view's collection is for administrators only.
  await page.click('.view-nav a[href="#moderation"]');
  await until(page, () => document.querySelector('#app h2')?.textContent === '관리');
  assert.equal(await page.locator('#app table').count(), 0);
  assert.deepEqual(problems, []);
});

test('the signed-in operations screen fits a 375 px phone and a 1280 px desktop', { skip }, async (t) => {
  const { server } = await project(t, 'operations');
  for (const width of [375, 1280]) {
    const context = await browser.newContext({ viewport: { width, height: 800 } });
    t.after(() => context.close());
    const page = await context.newPage();
    await page.goto(server.url + '/');
    await until(page, () => document.getElementById('title').textContent !== 'Loading…');
    await signUpAndIn(page, 'wide' + width, 'a long enough password');
    // Nothing may push the page sideways: wide tables scroll inside their own box.
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `page wider than ${width} px by ${overflow} px`);
    const shot = await page.screenshot({ path: join(process.env.VORLAN_SHOTS || space.dir, `operations-${width}.png`), fullPage: true });
    assert.ok(shot.length > 1000);
  }
});

test('inventory and booking in the browser: add through the form, see the row, act on it', { skip }, async (t) => {
  const rows = (page) => page.$$eval('#app table tbody tr', (trs) => trs.map((r) => [...r.cells].map((c) => c.textContent)));

  const inventory = await project(t, 'inventory');
  const stock = await openPage(t, inventory.server.url);
  await signUpAndIn(stock.page, 'keeper', 'a long enough password');
  await stock.page.fill('#app form input[name=name]', 'Bolts');
  await stock.page.fill('#app form input[name=quantity]', '40');
  assert.equal((await act(stock.page, () => stock.page.click('#app form button[type=submit]'))).error, false);
  await until(stock.page, () => document.querySelectorAll('#app table tbody tr td').length > 1);
  assert.deepEqual((await rows(stock.page))[0].slice(0, 3), ['1', 'Bolts', '40']);
  stock.page.once('dialog', (dialog) => dialog.accept('-15'));
  await act(stock.page, () => stock.page.click('#app table tbody button'));
  await until(stock.page, () => document.querySelector('#app table tbody td:nth-child(3)')?.textContent === '25');
  assert.deepEqual(stock.problems, []);

  const booking = await project(t, 'booking');
  const rooms = await openPage(t, booking.server.url);
  await signUpAndIn(rooms.page, 'planner', 'a long enough password');
  await rooms.page.fill('#app form input[name=title]', 'Standup');
  await rooms.page.fill('#app form input[name=start]', '9');
  await rooms.page.fill('#app form input[name=end]', '10');
  assert.equal((await act(rooms.page, () => rooms.page.click('#app form button[type=submit]'))).error, false);
  await until(rooms.page, () => document.querySelectorAll('#app table tbody tr td').length > 1);
  assert.deepEqual((await rows(rooms.page))[0].slice(0, 4), ['Standup', 'room-a', '9', '10']);
  // The same hour again overlaps and is refused as a business error.
  await rooms.page.fill('#app form input[name=title]', 'Clash');
  await rooms.page.fill('#app form input[name=start]', '9');
  await rooms.page.fill('#app form input[name=end]', '11');
  assert.equal((await act(rooms.page, () => rooms.page.click('#app form button[type=submit]'))).error, true);
  await act(rooms.page, () => rooms.page.click('#app table tbody button'));
  await rooms.page.waitForSelector('#app td.empty');
  assert.deepEqual(rooms.problems, []);
});
