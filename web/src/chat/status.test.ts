import { describe, expect, it } from 'vitest';
import type { ChatMessage } from '../stores/types';
import { errorDetailsLine, nextStatus, readPendingSeed, retryPair, statusFor, toolTarget } from './status';

const t = (key: string) => (key === 'tools.network_info' ? 'Checking the network' : key);

describe('thinking status', () => {
  it('labels tool calls with a short, safe target', () => {
    const cases: Array<[unknown, string | null]> = [
      [{ host: 'https://example.com:443/path?q' }, 'example.com'],
      [{ url: 'ftp://-bad-.com' }, null],
      [{ app_name: '  Safari ' }, 'Safari'],
      [{ process_name: 'rm -rf' }, null],
      [{ service_name: 'HKLM_Software' }, null],
      [{ app_name: 'a;b' }, null],
      [{ path: '/Users/me/Desktop/report.pdf' }, 'report.pdf'],
      [{ file_path: 'HKCU\\Software\\x.reg' }, null],
      [{ path: '/Users/me/$HOME/a.txt' }, null],
      [{ path: '/Users/me/folder' }, null],
      [{ host: '!!', app_name: 'Mail' }, 'Mail'],
    ];
    for (const [input, want] of cases) expect(toolTarget(input), JSON.stringify(input)).toBe(want);
  });

  it('reads the tool name from the detail or the summary', () => {
    expect(statusFor({ event_type: 'tool_call', detail: { name: 'network_info', input: { host: 'a.b' } } }, t)).toBe('Checking the network — a.b');
    expect(statusFor({ event_type: 'tool_call', summary: 'Calling mystery_tool [ReadOnly]' }, t)).toBe('chat.workingTool');
    expect(statusFor({ event_type: 'tool_call', summary: '' }, t)).toBe('chat.working');
    expect(statusFor({ event_type: 'llm_request' }, t)).toBe('chat.thinking');
    expect(statusFor({ event_type: 'tool_result' }, t)).toBeNull();
  });

  // The step's clock counts from the approval, not from the question: the
  // question was asked at 1000, answered at 19000, and the step runs 2 s.
  it('starts the clock of an asked step when it is approved', () => {
    const call = { event_type: 'tool_call', detail: { name: 'network_info' } };
    const asked = nextStatus(null, call, t, false, 1000);
    expect(asked).toEqual({ text: 'Checking the network', since: 1000 });
    const approved = nextStatus(asked, { event_type: 'tool_approved', detail: { name: 'network_info' } }, t, false, 19000);
    expect(approved).toEqual({ text: 'Checking the network', since: 19000 });
    expect(nextStatus(approved, { event_type: 'tool_result' }, t, false, 21000)).toBe(approved);
    expect(nextStatus(null, { event_type: 'tool_approved' }, t, false, 5)).toBeNull();
    expect(nextStatus(approved, { event_type: 'llm_request' }, t, false, 22000)).toEqual({ text: 'chat.thinking', since: 22000 });
  });
});

describe('failed sends', () => {
  it('writes the details line with the step, detail and time without fractions', () => {
    const at = Date.parse('2026-03-04T05:06:07.890Z');
    expect(errorDetailsLine({ code: 'network_offline', step: 'send', detail: 'no route', at }, 'Zarn 2.5.42 linux')).toBe(
      'network_offline · step=send · no route · Zarn 2.5.42 linux · 2026-03-04T05:06:07Z',
    );
    expect(errorDetailsLine({ code: 'internal', at }, 'Zarn')).toBe('internal · Zarn · 2026-03-04T05:06:07Z');
  });

  it('retries the failed message together with its own error note only', () => {
    const m = (id: string, role: ChatMessage['role'], extra: Partial<ChatMessage> = {}): ChatMessage => ({ id, role, content: id, timestamp: 0, ...extra });
    const err = { code: 'network_offline', at: 0 };
    const list = [m('u1', 'user', { sendFailed: true }), m('s0', 'system'), m('s1', 'system', { sendError: err }), m('u2', 'user'), m('s2', 'system', { sendError: err })];
    expect(retryPair(list, 'u1')).toMatchObject({ user: { id: 'u1' }, note: { id: 's1' } });
    expect(retryPair([list[0], list[3], list[4]], 'u1')?.note).toBeNull();
    expect(retryPair(list, 'u2')).toBeNull();
  });
});

describe('pending seed', () => {
  it('sends only a live seed and removes the key in every readable or broken case', () => {
    const now = 1000;
    expect(readPendingSeed(null, now)).toEqual({ message: null, remove: false });
    expect(readPendingSeed('{"message":"hi","expiresAt":2000}', now)).toEqual({ message: 'hi', remove: true });
    expect(readPendingSeed('{"message":"hi","expiresAt":999}', now)).toEqual({ message: null, remove: true });
    expect(readPendingSeed('{"message":"hi"}', now)).toEqual({ message: null, remove: true });
    expect(readPendingSeed('not json', now)).toEqual({ message: null, remove: true });
  });
});
