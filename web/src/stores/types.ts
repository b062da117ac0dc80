// Records the window reads from the back end.

export interface SessionRecord {
  id: string;
  created_at: string;
  ended_at: string | null;
  title: string | null;
  message_count: number;
  change_count: number;
  compressed_summary?: string | null;
  resolved: boolean | null;
}

export interface ImageAttachment {
  id: string;
  mime: string;
  width: number;
  height: number;
  byteSize: number;
  filename?: string;
  thumbnailDataUrl?: string;
}

// A picture in the composer: imported for this message ("new", the composer's
// to discard when it drops it) or reused from an earlier one ("history").
export interface ComposerAttachment extends ImageAttachment {
  origin: 'new' | 'history';
  screenshotAt?: number;
}

export interface JournalEntry {
  id: string;
  session_id: string;
  timestamp?: string;
  tool_name: string;
  description: string;
  target: ({ kind: string } & Record<string, unknown>) | null;
  action: string;
  before: unknown;
  after: unknown;
  recovery: ({ kind: string } & Record<string, unknown>) | null;
  recovery_kind: string;
  recovered_at: string | null;
  recovery_note: string | null;
}

export interface ApprovalRequest {
  approval_id: string;
  tool_name: string;
  description: string;
  parameters: unknown;
  reason: string;
  recovery: string;
  file?: { name: string; size_bytes: number };
  admin_password?: boolean;
  admin_prompt?: string;
}

export type AssistantUiPayload = { kind: string } & Record<string, unknown>;

export interface ChatMessage {
  id: string;
  role: 'user' | 'assistant' | 'system';
  content: string;
  timestamp: number;
  assistantUi?: AssistantUiPayload;
  imageAttachments?: ImageAttachment[];
  changeIds?: string[];
  actionTaken?: boolean;
  actionConfirmation?: string;
  contextHandoff?: true;
  sendFailed?: true;
  sendError?: { code: string; step?: string; detail?: string; retry?: true; at: number };
}
