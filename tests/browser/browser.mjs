// Debian's Chromium through playwright-core; never a downloaded browser.
import { chromium } from 'playwright-core';

export function launch() {
  return chromium.launch({
    executablePath: process.env.VORLAN_CHROMIUM || '/usr/bin/chromium',
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-quic', '--no-sandbox'],
    timeout: 30000,
  });
}

// Polls a page function from Node: page.waitForFunction evaluates strings,
// which the server's Content-Security-Policy rightly forbids.
export async function until(page, predicate, arg, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await page.evaluate(predicate, arg);
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + predicate.toString());
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Registers and signs in through the page's own form.
export async function signUpAndIn(page, username, password) {
  await page.fill('#login input[name=username]', username);
  await page.fill('#login input[name=password]', password);
  await page.click('#register');
  await until(page, () => document.getElementById('status').textContent === '가입했습니다. 같은 정보로 로그인하세요.');
  await page.click('#login button[type=submit]');
  await page.waitForSelector('#app:not([hidden])');
}

// Runs one user action and waits for the status line to report its end.
export async function act(page, work) {
  await page.evaluate(() => { document.getElementById('status').textContent = ''; });
  await work();
  await until(page, () => !['', '처리 중…'].includes(document.getElementById('status').textContent));
  return page.evaluate(() => {
    const status = document.getElementById('status');
    return { text: status.textContent, error: status.classList.contains('error') };
  });
}
