// Builds the page, its one script and its one style sheet into the folder
// that the application embeds. Timing settings are read here, at build time.
import { defineConfig } from 'vite';

const timingNames = [
  'ZARN_UI_ACCOUNT_POLL_SECONDS',
  'ZARN_UI_NOTICE_SECONDS',
  'ZARN_UI_UPDATE_CHECK_SECONDS',
  'ZARN_UI_NOTICE_FETCH_SECONDS',
  'ZARN_UI_NOTICE_TICK_SECONDS',
  'ZARN_UI_COPIED_SECONDS',
];

export default defineConfig({
  define: {
    __ZARN_TIMING__: JSON.stringify(
      Object.fromEntries(timingNames.map((n) => [n, process.env[n] ?? ''])),
    ),
  },
  build: {
    outDir: process.env.ZARN_WEB_OUT_DIR || 'dist',
    emptyOutDir: true,
    modulePreload: false,
    target: 'es2022',
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
  test: {
    include: ['src/**/*.test.{ts,tsx}'],
  },
} as never);
