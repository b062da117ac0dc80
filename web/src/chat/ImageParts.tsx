// The image parts of the chat: the composer's chips and status line, the
// add-image menu, the images of a sent message, the preview and the
// screen-recording permission dialog.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Backdrop, isTabKey } from '../lib/Backdrop';
import { useTranslation } from '../i18n/i18n';
import { invoke } from '../lib/ipc';
import { CloseIcon, PlusIcon } from '../lib/icons';
import { platform } from '../lib/platform';
import type { ImageAttachment } from '../stores/types';
import { chipLabel } from './images';
import type { Images } from './useImages';

export function PreviewModal({ id, name, onClose }: { id: string; name?: string; onClose: () => void }) {
  const { t } = useTranslation();
  const [src, setSrc] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    invoke<string>('preview_image_attachment', { id }).then(
      (url) => live && (typeof url === 'string' && url.startsWith('data:image/') ? setSrc(url) : setFailed(true)),
      () => live && setFailed(true),
    );
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('keydown', onKey);
    return () => {
      live = false;
      window.removeEventListener('keydown', onKey);
    };
  }, [id]);
  return (
    <Backdrop class="image-preview" role="dialog" aria-modal="true" aria-label={name ? t('chat.images.previewNamed', { name }) : t('chat.images.preview')} onClick={onClose}>
      <button type="button" class="icon-button preview-close" aria-label={t('chat.images.closePreview')} onClick={onClose}>
        <CloseIcon size={18} />
      </button>
      {src ? (
        <img class="preview-image" src={src} alt={t('chat.images.imageAlt')} onClick={(e) => e.stopPropagation()} />
      ) : (
        <p class="preview-status">{failed ? t('chat.images.previewFailed') : t('chat.images.loadingPreview')}</p>
      )}
    </Backdrop>
  );
}

