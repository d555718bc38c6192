// Pairing the real studio with the AI service stand-in through the main window's dialog.
import assert from 'node:assert/strict';
import { mkdtemp, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

import { launchBrowser, pageReady, startProgram, startStudio, until, watchPage } from './support.js';

const BOUND_MS = 30_000;
const STAND_IN = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../testing/ai/ai_server.py');

// The stand-in with its reports collected; send() writes one command.
async function startAIService(t, certs) {
  await mkdir(certs, { recursive: true });
  const peer = await startProgram(t, '/usr/bin/python3', [STAND_IN, '--dir', certs], {
    timeoutMs: 60_000,
    addressPattern: /^(\{"event":"ready".*\})$/,
  });
  const ready = JSON.parse(peer.url);
  const reports = [];
  let pending = '';
  peer.child.stdout.on('data', (d) => {
    pending += d;
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      reports.push(JSON.parse(pending.slice(0, nl)));
      pending = pending.slice(nl + 1);
    }
  });
  const send = (cmd) => peer.child.stdin.write(JSON.stringify(cmd) + '\n');
  const hellos = () =>
    reports
      .filter((r) => r.event === 'message' && !r.binary)
      .map((r) => JSON.parse(r.text))
      .filter((m) => m.type === 'pair.claim' || m.type === 'pair.resume');
  return { host: `localhost:${ready.port}`, ca: ready.ca, send, hellos };
}

async function openPairing(page) {
  await page.locator('.nav-button[data-section="developer"]').click();
  await page.locator('.tab[data-tab="options"]').click();
  await page.locator('.menu-item[data-section="connection"]').click();
  await page.locator('[data-section-body="connection"]').getByRole('button', { name: '配对' }).click();
  const dialog = page.getByRole('dialog', { name: 'AI 远程开发配对' });
  await dialog.waitFor({ timeout: BOUND_MS });
  return dialog;
}

test('the pairing dialog pairs the studio, which resumes after a restart and unpairs', async (t) => {
  const root = await mkdtemp(path.join(os.tmpdir(), 'qv-ai-'));
  t.after(() => rm(root, { recursive: true, force: true }));
  const ai = await startAIService(t, path.join(root, 'certs'));
  ai.send({
    cmd: 'set',
    auto: { type: 'pair.accepted', resumeToken: 'tok-e2e', project: { name: '远程工程一', id: 'p-e2e' } },
  });

  const base = path.join(root, 'base');
  await mkdir(path.join(base, 'python_env', 'bin'), { recursive: true });
  await writeFile(path.join(base, 'python_env', 'bin', 'python3'), '');
  await writeFile(path.join(base, 'python_env', 'config.json'), JSON.stringify({ app_id: '1001', ai_service_host: ai.host }));
  const env = { SSL_CERT_FILE: ai.ca };

  const first = await startStudio(t, { root, base, env, timeoutMs: BOUND_MS });
  const { page } = await launchBrowser(t);
  const problems = watchPage(page);
  await page.goto(first.url, { waitUntil: 'load' });
  await pageReady(page, BOUND_MS);
  let dialog = await openPairing(page);
  assert.equal(await page.locator('#pairing-status').textContent(), '未连接');
  await dialog.locator('#pairing-code').fill('123456');
  await dialog.getByRole('button', { name: '连接' }).click();
  await page.locator('#pairing-status', { hasText: '已连接 · 远程工程一' }).waitFor({ timeout: BOUND_MS });
  assert.equal(ai.hellos()[0].type, 'pair.claim');
  assert.equal(ai.hellos()[0].code, '123456');
  const statePath = path.join(base, 'user_data', 'ai_connection.json');
  const paired = JSON.parse(await readFile(statePath, 'utf8'));
  assert.equal(paired.resumeToken, 'tok-e2e');
  await first.stop();

  // A restart resumes by itself with the stored token.
  const second = await startStudio(t, { root, base, env, timeoutMs: BOUND_MS });
  await page.goto(second.url, { waitUntil: 'load' });
  await pageReady(page, BOUND_MS);
  await until('the resumed link', () => ai.hellos().length >= 2, { timeoutMs: BOUND_MS });
  const resume = ai.hellos()[1];
  assert.equal(resume.type, 'pair.resume');
  assert.equal(resume.resumeToken, 'tok-e2e');
  assert.equal(resume.device.id, paired.deviceId);
  assert.equal('code' in resume, false);
  dialog = await openPairing(page);
  await page.locator('#pairing-status', { hasText: '已连接 · 远程工程一' }).waitFor({ timeout: BOUND_MS });

  await dialog.getByRole('button', { name: '断开连接' }).click();
  await page.locator('#pairing-status', { hasText: /^未连接$/ }).waitFor({ timeout: BOUND_MS });
  const unpaired = JSON.parse(await readFile(statePath, 'utf8'));
  assert.deepEqual(unpaired, { deviceId: paired.deviceId, resumeToken: '', project: '', projectId: '' });
  // Script errors only: the developer tab's frame loads the workspace pages, which are not
  // part of this, and the first studio's socket went away with it.
  assert.deepEqual(problems.problems().filter((p) => p.startsWith('page error')), []);
  await second.stop();
});
