// The account's context window: which answers the card accepts and which
// inputs it saves.

export interface ContextWindow {
  totalLimitTokens: number;
  minTokens: number;
  maxTokens: number;
  outputReserveTokens: number;
}

export const MIN_TOKENS = 65536;
export const MAX_TOKENS = 1000000;
export const OUTPUT_RESERVE = 4096;

export const presets: Array<[string, number]> = [
  ['64K', 65536],
  ['128K', 131072],
  ['256K', 262144],
  ['512K', 524288],
  ['1M', 1000000],
];

export function acceptContextWindow(answer: unknown): ContextWindow | null {
  if (!answer || typeof answer !== 'object') return null;
  const a = answer as Record<string, unknown>;
  const total = a.totalLimitTokens;
  if (
    a.minTokens !== MIN_TOKENS ||
    a.maxTokens !== MAX_TOKENS ||
    a.outputReserveTokens !== OUTPUT_RESERVE ||
    typeof total !== 'number' ||
    !Number.isInteger(total) ||
    total < MIN_TOKENS ||
    total > MAX_TOKENS
  ) {
    return null;
  }
  return answer as ContextWindow;
}

// The value of a valid input (only decimal digits, within the bounds), else null.
export function parseContextInput(text: string, min = MIN_TOKENS, max = MAX_TOKENS): number | null {
  if (!/^\d+$/.test(text)) return null;
  const n = Number(text);
  return n >= min && n <= max ? n : null;
}
