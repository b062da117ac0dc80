import { describe, expect, it } from 'vitest';
import type { ChatMessage } from '../stores/types';
import { errorDetailsLine, readPendingSeed, retryPair } from './status';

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
