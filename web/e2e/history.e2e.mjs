// Past chats in the real window: the session menu (rename, mark resolved,
// export, delete, the open chat included), the summary card of a chat that ended while no new one
// could start, and the hand-off from it into a new chat seeded with the
// recovery brief. Each step checks what the user sees and what the journal
// file (or the exported file) holds afterwards.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe, it } from 'node:test';
import { byText, useWindow, waitFor } from './harness.mjs';

const w = useWindow({ artefacts: 'webui-history' });
const { script, shot, bodyText } = w;

const HANDOFF = 'Something broke after the fix from my earlier session. Help me find which change caused it and roll it back.';
const TITLE = 'Wi-Fi drops (fixed)';

const rows = () => script("return [...document.querySelectorAll('.session-row')].map(r => r.innerText.trim());");
const count = (css) => script('return document.querySelectorAll(arguments[0]).length;', css);
const idle = () => waitFor(async () => (await count('.stop-button')) === 0 && (await count('.send-button')) === 1, 30000);
const sessionRow = (id) => w.journal(`SELECT id, title, resolved, parent_session_id FROM sessions WHERE id = '${id}'`)[0];

// Opens the menu of the session row whose text matches, with the right
// click's own event at the row's centre (the list refreshes every 5 s, so the
// row is waited for).
async function openMenu(match) {
  const opened = await waitFor(() =>
    script(
      `const re = new RegExp(arguments[0]);
       const row = [...document.querySelectorAll('.session-row')].find((r) => re.test(r.innerText));
       if (!row) return false;
       const r = row.getBoundingClientRect();
       row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2 }));
       return document.querySelectorAll('.session-menu').length === 1;`,
      match.source,
    ),
  );
  assert.ok(opened, `the menu of the row matching ${match} opened`);
}
const menuItem = (text) => w.driver.findElement({ xpath: `//div[contains(@class,'session-menu')]//button[normalize-space()=${JSON.stringify(text)}]` });

