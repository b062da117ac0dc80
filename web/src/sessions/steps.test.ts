import { describe, expect, it } from 'vitest';
import { nextStatus, statusFor, toolTarget } from './steps';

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