export function PermissionDialog({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  const [appName, setAppName] = useState('Zarn');
  const [failed, setFailed] = useState(false);
  const open = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    open.current?.focus();
    invoke<{ productName?: string }>('app_env').then((env) => env?.productName && setAppName(env.productName), () => {});
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  const openSettings = () =>
    invoke('request_screen_permission').then(onClose, () => setFailed(true));
  return (
    <Backdrop>
      <div class="dialog card-soft animate-fade-in" role="dialog" aria-modal="true" aria-label={t('screenPermission.title')}>
        <div class="dialog-title">{t('screenPermission.title')}</div>
        <p class="small">{t('screenPermission.intro')}</p>
        <ol class="permission-steps small">
          <li>{t('screenPermission.step1', { appName })}</li>
          <li>{t('screenPermission.step2', { appName })}</li>
          <li>{t('screenPermission.step3', { appName })}</li>
        </ol>
        <p class="small muted">{t('screenPermission.staleEntryNote', { appName })}</p>
        <p class="small muted">{t('screenPermission.renewNote')}</p>
        <p class="small muted">{t('screenPermission.orDoItYourself')}</p>
        {failed && <p class="form-error">{t('screenPermission.openFailed')}</p>}
        <div class="dialog-buttons">
          <button type="button" class="btn-soft btn-small" onClick={onClose}>{t('screenPermission.notNow')}</button>
          <button ref={open} type="button" class="btn-launch btn-small" onClick={() => void openSettings()}>{t('screenPermission.openSettings')}</button>
        </div>
      </div>
    </Backdrop>
  );
}

export function ImageChips({ images, locked }: { images: Images; locked: boolean }) {
  const { t } = useTranslation();
  const [preview, setPreview] = useState<ImageAttachment | null>(null);
  const list = images.attachments;
  const status = images.isCapturing && !images.pickerOpen
    ? [t('chat.images.takingScreenshot')]
    : images.pickerOpen
      ? [t(platform.isWindows ? 'chat.images.pickerHintWindows' : 'chat.images.pickerHintMac'), t(platform.isWindows ? 'chat.images.pickerHintWindowsMore' : 'chat.images.pickerHintMacMore')]
      : images.screenshotAdded
        ? [t('chat.images.screenshotAdded')]
        : images.isImporting
          ? [t('chat.images.preparing')]
          : images.errorKey
            ? [t(images.errorKey, { count: images.maxImages })]
            : [];
  if (list.length === 0 && status.length === 0) return null;
  return (
    <div class="image-area">
      {list.length > 0 && (
        <div class="image-chips">
          {list.map((a) => {
            const label = chipLabel(a, list, t);
            return (
              <div key={a.id} class="image-chip" data-id={a.id}>
                <button type="button" class="chip-open" disabled={!a.thumbnailDataUrl} onClick={() => setPreview(a)}>
                  {a.thumbnailDataUrl ? (
                    <img class="chip-thumb" src={a.thumbnailDataUrl} alt="" />
                  ) : (
                    <span class="chip-thumb chip-missing" aria-label={t('chat.images.unavailableImage')}>?</span>
                  )}
                  <span class="chip-label">
                    {label}
                    {a.filename ? ` · ${a.filename}` : ''}
                  </span>
                </button>
                <button
                  type="button"
                  class="icon-button chip-remove"
                  aria-label={t('chat.images.remove', { label })}
                  disabled={locked}
                  onClick={() => images.remove(a.id)}
                >
                  <CloseIcon size={12} />
                </button>
              </div>
            );
          })}
        </div>
      )}
      {images.noticeOpen && list.length > 0 && (
        <div class="image-notice small">
          <span>{t('chat.images.temporaryNotice')}</span>
          <button type="button" class="btn-link small" onClick={images.dismissNotice}>{t('chat.images.dismissNotice')}</button>
        </div>
      )}
      {status.length > 0 && (
        <div class={`image-status small${images.errorKey && !images.isImporting && !images.isCapturing ? ' error-text' : ' muted'}`} role="status">
          {status.map((s, i) => <span key={i}>{s} </span>)}
        </div>
      )}
      {preview && <PreviewModal id={preview.id} name={preview.filename} onClose={() => setPreview(null)} />}
    </div>
  );
}

const MENU_WIDTH = 288;

export function AddImageButton({ images, disabled }: { images: Images; disabled: boolean }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [pos, setPos] = useState<{ left: number; top?: number; bottom?: number }>({ left: 8 });
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const file = useRef<HTMLInputElement>(null);
  const full = images.attachments.length >= images.maxImages;
  const spinning = images.isImporting || images.isCapturing;

  useLayoutEffect(() => {
    if (!open || !button.current) return;
    const r = button.current.getBoundingClientRect();
    const height = menu.current?.offsetHeight ?? 120;
    const left = Math.min(Math.max(8, r.left), window.innerWidth - 8 - MENU_WIDTH);
    const roomAbove = r.top - 16 >= height;
    const roomBelow = window.innerHeight - r.bottom - 16 >= height;
    setPos(roomAbove || !roomBelow ? { left, bottom: window.innerHeight - r.top + 6 } : { left, top: r.bottom + 6 });
    menu.current?.querySelector<HTMLButtonElement>('[role="menuitem"]')?.focus();
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (!menu.current?.contains(e.target as Node) && !button.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  const onMenuKey = (e: KeyboardEvent) => {
    const items = [...(menu.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]') ?? [])];
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    const go = (i: number) => items[(i + items.length) % items.length]?.focus();
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      setOpen(false);
      button.current?.focus();
    } else if (isTabKey(e)) setOpen(false);
    else if (e.key === 'ArrowDown') (e.preventDefault(), go(at + 1));
    else if (e.key === 'ArrowUp') (e.preventDefault(), go(at - 1));
    else if (e.key === 'Home') (e.preventDefault(), go(0));
    else if (e.key === 'End') (e.preventDefault(), go(items.length - 1));
  };

  return (
    <>
      <button
        ref={button}
        type="button"
        class="icon-button add-image"
        aria-label={t('chat.images.add')}
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={disabled || full}
        onClick={() => setOpen(!open)}
      >
        {spinning ? <span class="spinner" /> : <PlusIcon size={18} />}
      </button>
      <input
        ref={file}
        type="file"
        class="file-input"
        accept="image/png,image/jpeg"
        multiple
        onChange={(e) => {
          const input = e.target as HTMLInputElement;
          const files = [...(input.files ?? [])];
          input.value = '';
          void images.importFiles(files);
        }}
      />
      {open && (
        <div ref={menu} class="add-image-menu card-soft" role="menu" style={{ left: `${pos.left}px`, ...(pos.top !== undefined ? { top: `${pos.top}px` } : { bottom: `${pos.bottom}px` }) }} onKeyDown={onMenuKey}>
          <button
            type="button"
            role="menuitem"
            class="menu-item"
            onClick={() => {
              setOpen(false);
              file.current?.click();
            }}
          >
            {t('chat.images.addPicture')}
          </button>
          <button
            type="button"
            role="menuitem"
            class="menu-item"
            onClick={() => {
              setOpen(false);
              void images.takeScreenshot();
            }}
          >
            {images.isCapturing ? t('chat.images.takingScreenshot') : t('chat.images.takeScreenshot')}
          </button>
          {platform.isMac && <p class="menu-hint small muted">{t('chat.images.screenshotHelpMac')}</p>}
          {platform.isWindows && <p class="menu-hint small muted">{t('chat.images.screenshotHelpWindows')}</p>}
        </div>
      )}
    </>
  );
}

// The images of a sent message, each with its "send again" button.
export function SentImages({ items, onSendAgain, canSendAgain }: { items: ImageAttachment[]; onSendAgain: (a: ImageAttachment) => void; canSendAgain: boolean }) {
  const { t } = useTranslation();
  const [preview, setPreview] = useState<ImageAttachment | null>(null);
  return (
    <div class="sent-images">
      {items.map((a, i) => (
        <div key={a.id} class="sent-image">
          {a.thumbnailDataUrl ? (
            <button type="button" class="sent-open" onClick={() => setPreview(a)}>
              <img class="sent-thumb" src={a.thumbnailDataUrl} alt={t('chat.images.imageAlt')} />
            </button>
          ) : (
            <span class="sent-missing small muted">{t('chat.images.unavailableImage')}</span>
          )}
          {canSendAgain && (
            <button type="button" class="btn-link small" disabled={!a.thumbnailDataUrl} onClick={() => onSendAgain(a)}>
              {t('chat.images.sendAgain', { index: i + 1 })}
            </button>
          )}
        </div>
      ))}
      {preview && <PreviewModal id={preview.id} name={preview.filename} onClose={() => setPreview(null)} />}
    </div>
  );
}
