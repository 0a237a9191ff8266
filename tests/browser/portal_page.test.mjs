// The portal's operator page in a real browser: Debian's headless Chromium
// driven by playwright-core. The portal runs on 127.0.0.1 with a fresh
// database; Chromium gets the flags a closed network needs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const portalProgram = process.env.QUORVEL_PORTAL;
const password = 'senha-do-operador';
const directory = mkdtempSync(join(tmpdir(), 'quorvel-browser-'));
let portal;
let browser;
let base;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

async function action(query, body) {
  const answer = await fetch(`${base}/PortalVelkor/portal.php?Action=${query}`,
    body === undefined ? {} : { method: 'POST', body });
  return answer.text();
}

async function waitForPortal() {
  for (let attempt = 0; attempt < 100; attempt++) {
    try {
      await fetch(`${base}/login`);
      return;
    } catch {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
  throw new Error('the portal did not start');
}

before(async () => {
  assert.ok(portalProgram, 'QUORVEL_PORTAL names the portal program');
  const database = join(directory, 'portal.db');
  const set = spawnSync(portalProgram, ['--set-password', '--db', database],
    { cwd: directory, input: `${password}\n` });
  assert.equal(set.status, 0, String(set.stderr));
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  portal = spawn(portalProgram, ['--listen', `127.0.0.1:${port}`, '--db', database],
    { cwd: directory, stdio: 'ignore' });
  await waitForPortal();
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run', '--disable-sync', '--disable-quic'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (portal) portal.kill('SIGTERM');
  rmSync(directory, { recursive: true, force: true });
});

test('a wrong password is refused', async () => {
  const page = await browser.newPage();
  await page.goto(`${base}/`);
  assert.match(page.url(), /\/login$/);
  await page.fill('#senha', 'errada');
  await page.click('button[type=submit]');
  assert.equal(await page.textContent('#erro'), 'Senha incorreta.');
  await page.goto(`${base}/`);
  assert.match(page.url(), /\/login$/, 'still not logged in');
  await page.close();
});

test('the operator edits a site policy and the next policy answer has it', async () => {
  const site = JSON.parse(await action(
    'getShutdownRegisterConcentrator&IpConcentrator=198.18.0.1&SerialNum=SN-7&Version=3.0.0&Concentrator=1'));
  const first = JSON.parse(await action(
    `getShutdownRegisterClient&IpClient=198.18.0.2&KeyConcentrator=${site}&Version=3.0.0`));
  const second = JSON.parse(await action(
    `getShutdownRegisterClient&IpClient=198.18.0.3&KeyConcentrator=${site}&Version=3.0.0`));
  assert.equal(await action('informQuorvelComunication',
    JSON.stringify({ chaves: [first], versao: '3.0.0', chaveConcentrador: site })), 'Response: "OK"');

  const page = await browser.newPage();
  await page.goto(`${base}/login`);
  await page.fill('#senha', password);
  await page.click('button[type=submit]');
  await page.click(`a:text("${site}")`);
  assert.equal(await page.textContent('#chave'), site);
  assert.equal(await page.textContent(`#cliente-${first} .presente`), 'presente');
  assert.equal(await page.textContent(`#cliente-${second} .ausente`), 'ausente');

  // A value the concentrator could not use is refused with its reason.
  await page.fill(`input[name=delay_${first}]`, 'nove');
  await page.click('#salvar');
  assert.match(await page.textContent('#erros'), /espera: informe um numero inteiro/);

  await page.fill(`input[name=delay_${first}]`, '9');
  await page.check('#autonomy');
  await page.fill('#autonomy_limit', '15');
  await page.click('#salvar');
  assert.equal(await page.textContent('#aviso'), 'Politica salva.');
  await page.close();

  const policy = JSON.parse(await action(`getShutdownConfigConcentrator&Key=${site}&Version=3.0.0`));
  assert.equal(policy.Autonomia, true);
  assert.equal(policy.ValorAutonomia, 15);
  const entry = policy.ListaCliente.find((client) => client.IpComputador === '198.18.0.2');
  assert.equal(entry.TempoEspera, 9);
});
