// What approved steps leave in the window, against the stand-in service's
// rule-based model (it calls the tool a message names): the secret writer's
// line template reads as written once its chat is opened again, while the
// secret itself is nowhere; a scan that only reads is asked about as a look
// and counts no action, where a command that writes does;
// and the shipped playbooks' steps read in the window's language.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe, it } from 'node:test';
import { byText, useWindow, waitFor } from './harness.mjs';

const w = useWindow({ artefacts: 'webui-step-texts' });
const { script, shot, bodyText } = w;

const SECRET = 'sk-e2e-7f3a9c2b5d1e8f4a6b0c';
const count = (css) => script('return document.querySelectorAll(arguments[0]).length;', css);
const transcript = () =>
  script("return [...document.querySelectorAll('.msg')].map(m => m.className.match(/msg-(user|assistant|system)/)?.[1] + ': ' + m.innerText.trim());");
const idle = () => waitFor(async () => (await count('.stop-button')) === 0 && (await count('.send-button')) === 1, 30000);
const texts = (css) => script('return [...document.querySelectorAll(arguments[0])].map((e) => e.innerText.trim());', css);

async function newChat() {
  await w.driver.findElement(byText('button', 'New chat')).click();
  assert.ok(await waitFor(async () => (await transcript()).length === 0), 'a new chat is open');
}

// Answers the open approval question with `button`; gives the dialog's text.
async function answerQuestion(button) {
  const dialog = await waitFor(async () => ((await count('.approval-dialog')) === 1 ? script("return document.querySelector('.approval-dialog').innerText;") : null), 30000);
  assert.ok(dialog, 'the step is asked about');
  await w.driver.findElement(byText('button', button)).click();
  assert.ok(await waitFor(async () => (await count('.approval-dialog')) === 0), 'the dialog closed');
  return dialog;
}

const openChat = async (start) => {
  const row = await waitFor(
    () =>
      script(
        "return [...document.querySelectorAll('.session-row')].find((r) => (r.querySelector('.session-title')?.textContent ?? '').trim().startsWith(arguments[0])) ?? null;",
        start,
      ),
    20000,
  );
  assert.ok(row, `the chat "${start}" is listed`);
  await row.click();
};

