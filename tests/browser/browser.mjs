// Debian's Chromium through playwright-core; never a downloaded browser.
import { chromium } from 'playwright-core';

export function launch() {
  return chromium.launch({
    executablePath: process.env.VORLAN_CHROMIUM || '/usr/bin/chromium',
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-quic', '--no-sandbox'],
    timeout: 30000,
  });
}

// Registers and signs in through the page's own form.
export async function signUpAndIn(page, username, password) {
  await page.fill('#login input[name=username]', username);
  await page.fill('#login input[name=password]', password);
  await page.click('#register');
  await page.waitForFunction(() => document.getElementById('status').textContent === '가입했습니다. 같은 정보로 로그인하세요.');
  await page.click('#login button[type=submit]');
  await page.waitForSelector('#app:not([hidden])');
}

// Runs one user action and waits for the status line to report its end.
export async function act(page, work) {
  await page.evaluate(() => { document.getElementById('status').textContent = ''; });
  await work();
  await page.waitForFunction(() => !['', '처리 중…'].includes(document.getElementById('status').textContent), null, { timeout: 10000 });
  return page.evaluate(() => {
    const status = document.getElementById('status');
    return { text: status.textContent, error: status.classList.contains('error') };
  });
}
