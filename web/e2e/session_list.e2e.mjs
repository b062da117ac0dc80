// The session list in the real window, against the stand-in service's own
// rule-based model: a new chat is listed, with its title, as soon as its
// first message is stored, not at the list's next periodic read: before its
// first answer is in, and while that first turn is held open by a question.
// The flow stops those periodic reads (the page's timers of the list never
// fire), so only the turn itself can bring the row.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';
import { byText, useWindow, waitFor } from './harness.mjs';

const w = useWindow({ artefacts: 'webui-session-list' });
const { script, shot } = w;

const transcript = () =>
  script("return [...document.querySelectorAll('.msg')].map(m => m.className.match(/msg-(user|assistant|system)/)?.[1] + ': ' + m.innerText.trim());");
const rows = () => script("return [...document.querySelectorAll('.session-row .session-title')].map(e => e.textContent.trim());");
const answered = (text) => waitFor(async () => (await transcript()).some((m) => m.startsWith('assistant:') && m.includes(`You wrote: ${text}`)), 30000);

// Every title the list showed from now on, in order.
const watchTitles = () =>
  script(`window.__titles = [];
    const note = () => { for (const t of document.querySelectorAll('.session-row .session-title')) window.__titles.push(t.textContent.trim()); };
    new MutationObserver(note).observe(document.querySelector('nav.sidebar'), { subtree: true, childList: true, characterData: true });
    return true;`);

// The page's periodic timers stop, the list's own refresh among them: those
// running now are cleared, and those set from now on never fire.
const stopIntervals = () =>
  script(`const last = setTimeout(() => {}, 0);
    for (let id = 1; id <= last; id++) clearInterval(id);
    window.setInterval = () => 0;
    return true;`);

describe('a new chat in the list', () => {
  before(async () => {
    await w.signIn('list@example.com');
  });

  for (const [n, text] of [
    [1, 'The garden lamp hums at dusk'],
    [2, 'The doorbell chimes twice for no one'],
  ]) {
    it(`is listed with its title once its first answer is in (chat ${n})`, async () => {
      if (n > 1) {
        await w.driver.findElement(byText('button', 'New chat')).click();
        assert.ok(await waitFor(async () => (await transcript()).length === 0), 'a new chat is open');
      }
      const before = await rows();
      assert.equal(before.length, n - 1);
      await stopIntervals();
      await watchTitles();
      await w.send(text);
      assert.ok(await answered(text), 'the stand-in answered');
      assert.ok(await waitFor(async () => (await rows()).length === n, 10000), `the chat is listed: ${JSON.stringify(await rows())}`);
      const listed = await rows();
      assert.equal(listed[0], text, 'newest first, with its title');
      assert.deepEqual(listed.slice(1), before);
      const titles = await script('return window.__titles;');
      assert.ok(!titles.includes('Untitled session'), `never listed untitled: ${JSON.stringify(titles)}`);
      assert.equal(await script("return document.querySelectorAll('.session-row.shown').length;"), 1, 'its row is the shown chat');
      await shot(`listed-${n}`);
    });
  }

  it('lists a new chat with its title while its first turn still runs', async () => {
    await w.driver.findElement(byText('button', 'New chat')).click();
    assert.ok(await waitFor(async () => (await transcript()).length === 0), 'a new chat is open');
    const before = await rows();
    await stopIntervals();
    await watchTitles();
    // The step is asked about: the turn stays open until the question is answered.
    const text = `Please wait: shell_run ${JSON.stringify({ command: 'sleep 47.25', reason: 'Wait a while for the test.' })}`;
    await w.send(text);
    assert.ok(await waitFor(async () => (await w.driver.findElements({ css: '.approval-dialog' })).length === 1, 30000), 'the step is asked about');
    const title = [...text].slice(0, 60).join('');
    assert.ok(await waitFor(async () => (await rows()).length === before.length + 1, 10000), `the chat is listed: ${JSON.stringify(await rows())}`);
    const listed = await rows();
    assert.equal(listed[0], title, 'newest first, with its title');
    assert.deepEqual(listed.slice(1), before);
    assert.equal(await script("return document.querySelectorAll('.approval-dialog').length;"), 1, 'the first turn still runs');
    const titles = await script('return window.__titles;');
    assert.ok(!titles.includes('Untitled session'), `never listed untitled: ${JSON.stringify(titles)}`);
    await shot('listed-while-running');
    await w.driver.findElement(byText('button', 'No thanks')).click();
    assert.ok(
      await waitFor(async () => (await script("return document.querySelectorAll('.stop-button').length;")) === 0, 30000),
      'the turn ends once the step is declined',
    );
    assert.equal((await rows())[0], title, 'the title stays');
  });
});
