// A command that only looks, written through a function, a loop or a
// program that reports on a disk, shows in the real window as the back end
// reads it: run at once, or asked about as a look that changes nothing, and
// never recorded as an action taken. The stand-in forwards its model endpoint
// to the small scripted model below, which asks to run the command named in
// the user's message.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';
import { byText, modelReply, scriptModel, toolUseId, useWindow, waitFor } from './harness.mjs';

function answer(body) {
  const last = (body.messages ?? []).at(-1) ?? {};
  const blocks = Array.isArray(last.content) ? last.content : [{ type: 'text', text: String(last.content ?? '') }];
  if (blocks.some((b) => b.type === 'tool_result')) return modelReply([{ type: 'text', text: 'Looked.' }]);
  const said = blocks.filter((b) => b.type === 'text').map((b) => b.text).join('\n');
  const command = said.match(/RUN: (.*)$/m)?.[1];
  if (!command) return modelReply([{ type: 'text', text: 'OK.' }]);
  return modelReply([{ type: 'tool_use', id: toolUseId(), name: 'shell_run', input: { command, reason: 'See how the disks are.' } }], 'tool_use');
}

await scriptModel(answer);

const w = useWindow({ artefacts: 'webui-look-only' });
const { script, shot, bodyText } = w;
const count = (css) => script('return document.querySelectorAll(arguments[0]).length;', css);
const idle = () => waitFor(async () => (await count('.stop-button')) === 0 && (await count('.send-button')) === 1, 30000);
const dialogText = () => script("return document.querySelector('.approval-dialog')?.textContent ?? '';");
const looked = () => waitFor(async () => (await count('.msg-assistant')) > 0 && (await bodyText()).includes('Looked.'), 30000);

describe('a command that only looks', () => {
  before(async () => {
    await w.signIn('looks@example.com');
  });

  for (const command of ['chk(){ df -h "$1"; }; chk ~', 'for d in /dev/sda /dev/sdb; do lsblk "$d"; done', 'udisksctl info -b /dev/sda']) {
    it(`${command}: looks, and takes no action`, async () => {
      await w.driver.findElement(byText('button', 'New chat')).click();
      assert.ok(await waitFor(async () => (await count('.msg')) === 0), 'a new chat is open');
      await w.send(`RUN: ${command}`);
      // Either it runs at once, or the window asks about a look.
      const asked = await waitFor(async () => (await count('.approval-dialog')) === 1 || (await bodyText()).includes('Looked.'), 30000);
      assert.ok(asked, 'the turn went on');
      if ((await count('.approval-dialog')) === 1) {
        const text = await dialogText();
        await shot(`asked-${command.replace(/\W+/g, '-')}`);
        const looks = /Can Zarn check this\?/.test(text) && /Zarn only looks\. Nothing changes\./.test(text) && !/undo/i.test(text);
        // Answered either way first, so that the next case starts from an idle chat.
        await w.driver.findElement(byText('button', looks ? 'Yes, check' : 'No thanks')).click();
        assert.ok(looks, `asked as a look that changes nothing: ${text}`);
      }
      assert.ok(await looked(), 'the command ran and the answer came');
      assert.ok(await idle(), 'the turn ended');
      await shot(`looked-${command.replace(/\W+/g, '-')}`);
      assert.equal(await count('.actions-box'), 0, 'no action is shown as taken');
      assert.doesNotMatch(await bodyText(), /action(s)? taken|may not be able to undo/i);
      assert.deepEqual(w.journal('SELECT id FROM journal'), [], 'no change was recorded');
    });
  }
});
