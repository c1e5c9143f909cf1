// Signs in through the demo of `make demo` in a real headless Chromium, as a
// person would: the demo application's page, its "Sign in" link, the demo
// upstream's sign-in form, and back through hearthbraidgate to the
// application, which must say "Signed in as demo@example.org".
//
//   node demo.mjs <application URL> <issuer> <chromium executable>
//
// On success prints one JSON line: {"heading": ..., "navigations": [...],
// "claims": {...}} (the page URLs the browser went through, the ID-token
// claims the application shows). On failure prints the reason, the page's
// URL and text, and exits 1.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { chromium } from 'playwright-core';

const [appURL, issuer, executablePath] = process.argv.slice(2);
if (!appURL || !issuer || !executablePath) {
  console.error('usage: node demo.mjs <application URL> <issuer> <chromium executable>');
  process.exit(2);
}

const args = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
// Chromium's sandbox refuses to start as root.
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');

const userDataDir = mkdtempSync(join(tmpdir(), 'hbg-chromium-'));
let context;
let page;
let status = 0;
try {
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath,
    headless: true,
    args,
    timeout: 60_000,
  });
  page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(30_000);
  const navigations = [];
  page.on('request', (request) => {
    if (request.isNavigationRequest() && request.frame() === page.mainFrame()) {
      navigations.push(`${request.method()} ${request.url()}`);
    }
  });

  await page.goto(appURL);
  await page.getByRole('link', { name: 'Sign in', exact: true }).click();
  // The demo upstream's sign-in page, reached through our /authorize.
  await page.getByRole('button', { name: 'Sign in as demo@example.org' }).click();
  const heading = page.getByRole('heading', { name: 'Signed in as demo@example.org' });
  await heading.waitFor();

  const claims = {};
  for (const row of await page.locator('table tr').all()) {
    claims[await row.locator('th').innerText()] = await row.locator('td').innerText();
  }
  console.log(JSON.stringify({ heading: await heading.innerText(), url: page.url(), navigations, claims }));
} catch (err) {
  status = 1;
  console.error(`browser: ${err.message}`);
  if (page) {
    console.error(`browser: at ${page.url()}`);
    console.error(await page.locator('body').innerText().catch(() => '(no page text)'));
  }
} finally {
  if (context) await context.close().catch(() => {});
  rmSync(userDataDir, { recursive: true, force: true });
}
process.exit(status);
