// A change in the real window: the stand-in's model moves a file to the
// Trash, the user approves, the change shows under the answer, and Restore
// puts the file back.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { byText, useWindow, waitFor } from './harness.mjs';

const w = useWindow({ artefacts: 'webui-changes' });
const { script, invoke, shot, bodyText } = w;

const trashFiles = () => path.join(w.home, '.local/share/Trash/files');

// Approves the next approval question in the window's dialog, after checking
// what the back end asked.
async function approveNext(tool, recovery) {
  const seen = await waitFor(() => script('return (window.__e2eApprovals || []).length > 0;'), 30000);
  assert.ok(seen, 'the turn asked for approval');
  const request = await script('return window.__e2eApprovals.shift();');
  assert.equal(request.tool_name, tool);
  assert.equal(request.recovery, recovery);
  const dialogButton = await waitFor(async () => (await w.driver.findElements(byText('button', 'Go ahead')))[0], 10000);
  assert.ok(dialogButton, 'the approval dialog asks');
  await shot('approval');
  await dialogButton.click();
  assert.ok(await waitFor(async () => (await w.driver.findElements(byText('button', 'Go ahead'))).length === 0), 'the dialog closed');
}

describe('the change log', () => {
  let file;
  before(async () => {
    await w.signIn('changes@example.com');
    file = path.join(w.home, 'Desktop', 'old-report.txt');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, 'last year\n');
    await script(
      `window.__e2eApprovals = [];
       window.__ZARN_INTERNALS__.listen('approval-request', (e) => window.__e2eApprovals.push(e.payload));
       return true;`,
    );
  });

  it('shows a change made by an approved turn under its answer', async () => {
    const ask = `Please move_to_trash ${JSON.stringify({ path: file, reason: 'You asked to throw away old-report.txt.' })}`;
    await w.send(ask);
    await approveNext('move_to_trash', 'auto');
    assert.ok(await waitFor(async () => !fs.existsSync(file), 30000), 'the file left the Desktop');
    assert.ok(fs.readdirSync(trashFiles()).includes('old-report.txt'), 'the file is in the Trash');
    const head = await waitFor(async () => {
      const els = await w.driver.findElements({ css: '.actions-head' });
      return els.length ? els[0] : null;
    }, 30000);
    assert.ok(head, 'the answer carries the actions-taken box');
    assert.equal(await head.getAttribute('textContent'), '1 action taken▾');
    await head.click();
    const text = await bodyText();
    assert.match(text, /Moved to the Trash/);
    assert.match(text, /Moved old-report\.txt/);
    assert.match(text, /Zarn can undo this/);
    await shot('change-log-open');
  });

  it('restores the change there and the file is back in place', async () => {
    await w.driver.findElement(byText('button', 'Restore')).click();
    assert.ok(await waitFor(async () => fs.existsSync(file), 30000), 'the file is back on the Desktop');
    assert.equal(fs.readFileSync(file, 'utf8'), 'last year\n');
    assert.ok(await waitFor(async () => (await bodyText()).includes('Put old-report.txt back where it was.')));
    const pill = await script("return document.querySelector('.change-pill').textContent;");
    assert.equal(pill, 'Restored');
    assert.equal((await w.driver.findElements(byText('button', 'Restore'))).length, 0, 'no second restore is offered');
    await shot('change-log-restored');
  });

  it('says in red why a file that left the Trash cannot be put back', async () => {
    const second = path.join(w.home, 'Desktop', 'draft.txt');
    fs.writeFileSync(second, 'draft\n');
    await w.send(`Please move_to_trash ${JSON.stringify({ path: second, reason: 'You asked to throw away draft.txt.' })}`);
    await approveNext('move_to_trash', 'auto');
    const heads = await waitFor(async () => {
      const els = await w.driver.findElements({ css: '.actions-head' });
      return els.length === 2 ? els : null;
    }, 30000);
    assert.ok(heads, 'the second answer has its own box');
    fs.rmSync(path.join(trashFiles(), 'draft.txt'));
    // The transcript scrolls to its end smoothly; click once the box is in view.
    const clicked = await waitFor(async () => {
      await script("arguments[0].scrollIntoView({ block: 'center' }); return true;", heads[1]);
      await heads[1].click();
      return true;
    });
    assert.ok(clicked, 'the second box opened');
    const boxes = await w.driver.findElements({ css: '.actions-box' });
    const restore = await boxes[1].findElement({ xpath: ".//button[normalize-space()='Restore']" });
    await script("arguments[0].scrollIntoView({ block: 'center' }); return true;", restore);
    await restore.click();
    const alert = await waitFor(async () => {
      const els = await boxes[1].findElements({ css: '[role="alert"]' });
      return els.length ? els[0].getText() : null;
    }, 30000);
    assert.equal(alert, "It's no longer in the Trash, so Zarn can't put it back.");
    assert.equal(fs.existsSync(second), false);
    await shot('change-log-refused');
  });

  it('asks Zarn to undo a change it can only help with, in plain words', async () => {
    const sleeper = spawn('sleep', ['600'], { stdio: 'ignore' });
    const gone = new Promise((resolve) => sleeper.on('exit', resolve));
    after(() => sleeper.kill());
    const reason = `Stops the sleep program (process ${sleeper.pid}) that hangs.`;
    await w.send(`Please mac_kill_process ${JSON.stringify({ pid: sleeper.pid, reason })}`);
    await approveNext('mac_kill_process', 'guided');
    await gone;
    const heads = await waitFor(async () => {
      const els = await w.driver.findElements({ css: '.actions-head' });
      return els.length === 3 ? els : null;
    }, 30000);
    assert.ok(heads, 'the answer has its box');
    await script("arguments[0].scrollIntoView({ block: 'center' }); arguments[0].click(); return true;", heads[2]);
    const box = (await w.driver.findElements({ css: '.actions-box' }))[2];
    assert.match(await box.getText(), /Stopped a process[\s\S]*Zarn can help you undo this/);
    const ask = await box.findElement({ xpath: ".//button[normalize-space()='Ask Zarn to undo this']" });
    await script("arguments[0].scrollIntoView({ block: 'center' }); return true;", ask);
    await shot('change-log-guided');
    await ask.click();
    // The user sees the plain request; the assistant also gets the technical one.
    const bubble = await waitFor(async () => {
      const all = await script("return [...document.querySelectorAll('.msg-user .bubble-user')].map(b => b.innerText);");
      return all.find((b) => b.startsWith('Please undo what you did earlier: Stopped'));
    }, 30000);
    assert.ok(bubble, 'the request is sent as a message of this chat');
    assert.doesNotMatch(bubble, /zarn-note|roll back/);
    assert.ok(await waitFor(async () => (await bodyText()).includes('You wrote: Please undo what you did earlier'), 30000));
    const id = (await invoke('list_sessions')).ok[0].id;
    const stored = (await invoke('get_session_messages', { sessionId: id })).ok;
    assert.match(stored.at(-2).content, /<zarn-note>Please roll back this change you made earlier: Stopped .*\(\d+\)\.<\/zarn-note>$/);
  });

  it('brings the list of the last answer into view when it is opened', async () => {
    const last = path.join(w.home, 'Desktop', 'notes-2019.txt');
    fs.writeFileSync(last, 'notes\n');
    await w.send(`Please move_to_trash ${JSON.stringify({ path: last, reason: 'You asked to throw away notes-2019.txt.' })}`);
    await approveNext('move_to_trash', 'auto');
    const heads = await waitFor(async () => {
      const els = await w.driver.findElements({ css: '.actions-head' });
      return els.length === 4 ? els : null;
    }, 30000);
    assert.ok(heads, 'the last answer has its box');
    // The transcript has scrolled to its end: open the last box where it is.
    const inView = () =>
      script(
        `const t = document.querySelector('.transcript').getBoundingClientRect();
         const boxes = document.querySelectorAll('.actions-box');
         const b = boxes[boxes.length - 1].getBoundingClientRect();
         return b.top >= t.top - 1 && b.bottom <= t.bottom + 1;`,
      );
    assert.ok(await waitFor(inView), 'the closed box is in view');
    await script('arguments[0].click(); return true;', heads[3]);
    assert.ok(await waitFor(() => script("const b = document.querySelectorAll('.actions-box'); return !!b[b.length - 1].querySelector('.actions-list');")));
    assert.ok(await waitFor(inView, 5000), 'the opened list is in view');
    await shot('change-log-last-open');
  });

  it('refuses a second restore of the same change with its reason', async () => {
    const listed = await invoke('list_sessions');
    const id = listed.ok[0].id;
    const changes = (await invoke('get_changes', { sessionId: id })).ok;
    const trashed = changes.find((c) => c.tool_name === 'move_to_trash' && c.target.path.endsWith('old-report.txt'));
    assert.ok(trashed.recovered_at, 'the change is marked restored');
    assert.ok(changes.some((c) => c.tool_name === 'recovery'), 'the undo is recorded as a change of its own');
    const again = await invoke('recover_change', { sessionId: id, changeId: trashed.id });
    assert.match(String(again.err), /already_restored/);
  });
});