describe('what approved steps leave behind', () => {
  before(async () => {
    await w.signIn('steps@example.com');
  });

  it("shows the secret writer's template as written once its chat is opened again, and never the secret", async () => {
    await w.send('I need to save my API key');
    assert.ok(await waitFor(async () => (await bodyText()).includes('You wrote: I need to save my API key'), 30000));
    await idle();
    const session = (await w.invoke('list_sessions')).ok[0].id;
    // The secret as the window's secure field stores it: never in a message.
    assert.deepEqual(await w.invoke('store_secret', { sessionId: session, secretName: 'api', secretValue: SECRET }), { ok: null });
    const env = path.join(w.home, 'project', '.env');
    fs.mkdirSync(path.dirname(env), { recursive: true });
    const input = { secret_name: 'api', file_path: env, format: 'API_KEY={{value}}', reason: 'Save your API key to the project settings file.' };
    await w.send(`write_secret ${JSON.stringify(input)}`);
    await answerQuestion('Go ahead');
    assert.ok(await waitFor(async () => fs.existsSync(env) && fs.readFileSync(env, 'utf8') === `API_KEY=${SECRET}\n`, 30000), 'the key is in the file');
    assert.ok(await waitFor(async () => (await bodyText()).includes('Here is what the check found'), 30000));
    await idle();

    await newChat();
    await openChat('I need to save my API key');
    const shown = await waitFor(async () => {
      const t = await transcript();
      return t.some((m) => m.startsWith('user: write_secret')) ? t : null;
    }, 20000);
    await shot('secret-template-reloaded');
    assert.ok(shown, 'the chat is shown again');
    const asked = shown.find((m) => m.startsWith('user: write_secret'));
    assert.ok(asked.includes('"format":"API_KEY={{value}}"'), `the template reads as written: ${asked}`);
    assert.doesNotMatch(shown.join('\n'), /API_KEY=\[REDACTED\]/);
    assert.ok(!(await bodyText()).includes(SECRET), 'the secret is not shown');
    // Nor stored: not in a message, the conversation kept for the model, a
    // change or a trace.
    for (const [table, column] of [
      ['messages', 'content'],
      ['sessions', 'model_state'],
      ['journal', 'description || after'],
      ['llm_traces', 'request || response'],
      ['tool_results', 'result_text'],
    ]) {
      const rows = w.journal(`SELECT count(*) AS n FROM ${table} WHERE instr(${column}, '${SECRET}') > 0`);
      assert.equal(rows[0].n, 0, `${table} holds no secret`);
    }
    const state = w.journal(`SELECT model_state FROM sessions WHERE id = '${session}'`)[0].model_state;
    assert.ok(state.includes('API_KEY={{value}}'), 'the conversation kept for the model has the template');
  });

  for (const command of ['clamscan -r ~', 'exiftool -r ~']) {
    it(`asks about \`${command}\` as a look and counts no action`, async () => {
      await newChat();
      const changes = w.journal('SELECT count(*) AS n FROM journal')[0].n;
      await w.send(`shell_run ${JSON.stringify({ command, reason: 'Look through your files; nothing is changed.' })}`);
      const dialog = await answerQuestion('Yes, check');
      assert.match(dialog, /Can Zarn check this\?/);
      assert.match(dialog, /Zarn only looks\. Nothing changes\./);
      assert.doesNotMatch(dialog, /may not be able to undo/);
      assert.ok(await waitFor(async () => (await bodyText()).includes('Here is what the check found'), 30000), 'the answer came');
      await idle();
      await shot(`read-only-${command.split(' ')[0]}`);
      assert.equal(await count('.actions-head'), 0, 'no action is counted');
      assert.equal(w.journal('SELECT count(*) AS n FROM journal')[0].n, changes, 'no change was recorded');
    });
  }

  it('asks about a command that writes as a change, and counts it', async () => {
    await newChat();
    await w.send(`shell_run ${JSON.stringify({ command: 'touch ~/scan-done', reason: 'Note that the scan is done.' })}`);
    const dialog = await answerQuestion('Go ahead');
    assert.match(dialog, /Zarn may not be able to undo this/);
    const head = await waitFor(async () => (await count('.actions-head')) === 1, 30000);
    assert.ok(head, 'the action is counted');
    assert.match(await script("return document.querySelector('.actions-head').textContent;"), /^1 action taken/);
    await idle();
  });

  for (const [locale, knowledge, title, step, body] of [
    ['zh', '知识库', '磁盘已满', '测量磁盘', '可用空间低于 10%'],
    ['es', 'Conocimiento', 'Disco lleno', 'Mide el disco', 'Menos del 10 % libre es urgente'],
  ]) {
    it(`shows the steps of a shipped playbook in ${locale}`, async () => {
      await w.reloadWith({ 'zarn-locale': locale });
      const button = await waitFor(async () => (await w.driver.findElements(byText('button', knowledge)))[0] ?? null, 20000);
      assert.ok(button, 'the window speaks the language');
      if ((await count('.kb-tabs')) === 0) await button.click();
      const card = await waitFor(async () => {
        const found = await w.driver.findElements({ xpath: `//button[contains(@class,'kb-card-entry')][.//span[normalize-space()=${JSON.stringify(title)}]]` });
        return found[0] ?? null;
      }, 20000);
      assert.ok(card, `the playbook "${title}" is listed`);
      await card.click();
      const steps = await waitFor(async () => {
        const s = await texts('.kb-step-title');
        return s.length === 6 ? s : null;
      }, 20000);
      await shot(`playbook-steps-${locale}`);
      assert.ok(steps, 'the six steps are shown');
      assert.equal(steps[0], step);
      const english = ['Measure the disk', 'Find the biggest space users', 'Agree on what can go', 'Clean up safely', 'Empty the Trash', 'Wrap up'];
      assert.ok(steps.every((s, i) => s !== english[i]), `no step title is English: ${steps}`);
      const first = (await texts('.kb-step-body'))[0];
      assert.ok(first.includes(body), `the step's text is translated: ${first}`);
      assert.ok(first.includes('mac_disk_usage'), 'the tool keeps its name');
      assert.ok(!first.includes('Run mac_disk_usage'), 'no English is left');
    });
  }
});
