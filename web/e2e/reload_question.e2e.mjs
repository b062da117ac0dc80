// An approval question open while the page is loaded again, in the real
// window against the stand-in service's own rule-based model: the page that
// comes back asks the same question again, its answer runs the step, which
// shows with its clock and Stop, and a question already answered is not
// asked again by a later reload.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { byText, useWindow, waitFor } from './harness.mjs';

const EMAIL = 'reload-question@example.com';
const REASON = 'Wait a moment, then leave a mark for the test.';

const w = useWindow({ artefacts: 'webui-reload-question' });
const { script, shot } = w;

const count = (css) => script('return document.querySelectorAll(arguments[0]).length;', css);
const status = () => script("return document.querySelector('.thinking-text')?.innerText ?? '';");
const transcript = () =>
  script("return [...document.querySelectorAll('.msg')].map(m => m.className.match(/msg-(user|assistant|system)/)?.[1] + ': ' + m.innerText.trim());");
const idle = () => waitFor(async () => (await count('.stop-button')) === 0 && (await count('.send-button')) === 1, 30000);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

async function reload() {
  await script('location.reload(); return true;');
  await pause(300);
  assert.ok(await w.mounted(), 'the page mounted again');
}

describe('a question open through a reload of the page', () => {
  it('is asked again, and its answer runs the step, which a second reload shows running without asking again', async () => {
    await w.signIn(EMAIL);
    const mark = path.join(w.home, 'answered-after-reload');
    const command = 'sleep 8.593 && touch ~/answered-after-reload';
    await w.send(`shell_run ${JSON.stringify({ command, reason: REASON })}`);
    assert.ok(await waitFor(async () => (await count('.approval-dialog')) === 1, 30000), 'the command is asked about');
    await shot('asked');

    await reload();
    const asked = await waitFor(async () => {
      const reason = await script("return document.querySelector('.approval-dialog .approval-reason')?.innerText ?? '';");
      return reason.includes(REASON) ? reason : null;
    }, 15000);
    await shot('asked-again');
    assert.ok(asked, `the question is asked again after the reload: ${JSON.stringify(await transcript())}`);
    assert.equal(await count('.stop-button'), 1, 'the turn shows Stop');

    await w.driver.findElement(byText('button', 'Go ahead')).click();
    assert.ok(await waitFor(async () => (await count('.approval-dialog')) === 0, 5000), 'the answer closes the question');
    const running = await waitFor(async () => {
      const s = await status();
      return /^Running a command( \d+s)?$/.test(s) ? s : null;
    }, 10000);
    assert.ok(running, `the approved step shows running (${await status()})`);

    // Reloaded again while the step runs: its clock and Stop, no question.
    await reload();
    const shown = await waitFor(async () => {
      const s = await status();
      return (await count('.stop-button')) === 1 && /^Running a command \d+s$/.test(s) ? s : null;
    }, 15000);
    await shot('reloaded-while-running');
    assert.ok(shown, `the running step shows its clock and Stop (${await status()})`);
    assert.equal(await count('.approval-dialog'), 0, 'the answered question is not asked again');

    assert.ok(await waitFor(async () => fs.existsSync(mark), 20000, 100), 'the approved command ran to its end');
    assert.ok(
      await waitFor(async () => (await transcript()).some((m) => m.startsWith('assistant:') && m.includes('Here is what the check found')), 20000),
      `the turn's answer is shown: ${JSON.stringify(await transcript())}`,
    );
    await idle();
    assert.equal(await count('.approval-dialog'), 0);
    await shot('answered');
  });
});