describe('past chats', () => {
  let first;
  before(async () => {
    await w.signIn('history@example.com');
    const file = path.join(w.home, 'Desktop', 'router-log.txt');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, 'old log\n');
    // The stand-in's rule model calls the tool named in the message.
    await w.send(`Please move_to_trash ${JSON.stringify({ path: file, reason: 'Throw away the old router log.' })}`);
    const go = await waitFor(async () => (await w.driver.findElements(byText('button', 'Go ahead')))[0], 30000);
    assert.ok(go, 'the change is asked for');
    await go.click();
    assert.ok(await waitFor(async () => (await count('.actions-head')) === 1, 30000), 'the change is listed under the answer');
    await idle();
    first = (await w.invoke('list_sessions')).ok[0].id;
    assert.equal(w.journal('SELECT count(*) AS n FROM journal')[0].n, 1);
  });

  it('renames a chat from its menu, in the list and in the journal', async () => {
    await openMenu(/./);
    await menuItem('Rename').click();
    // Type the title and press Enter in the field the row turned into.
    const typed = await waitFor(() =>
      script(
        `const field = document.querySelector('input.rename-field');
         if (!field || document.activeElement !== field) return false;
         field.value = arguments[0];
         field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
         return true;`,
        TITLE,
      ),
    );
    assert.ok(typed, 'the row turned into a focused field');
    assert.ok(await waitFor(async () => (await rows())[0]?.startsWith(TITLE)), 'the list shows the new title');
    assert.ok(await waitFor(async () => sessionRow(first).title === TITLE), 'the journal holds the new title');
  });

  it('marks a chat resolved once, with its check mark', async () => {
    await openMenu(/Wi-Fi drops/);
    await menuItem('Mark resolved').click();
    assert.ok(await waitFor(async () => (await count('.session-row .resolved-mark')) === 1), 'the row shows the check mark');
    assert.ok(await waitFor(async () => sessionRow(first).resolved === 1), 'the journal holds it');
    await openMenu(/Wi-Fi drops/);
    assert.equal((await w.driver.findElements({ xpath: "//div[contains(@class,'session-menu')]//button[normalize-space()='Mark resolved']" })).length, 0);
    await shot('session-menu');
    await w.driver.actions().sendKeys('\uE00C').perform();
    assert.ok(await waitFor(async () => (await count('.session-menu')) === 0), 'Escape closed the menu');
  });

  it('exports a chat as a Markdown file named after its title', async () => {
    await openMenu(/Wi-Fi drops/);
    await menuItem('Export').click();
    const file = path.join(w.home, 'Downloads', 'wifi-drops-fixed.md');
    assert.ok(await waitFor(async () => fs.existsSync(file) && fs.statSync(file).size > 0, 20000), `the export is in ${file}`);
    const text = fs.readFileSync(file, 'utf8');
    assert.match(text, /Wi-Fi drops \(fixed\)/);
    assert.match(text, /router-log\.txt/);
  });

  it('shows the summary card of a chat that ended while no new chat could start', async () => {
    const card = await w.endChatWithJournalHeld();
    assert.ok(card, 'the summary card is shown');
    assert.match(card, /Session summary/i);
    assert.match(card, /1 change made in this session/);
    await shot('summary-card');
  });

  it('hands off from the summary card into a new chat seeded with the recovery brief', async () => {
    await w.driver.findElement({ xpath: "//section[contains(@class,'summary-card')]//button[normalize-space()='Something broke after this fix']" }).click();
    assert.ok(await waitFor(async () => (await bodyText()).includes('The diagnostic summary from your previous conversation is ready.'), 30000), 'the hand-off note opens the new chat');
    const bubble = await waitFor(async () => {
      const all = await script("return [...document.querySelectorAll('.msg-user .bubble-user')].map(b => b.innerText);");
      return all.includes(HANDOFF) || null;
    }, 30000);
    assert.ok(bubble, 'the first message was sent in the new chat');
    await idle();
    assert.equal(await count('.summary-card'), 0, 'the new chat is live');
    const listed = (await w.invoke('list_sessions')).ok;
    const child = listed.find((s) => s.id !== first);
    assert.ok(child, 'the new chat is listed');
    assert.equal(sessionRow(child.id).parent_session_id, first, 'the journal links it to the first chat');
    assert.ok(w.journal(`SELECT count(*) AS n FROM messages WHERE session_id = '${child.id}'`)[0].n >= 2);
    await shot('handoff');
  });

  it('deletes a chat only after Confirm, from the list and from the journal', async () => {
    await openMenu(/Wi-Fi drops/);
    await menuItem('Delete').click();
    await menuItem('Cancel').click();
    assert.ok(await menuItem('Delete'), 'Cancel brought the plain entry back');
    await menuItem('Delete').click();
    await shot('session-delete-confirm');
    await menuItem('Confirm').click();
    assert.ok(await waitFor(async () => !(await rows()).some((r) => r.startsWith(TITLE))), 'the row left the list');
    assert.equal(sessionRow(first), undefined, 'the journal has no row of it');
    assert.equal(w.journal(`SELECT count(*) AS n FROM messages WHERE session_id = '${first}'`)[0].n, 0);
  });

  it('sends a message typed into the open chat after it was deleted to a new chat, never into an error', async () => {
    const open = (await w.invoke('list_sessions')).ok;
    assert.equal(open.length, 1, 'only the open chat is left');
    const gone = open[0].id;
    await openMenu(/./);
    await menuItem('Delete').click();
    await menuItem('Confirm').click();
    assert.ok(await waitFor(async () => (await rows()).length === 0), 'the open chat left the list');
    assert.equal(sessionRow(gone), undefined, 'the journal has no row of it');
    assert.match(await bodyText(), /The diagnostic summary from your previous conversation is ready/, 'its messages stay on screen');
    await shot('open-chat-deleted');

    const TEXT = 'Is my printer still online?';
    await w.send(TEXT);
    assert.ok(await waitFor(async () => (await rows()).length === 1, 30000), 'the new chat is listed');
    await idle();
    const text = await bodyText();
    assert.doesNotMatch(text, /Something went wrong inside Zarn|Session not found/);
    assert.doesNotMatch(text, /The diagnostic summary from your previous conversation/, 'the deleted chat made way for the new one');
    const messages = await script("return window.__zarnChatDebug.snapshot().map((m) => [m.role, m.content]);");
    assert.deepEqual(messages[0], ['user', TEXT], 'the new chat opens with the message');
    assert.equal(messages.at(-1)[0], 'assistant', 'and its answer');
    const [fresh] = (await w.invoke('list_sessions')).ok;
    assert.notEqual(fresh.id, gone);
    const stored = w.journal(`SELECT role, content FROM messages WHERE session_id = '${fresh.id}' ORDER BY rowid`);
    assert.deepEqual(stored[0], { role: 'user', content: TEXT }, 'the journal holds the message in the new chat');
    assert.equal(w.journal(`SELECT count(*) AS n FROM messages WHERE session_id = '${gone}'`)[0].n, 0, 'nothing went to the deleted one');
    await shot('sent-after-delete');

    // Deleted behind the window's back (the window learns it only from the
    // back end's answer to the turn): the message still reaches a new chat.
    assert.deepEqual(await w.invoke('delete_session', { sessionId: fresh.id }), { ok: null });
    const AGAIN = 'And the scanner?';
    await w.send(AGAIN);
    const moved = await waitFor(async () => {
      const list = (await w.invoke('list_sessions')).ok;
      return list.length === 1 && list[0].id !== fresh.id ? list[0] : null;
    }, 30000);
    assert.ok(moved, 'the message went to another new chat');
    await idle();
    assert.doesNotMatch(await bodyText(), /Something went wrong inside Zarn|Session not found/);
    const shown = await script("return window.__zarnChatDebug.snapshot().map((m) => [m.role, m.content]);");
    assert.deepEqual(shown[0], ['user', AGAIN]);
    assert.equal(shown.at(-1)[0], 'assistant');
    assert.deepEqual(w.journal(`SELECT role, content FROM messages WHERE session_id = '${moved.id}' ORDER BY rowid`)[0], { role: 'user', content: AGAIN });
  });
});
