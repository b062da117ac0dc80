// A command that only reads but still asks first (a walk of the whole home
// folder, a program the allow-lists do not carry) is put to the user in the
// real window as a look that changes nothing, never as a change Zarn may not
// be able to undo; a command that writes keeps that warning. The stand-in
// forwards its model endpoint to the small scripted model below, which asks
// to run the command named in the user's message.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';
import { byText, modelReply, scriptModel, toolUseId, useWindow, waitFor } from './harness.mjs';

function answer(body) {
  const last = (body.messages ?? []).at(-1) ?? {};
  const blocks = Array.isArray(last.content) ? last.content : [{ type: 'text', text: String(last.content ?? '') }];
  if (blocks.some((b) => b.type === 'tool_result')) return modelReply([{ type: 'text', text: 'OK.' }]);
  const said = blocks.filter((b) => b.type === 'text').map((b) => b.text).join('\n');
  const command = said.match(/RUN: (.*)$/m)?.[1];
  if (!command) return modelReply([{ type: 'text', text: 'OK.' }]);
  return modelReply([{ type: 'tool_use', id: toolUseId(), name: 'shell_run', input: { command, reason: 'See what takes the space.' } }], 'tool_use');
}

await scriptModel(answer);

const w = useWindow({ artefacts: 'webui-reads' });
const { script, shot } = w;
const count = (css) => script('return document.querySelectorAll(arguments[0]).length;', css);
const idle = () => waitFor(async () => (await count('.stop-button')) === 0 && (await count('.send-button')) === 1, 30000);
const dialogText = () => script("return document.querySelector('.approval-dialog')?.textContent ?? '';");

describe('the approval of a command', () => {
  before(async () => {
    await w.signIn('reads@example.com');
  });

  const cases = [
    { command: 'du -sh ~', reads: true },
    { command: 'tree -L 2 ~', reads: true },
    { command: 'du -sh ~/* | sort -h', reads: true },
    { command: 'du -sh ~ > ~/sizes.txt', reads: false },
  ];
  for (const c of cases) {
    it(`${c.command}: ${c.reads ? 'a look that changes nothing' : 'a change Zarn may not undo'}`, async () => {
      await w.send(`RUN: ${c.command}`);
      assert.ok(await waitFor(async () => (await count('.approval-dialog')) === 1, 30000), 'Zarn asks first');
      const text = await dialogText();
      if (c.reads) {
        assert.match(text, /Can Zarn check this\?/);
        assert.match(text, /Zarn only looks\. Nothing changes\./);
        assert.doesNotMatch(text, /may not be able to undo/, text);
        await shot(`reads-${c.command.replace(/\W+/g, '-')}`);
      } else {
        assert.match(text, /Zarn may not be able to undo this/, text);
      }
      await w.driver.findElement(byText('button', 'No thanks')).click();
      assert.ok(await waitFor(async () => (await count('.approval-dialog')) === 0));
      assert.ok(await idle(), 'the turn ended');
    });
  }
});
